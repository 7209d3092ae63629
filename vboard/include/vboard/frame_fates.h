// What each node of a ring did with each frame it received, told from the node's lines and from
// the firmware's link state: the frame fates and the counts made of them.
//
// The ring (vb::Ring) runs the nodes and carries the lines; it hands each node's watch every
// byte the node sends and receives and calls poll() at the end of each of the node's rounds, all
// from the node's own run, so that a watch is only ever used by one thread at a time.
#pragma once
#include "ringframe/frame.h"
#include "vboard/node.h"
#include "vboard/time.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vb {

// Frames as the codec's bytes.
using ringframe::Bytes;

// What a node did with a frame it received.
enum class Fate : uint8_t {
    Delivered, // shown on its display and answered with the acknowledge
    Consumed,  // an acknowledge addressed to it: taken, nothing sent
    Forwarded, // passed on unchanged to the next node
    Dropped,   // addressed elsewhere but from itself or from 0: nothing sent
    Lost,      // it arrived while the node was busy with another frame, and was discarded
    BadLength, // its length byte was 0 or above 14: the receiver dropped it
    Abandoned, // its bytes stopped coming before the last one: the receiver gave it up
    Other,     // the node sent something else while it held the frame
};
constexpr size_t kFates = 8;
// The fate's one name in every output and check: "delivered", "consumed", "forwarded",
// "dropped", "lost", "bad-length", "abandoned", "other".
const char *fate_name(Fate f);
// The fate of that name, or nullopt.
std::optional<Fate> fate_named(std::string_view name);

// Frame counts of one node, over the frames it received: one count per fate.
struct RingCounts {
    uint64_t delivered = 0; // delivered and acknowledged
    uint64_t consumed = 0;  // acknowledges it took: its own frames confirmed
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t lost = 0; // discarded while busy
    uint64_t bad_length = 0;
    uint64_t abandoned = 0;
    uint64_t other = 0;
    uint64_t of(Fate f) const;
    void add(Fate f);
};

// A frame a node received, with what it did with it.
struct FrameEvent {
    Tick time;     // when the node was done with it (as far as could be seen)
    Tick received; // when its last byte arrived
    size_t index;  // the node's position in ring order (not its address)
    Bytes bytes;   // header to last data byte (fewer for BadLength and Abandoned)
    Fate fate;
    Bytes answer; // what the node sent while it held the frame
};

// The firmware's link state, read from outside the firmware: the one place that names the
// globals of its link for the ring, the same on both faces (a host node's module, a chip node's
// image).
class LinkProbe {
  public:
    // Finds the globals in the node's firmware. A chip image from elsewhere may carry no
    // symbols: then the probe is absent and the node is watched from its lines only. A host
    // node's module without them is an error.
    explicit LinkProbe(const Node &node);
    bool present() const { return autoriza_ != nullptr; }
    // A complete frame waits in the buffer for the main loop.
    bool holding() const { return *autoriza_ != 0; }
    // The buffer is taken, by a frame waiting or by the node's own frame being sent: the
    // receive interrupt throws away every byte that comes now.
    bool busy() const { return *autoriza_ != 0 || *envio_ != 0; }
    // The receiver is inside a frame: it has taken its header and waits for the rest. It goes
    // idle when the frame completes, at a bad length, and when the 250 ms tick gives the frame
    // up after its bytes stopped coming.
    bool receiving() const { return *prima_ != 0; }
    // The frame in the buffer, header to last data byte (its length byte bounded).
    Bytes frame() const;

  private:
    volatile uint8_t *autoriza_ = nullptr, *envio_ = nullptr, *prima_ = nullptr, *buf_ = nullptr;
};

// The fates of the frames one node receives, and the frames it sends. Every fate goes to
// `report` as it is decided, with its time; the counts are kept here.
class FrameWatch {
  public:
    FrameWatch(Node &node, size_t index, std::function<void(const FrameEvent &)> report);
    FrameWatch(const FrameWatch &) = delete;
    FrameWatch &operator=(const FrameWatch &) = delete;

    // Whether a byte arriving now is thrown away: the node is busy with a frame.
    bool discards() const { return probe_.present() && probe_.busy(); }
    // A byte the node's transmitter started at `t`.
    void sent(Tick t, uint8_t b);
    // A byte the node's receiver took off its line at `t`; `discarded` as discards() said.
    void received(Tick t, uint8_t b, bool discarded);
    // At the end of each of the node's rounds (the node may have run a little past `now`).
    void poll(Tick now);

    const RingCounts &counts() const { return counts_; }
    // The last complete frame the node sent, empty before the first.
    const Bytes &last_sent() const { return last_sent_; }

  private:
    bool outside() const { return !probe_.present(); }
    bool stalled(Tick now) const;
    void end_on_line(Tick now);
    void completed();
    void resolve(Tick t);
    void report(Tick t, Tick received, const Bytes &bytes, Fate f, Bytes answer = {});

    Node &node_;
    size_t index_;
    LinkProbe probe_;
    std::function<void(const FrameEvent &)> report_;

    // Receive side: the bytes on the line as frames, and whether the node took the header of
    // the frame on the line (false: it came while the node was busy).
    ringframe::FrameParser rx_frames_;
    bool rx_discarded_ = false;
    Tick rx_last_ = 0;
    // The frame the node holds (from its completion to the moment it gives the buffer back).
    bool holding_ = false;
    Bytes held_;
    Tick held_since_ = 0;
    Tick answer_last_ = 0; // when the last byte of `answer_` went out
    Bytes answer_;

    // Transmit side.
    ringframe::FrameParser tx_frames_;
    Bytes last_sent_;
    RingCounts counts_;
};

} // namespace vb
