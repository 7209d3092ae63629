// Where `ring web`'s ring thread and its server threads meet: what the page is told (frames,
// notes, pin changes, byte cells, the boards' state, the checks), kept within bounds for viewers
// that connect later, and the commands the viewers send.
#pragma once
#include "ringframe/frame.h"
#include "vboard/node.h"
#include "vboard/time.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ringtool::web {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How much of the past a viewer that connects is given, and what the server keeps: enough for
// the waveform's widest view and a long frame log, bounded so that a long session stays flat.
constexpr size_t kFramesKept = 400;
constexpr size_t kEdgesKept = 6000; // per signal
constexpr size_t kBytesKept = 2000; // per link
constexpr size_t kMessagesKept = 64;

inline std::string hex_bytes(const ringframe::Bytes &b) {
    return ringframe::to_hex(b);
}

// Display codes as numbers: the page draws each with the controller's own character pattern.
inline Json codes(const std::string &line) {
    Json a = Json::array();
    for (char c : line)
        a.push_back(static_cast<unsigned char>(c));
    return a;
}

struct Edge {
    vb::Tick t;
    bool level;
};
struct ByteCell {
    vb::Tick t;   // start bit
    vb::Tick bit; // bit time
    uint8_t byte;
};

// A command from a viewer, carried out by the ring thread between slices.
struct ViewerCommand {
    enum class Kind { Press, Release, Pause, Speed, Fast, Flush } kind;
    size_t node = 0;
    vb::Node::Button button = vb::Node::Button::BTN1;
    double value = 0;
    std::shared_ptr<std::promise<void>> done; // Flush: set when the outputs are flushed
};

// Where the ring thread and the server threads meet; every member under mu_.
class Hub {
  public:
    Hub(std::vector<unsigned> addresses, std::vector<std::string> signals)
        : addresses_(std::move(addresses)), signals_(std::move(signals)), edges_(signals_.size()),
          bytes_(addresses_.size()) {}

    // --- ring thread ---
    // Adds a batch and the state after it, and wakes the streams.
    void publish(Json state, std::vector<Json> frames, std::vector<std::array<uint64_t, 3>> edges,
                 std::vector<std::pair<size_t, ByteCell>> bytes, std::vector<Json> checks) {
        std::lock_guard lock(mu_);
        Json msg = state;
        msg["type"] = "update";
        msg["seq"] = ++seq_;
        Json fr = Json::array();
        for (Json &f : frames) {
            fr.push_back(f);
            frames_.push_back(std::move(f));
            if (frames_.size() > kFramesKept)
                frames_.pop_front();
        }
        msg["frames"] = std::move(fr);
        Json ed = Json::array();
        for (const auto &e : edges) {
            ed.push_back(e[0]);
            ed.push_back(e[1]);
            ed.push_back(e[2]);
            auto &list = edges_[e[0]];
            list.push_back(Edge{e[1], e[2] != 0});
            if (list.size() > kEdgesKept)
                list.pop_front();
        }
        msg["edges"] = std::move(ed);
        Json by = Json::array();
        for (const auto &[link, c] : bytes) {
            by.push_back({link, c.t, c.bit, c.byte});
            bytes_[link].push_back(c);
            if (bytes_[link].size() > kBytesKept)
                bytes_[link].pop_front();
        }
        msg["bytes"] = std::move(by);
        Json ch = Json::array();
        for (Json &c : checks) {
            ch.push_back(c);
            for (Json &known : checks_)
                if (known["line"] == c["line"])
                    known = c;
        }
        msg["checks"] = std::move(ch);
        state_ = std::move(state);
        messages_.emplace_back(seq_, msg.dump());
        if (messages_.size() > kMessagesKept)
            messages_.pop_front();
        cv_.notify_all();
    }
    void set_checks(Json checks) {
        std::lock_guard lock(mu_);
        checks_ = std::move(checks);
    }
    void set_initial_levels(std::vector<bool> levels) {
        std::lock_guard lock(mu_);
        initial_ = std::move(levels);
    }
    // The commands the viewers sent since the last call.
    std::vector<ViewerCommand> take_commands() {
        std::lock_guard lock(mu_);
        return std::exchange(commands_, {});
    }
    // Waits up to `d` for a command (the ring thread while it has nothing to run).
    void wait_for_command(Clock::duration d) {
        std::unique_lock lock(mu_);
        cmd_cv_.wait_for(lock, d, [&] { return !commands_.empty() || closed_; });
    }
    // Wakes every stream so that it ends.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        cmd_cv_.notify_all();
    }

    // --- server threads ---
    std::optional<size_t> index_of(unsigned address) const {
        for (size_t i = 0; i < addresses_.size(); ++i)
            if (addresses_[i] == address)
                return i;
        return std::nullopt;
    }
    void send(ViewerCommand c) {
        std::lock_guard lock(mu_);
        if (commands_.size() < 1000) // a flood of presses is cut, not queued for ever
            commands_.push_back(std::move(c));
        cmd_cv_.notify_all();
    }
    // Everything a viewer needs to draw the ring from scratch.
    std::string full(bool control) {
        std::lock_guard lock(mu_);
        Json msg = state_;
        msg["type"] = "full";
        msg["seq"] = seq_;
        msg["control"] = control;
        msg["ring"] = addresses_;
        msg["signals"] = signals_;
        Json init = Json::array();
        for (bool b : initial_)
            init.push_back(b ? 1 : 0);
        msg["initial"] = std::move(init);
        msg["frames"] = Json(std::vector<Json>(frames_.begin(), frames_.end()));
        Json ed = Json::array();
        for (size_t s = 0; s < edges_.size(); ++s)
            for (const Edge &e : edges_[s]) {
                ed.push_back(s);
                ed.push_back(e.t);
                ed.push_back(e.level ? 1 : 0);
            }
        msg["edges"] = std::move(ed);
        Json by = Json::array();
        for (size_t l = 0; l < bytes_.size(); ++l)
            for (const ByteCell &c : bytes_[l])
                by.push_back({l, c.t, c.bit, c.byte});
        msg["bytes"] = std::move(by);
        msg["checks"] = checks_;
        return msg.dump();
    }
    // The messages after `seq`, waiting up to `d` for one; empty on time-out. `behind` is set
    // when the stream fell so far behind that it needs the whole picture again.
    std::vector<std::string> after(uint64_t &seq, Clock::duration d, bool &behind, bool &closed) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, d, [&] { return seq_ > seq || closed_; });
        closed = closed_;
        std::vector<std::string> out;
        behind = !messages_.empty() && messages_.front().first > seq + 1 && seq_ > seq;
        if (behind)
            return out;
        for (const auto &[s, m] : messages_)
            if (s > seq)
                out.push_back(m);
        seq = seq_;
        return out;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_, cmd_cv_;
    const std::vector<unsigned> addresses_;
    const std::vector<std::string> signals_;
    bool closed_ = false;
    uint64_t seq_ = 0;
    std::vector<bool> initial_;
    Json state_ = Json::object();
    Json checks_ = Json::array();
    std::deque<Json> frames_;
    std::vector<std::deque<Edge>> edges_;
    std::vector<std::deque<ByteCell>> bytes_;
    std::deque<std::pair<uint64_t, std::string>> messages_;
    std::vector<ViewerCommand> commands_;
};

} // namespace ringtool::web
