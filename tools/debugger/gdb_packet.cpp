/*
 * Turns payloads into framed packets and a stream of bytes back into payloads, and converts the
 * hex fields that payloads carry. Outgoing text is escaped first and summed afterwards, because
 * the sum covers the bytes as sent; the reader likewise sums raw bytes while it stores decoded
 * ones. The reader is a state machine that keeps its place between calls, so input may be split
 * anywhere. An error inside a packet only marks it, and the verdict comes with the second checksum
 * digit.
 */
#include "gdb_packet.h"

#include "ringframe/frame.h"

namespace ringtool::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Callers take a negative result to mean that the byte is no hex digit.
int hex_value(uint8_t c) {
    return ringframe::hex_digit(static_cast<char>(c));
}

} // namespace

uint8_t checksum(std::string_view payload) {
    // Wraps modulo 256: `OK` gives 0x4f + 0x4b = 0x9a, so it travels as `$OK#9a`.
    uint8_t sum = 0;
    for (char c : payload)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string encode(std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 8);
    for (char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            body += '}';
            // `#` (0x23) goes out as `}` and 0x03, so a bare `#` can only be the end of the
            // payload.
            body += static_cast<char>(c ^ 0x20);
        } else {
            body += c;
        }
    }
    const uint8_t sum = checksum(body);
    std::string out = "$" + body + "#";
    out += kDigits[sum >> 4];
    out += kDigits[sum & 15];
    return out;
}

void PacketReader::reset() {
    state_ = State::Idle;
    payload_.clear();
    sum_ = 0;
    bad_ = false;
    repeat_ = false;
}

PacketReader::Event PacketReader::push(uint8_t b) {
    switch (state_) {
    case State::Idle:
        if (b == '$') {
            // Clearing happens here and not at the end of a packet, so payload() stays readable
            // after Event::Packet until the next `$`.
            reset();
            state_ = State::Data;
        } else if (b == '+') {
            return Event::Ack;
        } else if (b == '-') {
            return Event::Nack;
        } else if (b == 0x03) {
            return Event::Interrupt;
        }
        return Event::None; // anything else between packets is noise
    case State::Data:
        if (b == '#') {
            if (repeat_) // a `*` without its count
                bad_ = true;
            state_ = State::Check1;
            return Event::None;
        }
        if (b == '$') { // a packet begun again: the one before it is lost
            reset();
            state_ = State::Data;
            return Event::None;
        }
        // Escape marks, `*` and count bytes are summed too, as they were sent, before any
        // decoding.
        sum_ = static_cast<uint8_t>(sum_ + b);
        if (repeat_) {
            // The count byte: the byte before the `*` once more for each step above 29.
            repeat_ = false;
            // A count stands for at least 3 copies and must be printable: `0* ` has a space (32),
            // so 32 - 29 = 3 more zeros, `0000`. With an empty payload there is no byte to repeat.
            if (b < 29 + 3 || b > 126 || payload_.empty()) {
                bad_ = true;
                return Event::None;
            }
            const size_t n = b - 29u;
            if (payload_.size() + n > kMaxPayload) {
                bad_ = true;
                return Event::None;
            }
            payload_.append(n, payload_.back());
            return Event::None;
        }
        if (b == '}') {
            state_ = State::Escape;
            return Event::None;
        }
        if (b == '*') {
            repeat_ = true;
            return Event::None;
        }
        // The rest of an oversized packet is still read up to its checksum, so the sender gets one
        // BadPacket for it and the reader stays in step.
        if (payload_.size() >= kMaxPayload)
            bad_ = true;
        else
            payload_ += static_cast<char>(b);
        return Event::None;
    case State::Escape:
        sum_ = static_cast<uint8_t>(sum_ + b);
        state_ = State::Data;
        if (b == '#' || b == '$') { // cannot be escaped: the packet is broken
            bad_ = true;
            if (b == '#')
                state_ = State::Check1;
            return Event::None;
        }
        if (payload_.size() >= kMaxPayload)
            bad_ = true;
        else
            payload_ += static_cast<char>(b ^ 0x20);
        return Event::None;
    case State::Check1: {
        const int v = hex_value(b);
        if (v < 0)
            bad_ = true;
        check_ = static_cast<uint8_t>((v < 0 ? 0 : v) << 4);
        state_ = State::Check2;
        return Event::None;
    }
    case State::Check2: {
        const int v = hex_value(b);
        state_ = State::Idle;
        // The error mark counts even when the sum is right, since a bad repeat or an overlong
        // payload can carry a matching checksum.
        if (v < 0 || bad_ || static_cast<uint8_t>(check_ | v) != sum_) {
            payload_.clear();
            return Event::BadPacket;
        }
        return Event::Packet;
    }
    }
    return Event::None;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2)
        return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(static_cast<uint8_t>(hex[2 * i]));
        const int lo = hex_value(static_cast<uint8_t>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shift below cannot lose any.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(static_cast<uint8_t>(c));
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

std::string word_hex(uint32_t v) {
    // Lowest byte first: 0x08000100 becomes `00010008`.
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return to_hex(b);
}

std::optional<uint32_t> parse_word_hex(std::string_view text) {
    if (text.size() != 8)
        return std::nullopt;
    auto bytes = from_hex(text);
    if (!bytes)
        return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>((*bytes)[i])) << (8 * i);
    return v;
}

} // namespace ringtool::gdb
