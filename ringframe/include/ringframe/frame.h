// Ring frames: header "@", address byte (source x 16 + destination), length 1 to 14, data.
// Building them, splitting a byte stream into them as a node's frame receiver does, and printing
// them for people. Used by the virtual ring and by the PC tools that talk to real boards.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ringframe {

constexpr uint8_t kHeader = 0x40;
constexpr uint8_t kAck = 0x06;
constexpr unsigned kMaxData = 14;
constexpr unsigned kMaxAddress = 15;

using Bytes = std::vector<uint8_t>;

// Header, address byte, length, data. Throws std::invalid_argument for an address above 15 or a
// data length other than 1 to 14.
Bytes make_frame(unsigned src, unsigned dst, std::span<const uint8_t> data);
Bytes make_frame(unsigned src, unsigned dst, std::string_view text);
// The acknowledge node `self` sends for a frame it delivered from `src`.
Bytes make_ack(unsigned self, unsigned src);

// Fields of a complete frame's bytes (as returned by FrameParser or make_frame).
inline unsigned frame_src(const Bytes &f) {
    return f.size() > 1 ? f[1] >> 4 : 0;
}
inline unsigned frame_dst(const Bytes &f) {
    return f.size() > 1 ? f[1] & 0x0Fu : 0;
}
inline unsigned frame_len(const Bytes &f) {
    return f.size() > 2 ? f[2] : 0;
}
inline std::span<const uint8_t> frame_data(const Bytes &f) {
    return f.size() > 3 ? std::span<const uint8_t>(f).subspan(3) : std::span<const uint8_t>();
}
// A frame its destination takes for an acknowledge: one data byte, or a first data byte ACK.
bool frame_is_ack(const Bytes &f);

// "40 31 02 41 42"
std::string to_hex(std::span<const uint8_t> bytes, char sep = ' ');
// The value of one hex digit (either case), -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// Data as text: printable ASCII as it is, anything else as \xNN (and a backslash as \\).
std::string printable(std::span<const uint8_t> bytes);
// A frame for people: " 3>1  len 8  \"KORVAX-8\"", or "ACK" for the data of an acknowledge;
// "bytes 40 31" for fewer than three bytes.
std::string summary(const Bytes &f);

// Splits bytes into frames by the rules a node's frame receiver applies: a frame starts at a
// header byte seen while idle, the byte after it is the address, the next the length (1 to 14,
// else the frame is dropped), then that many data bytes. A header byte inside a frame is data.
class FrameParser {
  public:
    enum class Event : uint8_t {
        Ignored,   // a byte outside a frame that is not a header
        Started,   // a header began a frame
        Byte,      // a byte of the frame being received
        Complete,  // the frame's last data byte: frame() holds the frame
        BadLength, // a length of 0 or above 14: the frame is dropped; frame() holds its 3 bytes
    };
    Event push(uint8_t b);
    // The frame being received, or the one just completed or dropped.
    const Bytes &frame() const { return buf_; }
    bool receiving() const { return receiving_; }
    // Abandons a frame being received (a stalled reception).
    void reset() {
        receiving_ = false;
        buf_.clear();
    }

  private:
    Bytes buf_;
    bool receiving_ = false;
};

} // namespace ringframe
