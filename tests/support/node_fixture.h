// Helpers for tests of whole nodes: ring frames as bytes, a sender onto a node's receive line, a
// decoder of what leaves a node's transmit pin, and running a node until something shows.
#pragma once
#include "vboard/board.h"
#include "vboard/node.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nodetest {

using Bytes = std::vector<uint8_t>;

// One bit at 9600 baud in board ticks: 7500 (the port's divisor gives 9600 baud exactly).
constexpr vb::Tick kBit9600 = vb::kTicksPerSecond / 9600;
// One 8N1 character: start, 8 data bits, stop.
constexpr vb::Tick kChar9600 = 10 * kBit9600;

constexpr uint8_t kHeader = 0x40;
constexpr uint8_t kAck = 0x06;

// A ring frame: header, source and destination, length, data. The length byte is the number of
// data bytes unless `length` overrides it (to build malformed frames).
inline Bytes frame(uint8_t src, uint8_t dst, const Bytes &data, int length = -1) {
    Bytes f{kHeader, static_cast<uint8_t>((src & 0x0F) << 4 | (dst & 0x0F)),
            static_cast<uint8_t>(length < 0 ? data.size() : static_cast<size_t>(length))};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
inline Bytes frame(uint8_t src, uint8_t dst, std::string_view text) {
    return frame(src, dst, Bytes(text.begin(), text.end()));
}
// What a node of address `self` sends back for a frame delivered from `src`.
inline Bytes ack_frame(uint8_t self, uint8_t src) {
    return frame(self, src, Bytes{kAck});
}

// "40 31 01 06": bytes in failure messages.
inline std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", v);
        s += buf;
    }
    return s;
}

// Sends bytes into a node's receive line as 8N1 characters, back to back unless a later start is
// asked for: a peer node or a terminal on the ring.
class LineFeeder {
  public:
    explicit LineFeeder(vb::Node &node, vb::Tick bit = kBit9600) : tx_(node.rx_line(), bit) {}
    // Queues `bytes` from `at` on (after what was queued before); returns when the last stop bit
    // ends.
    vb::Tick send(vb::Tick at, const Bytes &bytes) {
        vb::Tick end = std::max(at, tx_.busy_until());
        for (uint8_t b : bytes)
            end = tx_.send(at, b);
        return end;
    }
    vb::Tick busy_until() const { return tx_.busy_until(); }

  private:
    vb::UartSender tx_;
};

// Decodes the 8N1 characters that leave a node's transmit pin (PB10), from the pin's level
// changes: what a neighbour's receiver would see, not what the port says it sent.
class TxPinDecoder {
  public:
    struct Char {
        vb::Tick start; // falling edge of the start bit
        uint8_t byte;
        bool framing; // stop bit read low
    };

    explicit TxPinDecoder(vb::Node &node, vb::Tick bit = kBit9600)
        : TxPinDecoder(node.board(), bit) {}
    explicit TxPinDecoder(vb::Board &board, vb::Tick bit = kBit9600) : board_(board), bit_(bit) {
        vb::GpioPort &b = board_.gpio('B');
        initial_ = b.level(kPin);
        b.on_change(1u << kPin, [this](unsigned pin, bool level) {
            if (pin == kPin)
                edges_.push_back({board_.now(), level});
        });
    }

    // Every character whose stop bit has been sampled by now.
    std::vector<Char> chars() const {
        std::vector<Char> out;
        const vb::Tick now = board_.now();
        bool idle = initial_; // a low line (pin not yet an output) is not idle
        size_t i = 0;
        while (i < edges_.size()) {
            const Edge e = edges_[i];
            if (!idle) {
                idle = e.level; // wait for the line to go high
                ++i;
                continue;
            }
            if (e.level) {
                ++i;
                continue;
            }
            // Start bit at e.t: sample the middle of each data bit and of the stop bit.
            const vb::Tick stop_mid = e.t + bit_ * 9 + bit_ / 2;
            if (stop_mid > now)
                break;
            uint8_t v = 0;
            for (unsigned k = 0; k < 8; ++k)
                if (level_at(e.t + bit_ * (k + 1) + bit_ / 2))
                    v = static_cast<uint8_t>(v | (1u << k));
            const bool stop = level_at(stop_mid);
            out.push_back({e.t, v, !stop});
            idle = stop;
            // Resume with the first edge after the stop bit's middle.
            while (i < edges_.size() && edges_[i].t <= stop_mid)
                ++i;
        }
        return out;
    }
    Bytes bytes() const {
        Bytes b;
        for (const Char &c : chars())
            b.push_back(c.byte);
        return b;
    }
    // Characters that started at or after `from`.
    Bytes bytes_since(vb::Tick from) const {
        Bytes b;
        for (const Char &c : chars())
            if (c.start >= from)
                b.push_back(c.byte);
        return b;
    }
    // Start of the first character at or after `from`; vb::kNever when there is none.
    vb::Tick first_start(vb::Tick from = 0) const {
        for (const Char &c : chars())
            if (c.start >= from)
                return c.start;
        return vb::kNever;
    }

  private:
    static constexpr unsigned kPin = 10;
    struct Edge {
        vb::Tick t;
        bool level;
    };
    bool level_at(vb::Tick t) const {
        auto it = std::upper_bound(edges_.begin(), edges_.end(), t,
                                   [](vb::Tick v, const Edge &e) { return v < e.t; });
        return it == edges_.begin() ? initial_ : std::prev(it)->level;
    }
    vb::Board &board_;
    vb::Tick bit_;
    bool initial_ = false;
    std::vector<Edge> edges_;
};

// Runs the node in steps of `step` until `done()` holds or `limit` (absolute time) is reached.
// Returns the first step end at which it held, or vb::kNever.
inline vb::Tick run_until_true(vb::Node &node, const std::function<bool()> &done, vb::Tick limit,
                               vb::Tick step = vb::from_us(500)) {
    while (!done()) {
        if (node.now() >= limit)
            return vb::kNever;
        node.run_until(std::min(limit, node.now() + step));
    }
    return node.now();
}

// The status screen as start-up draws it.
inline const std::string kStatus0 = "T>   Q>   C>    ";
inline const std::string kStatus1 = "->              ";

inline bool status_screen_up(const vb::Node &node) {
    return node.line(0) == kStatus0 && node.line(1) == kStatus1;
}

} // namespace nodetest
