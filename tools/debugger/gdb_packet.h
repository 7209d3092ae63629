// Framing of the debugger's remote serial protocol: `$payload#cs`, where cs is the modulo-256 sum
// of the payload bytes as two hex digits, acknowledged by `+` (or `-`: send again). Inside a
// payload `}` escapes the next byte (sent XOR 0x20) and `*` repeats the byte before it (the next
// byte minus 29 more times). Outside a packet, byte 0x03 asks a running target to stop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ringtool::gdb {

// The largest payload the server takes, decoded. It tells the debugger so (PacketSize), and a
// longer packet is refused rather than stored.
constexpr size_t kMaxPayload = 4096;

uint8_t checksum(std::string_view payload);

// `$payload#cs` with `$`, `#`, `}` and `*` in the payload escaped.
std::string encode(std::string_view payload);

// Takes the bytes from the debugger one at a time and says what each completed.
class PacketReader {
  public:
    enum class Event : uint8_t {
        None,      // the byte is part of something not yet complete, or ignored
        Packet,    // a packet with a good checksum: payload() holds it decoded
        BadPacket, // a packet with a wrong checksum, a bad escape or repeat, or too long
        Ack,       // `+` outside a packet
        Nack,      // `-` outside a packet
        Interrupt, // 0x03 outside a packet
    };
    Event push(uint8_t b);
    const std::string &payload() const { return payload_; }
    // True between a packet's `$` and its last checksum digit.
    bool inside() const { return state_ != State::Idle; }
    // Forgets a packet begun but not finished (the client went away).
    void reset();

  private:
    enum class State : uint8_t { Idle, Data, Escape, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    uint8_t sum_ = 0;
    uint8_t check_ = 0;
    bool bad_ = false;
    bool repeat_ = false; // the last data byte was `*`: the next one is the count
};

// --- payload fields -------------------------------------------------------------------------

// Hex digits of each byte, lower case.
std::string to_hex(std::span<const uint8_t> bytes);
// The bytes of an even number of hex digits; nullopt for anything else.
std::optional<std::string> from_hex(std::string_view hex);
// A 32-bit number in hex (1 to 8 digits); nullopt for anything else.
std::optional<uint32_t> parse_hex32(std::string_view text);
// A 32-bit value as the 8 hex digits of its bytes in target (little-endian) order.
std::string word_hex(uint32_t v);
// The value of 8 hex digits in target order; nullopt for anything else.
std::optional<uint32_t> parse_word_hex(std::string_view text);

} // namespace ringtool::gdb
