/*
 * Builds ring frames, takes a byte stream apart into them and turns them into text. The make_ack
 * and text overloads go through the span overload of make_frame, so its range checks cover them
 * too. FrameParser keeps one buffer and one flag between bytes and tells the caller through the
 * returned event when the buffer holds a finished or dropped frame.
 */
#include "ringframe/frame.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ringframe {

Bytes make_frame(unsigned src, unsigned dst, std::span<const uint8_t> data) {
    if (src > kMaxAddress || dst > kMaxAddress)
        throw std::invalid_argument("node addresses are 0 to 15, not " + std::to_string(src) +
                                    " and " + std::to_string(dst));
    if (data.empty() || data.size() > kMaxData)
        throw std::invalid_argument("a frame carries 1 to 14 data bytes, not " +
                                    std::to_string(data.size()));
    Bytes f(3 + data.size());
    f[0] = kHeader;
    // The source takes the high four bits: source 3 and destination 1 give 0x31.
    f[1] = static_cast<uint8_t>(src << 4 | dst);
    f[2] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 3);
    return f;
}

Bytes make_frame(unsigned src, unsigned dst, std::string_view text) {
    const Bytes data(text.begin(), text.end());
    return make_frame(src, dst, data);
}

Bytes make_ack(unsigned self, unsigned src) {
    const uint8_t ack[] = {kAck};
    // The addresses swap roles: the acknowledging node becomes the source and the original sender
    // the destination.
    return make_frame(self, src, ack);
}

bool frame_is_ack(const Bytes &f) {
    return frame_len(f) == 1 || (f.size() > 3 && f[3] == kAck);
}

std::string to_hex(std::span<const uint8_t> bytes, char sep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        if (!s.empty() && sep)
            s += sep;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string printable(std::span<const uint8_t> bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        if (b == '\\') {
            s += "\\\\";
        } else if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            s += buf;
        }
    }
    return s;
}

std::string summary(const Bytes &f) {
    if (f.size() < 3)
        return "bytes " + to_hex(f);
    char head[32];
    std::snprintf(head, sizeof head, "%2u>%-2u len %-2u ", frame_src(f), frame_dst(f),
                  frame_len(f));
    const auto data = frame_data(f);
    // Stricter than frame_is_ack: a lone data byte "A" counts as an acknowledge there but is
    // printed here as text.
    if (frame_len(f) == 1 && !data.empty() && data[0] == kAck)
        return std::string(head) + "ACK";
    return std::string(head) + "\"" + printable(data) + "\"";
}

FrameParser::Event FrameParser::push(uint8_t b) {
    if (!receiving_) {
        if (b != kHeader)
            return Event::Ignored;
        // Replaces the previous frame, which stays readable through frame() until this header
        // arrives.
        buf_.assign(1, b);
        receiving_ = true;
        return Event::Started;
    }
    buf_.push_back(b);
    // Checked before the completion test, which can then rely on buf_[2] being 1 to 14.
    if (buf_.size() == 3 && (b == 0 || b > kMaxData)) {
        receiving_ = false;
        return Event::BadLength;
    }
    // With a length of 2 the frame completes at its fifth byte.
    if (buf_.size() > 3 && buf_.size() == 3u + buf_[2]) {
        receiving_ = false;
        return Event::Complete;
    }
    return Event::Byte;
}

} // namespace ringframe
