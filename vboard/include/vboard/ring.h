// A ring of whole nodes on virtual boards, run in lock step in virtual time.
//
//     vb::Ring::Options opt;
//     opt.nodes = {{1}, {2}, {3}};               // addresses in ring order
//     vb::Ring ring(opt);
//     ring.node(2).click(vb::Node::Button::BTN1, vb::from_seconds(4), vb::from_ms(100));
//     ring.run_until(vb::from_seconds(5));
//     ring.counts(0).delivered;                  // 1: node 3's button frame reached node 1
//
// Node i's transmit line feeds node i+1's receive line, the last node's the first's. Each link
// carries the transmitter's edges unchanged, so byte timing, and what a receiver makes of a baud
// rate other than its own, come from the two USART models alone. A link can be cut, mended or
// made noisy, and bytes can be injected into any node's receive line as from an extra sender.
//
// The ring watches every link and tells its observer each byte sent and received and, for each
// frame a node received, what the node did with it, as it could be seen from outside: the bytes
// it sent while it held the frame, and its frame-receiver state in the firmware's globals.
#pragma once
#include "ringframe/frame.h"
#include "vboard/node.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// The ring's events carry frames as the codec's bytes.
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
const char *fate_name(Fate f); // "delivered", "consumed", ...

// Frame counts of one node, over the frames it received.
struct RingCounts {
    uint64_t delivered = 0;    // delivered and acknowledged
    uint64_t acknowledged = 0; // acknowledges it consumed: its own frames confirmed
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t lost = 0;   // discarded while busy
    uint64_t broken = 0; // bad length or abandoned
};

class Ring {
  public:
    struct NodeSpec {
        unsigned address = 1;
        bool crystal = true;
        bool display = true;
    };
    struct Options {
        std::vector<NodeSpec> nodes; // in ring order; empty: 1, 2, 3, 4
        // Length of a lock-step round. Edges from the last node reach the first up to one round
        // late; the receiver model takes edges up to about 1 ms in its past.
        Tick quantum = from_us(500);
        uint64_t seed = 1; // for line noise
    };

    // One byte on a line: sent by a node, received by a node (with the receiver's error flags
    // and whether the firmware took it), or injected into a node's receive line.
    struct ByteEvent {
        enum class Dir : uint8_t { Tx, Rx, Inject };
        Tick time;   // start bit (tx, inject); middle of the stop bit (rx)
        size_t node; // index in ring order
        Dir dir;
        uint8_t byte;
        bool noise = false, framing = false, overrun = false;
        bool discarded = false; // rx: the node was busy with a frame and threw the byte away
    };
    // A frame a node received, with what it did with it.
    struct FrameEvent {
        Tick time;     // when the node was done with it (as far as could be seen)
        Tick received; // when its last byte arrived
        size_t node;
        Bytes bytes; // header to last data byte (fewer for BadLength and Abandoned)
        Fate fate;
        Bytes answer; // what the node sent while it held the frame
    };
    // Something else worth a line in a trace: a fault or a button.
    struct NoteEvent {
        Tick time;
        size_t node;
        std::string what; // "cut", "mend", "noise 0.01", "press BTN1", ...
    };

    explicit Ring(Options opt);
    ~Ring();
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    size_t size() const { return stations_.size(); }
    Node &node(size_t i);
    const Node &node(size_t i) const;
    // Ring position of the node with `address`, or nullopt.
    std::optional<size_t> index_of(unsigned address) const;
    std::vector<unsigned> addresses() const;

    // Starts every node's firmware (done by the first run_until otherwise).
    void start();
    Tick now() const { return now_; }
    // Runs all nodes in rounds of the quantum until virtual time `t`.
    void run_until(Tick t);
    void run_for(Tick dt) { run_until(now_ + dt); }

    // --- line faults and extra senders on the line into node i, from virtual time `at` ---
    void cut(size_t i, Tick at);
    void mend(size_t i, Tick at);
    void noise(size_t i, Tick at, double probability); // each bit flips with this probability
    // Sends `bytes` back to back into node i's receive line from `at` (after bytes injected
    // before), at `baud`.
    void inject(size_t i, Tick at, Bytes bytes, uint32_t baud = 9600);
    // Press (and release) one of node i's buttons, with a note in the trace.
    void press(size_t i, Node::Button b, Tick at);
    void release(size_t i, Node::Button b, Tick at);

    // --- what the ring saw ---
    const RingCounts &counts(size_t i) const;
    // The last complete frame node i sent, empty before the first.
    const Bytes &last_sent(size_t i) const;

    // Observers, called in time order (ties in ring order) once a round has run past the
    // event's time.
    std::function<void(const ByteEvent &)> on_byte;
    std::function<void(const FrameEvent &)> on_frame;
    std::function<void(const NoteEvent &)> on_note;
    // Called after each round, with the time it ran to, once its events went out.
    std::function<void(Tick)> on_round;

  private:
    struct Station;
    void wire(size_t i);
    void add_fault(size_t i, Tick at, int kind, double p);
    void advance_faults(Station &s, Tick t);
    void drive_forward(Station &s, Tick t, bool level);
    void received(size_t i, Tick t, uint8_t b, bool noise, bool framing, bool overrun);
    void sent(size_t i, Tick t, uint8_t b, Tick bit);
    void completed(size_t i);
    void resolve(size_t i, Tick t);
    void poll(size_t i);
    void emit(Tick t, size_t node, std::function<void()> fn);
    void flush(Tick upto);

    Options opt_;
    std::vector<std::unique_ptr<Station>> stations_;
    Tick now_ = 0;
    bool started_ = false;
    struct Queued {
        Tick time;
        size_t node;
        uint64_t seq;
        std::function<void()> fn;
    };
    std::vector<Queued> queue_;
    uint64_t seq_ = 0;
};

} // namespace vb
