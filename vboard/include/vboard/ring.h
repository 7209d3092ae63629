// A ring of whole nodes on virtual boards, run in rounds of virtual time, on worker threads.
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
// The ring watches every link and tells its observer each byte sent and received; each node's
// FrameWatch (frame_fates.h) tells, for each frame the node received, what the node did with it,
// as it could be seen from outside: the bytes it sent while it held the frame, and its link
// state in the firmware's globals.
//
// Every node runs through the same rounds (stops at the same virtual times) whatever the number
// of threads. Between steps the ring hands each link's new edges to the receiving node and lets
// each node run as many rounds as its receiver's look-ahead allows given the line known so far
// (Usart::rx_horizon), but no further than a little beyond the end of the nearest look-ahead
// (so that the nodes keep running side by side), and a host node on into the next round up to
// a held stop (Board::run_until_held); the nodes of a step run in parallel, each on the same
// thread from step to step. With more nodes than threads, the step's work is spread evenly over
// the threads, a host node's step cut between two of them where needed (with a held stop, so
// where changes nothing). Nothing a node's firmware can see
// depends on the threads, so runs are the same for any number of them; observers get their
// calls in one fixed order, and records made while nodes run can be put in that order with
// Ring::order().
#pragma once
#include "ringframe/frame.h"
#include "vboard/frame_fates.h"
#include "vboard/node.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <chrono>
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

class RingWorkers;
struct Piece;
struct JobCost;

// The CPUs this process may run on (its affinity mask, which `taskset` or a container narrows),
// at least 1: the default number of threads to run a ring's nodes on.
unsigned usable_cpus();

class Ring {
  public:
    struct NodeSpec {
        unsigned address = 1;
        bool crystal = true;
        bool display = true;
        Tick crystal_start = Rcc::Options{}.hse_start;
        int32_t osc_ppm = 0;               // oscillator error, parts per million
        uint32_t display_osc_hz = 270'000; // display controller's oscillator
    };
    struct Options {
        std::vector<NodeSpec> nodes; // in ring order; empty: 1, 2, 3, 4
        // Length of a round: each node stops at every multiple of it (and at the times given to
        // run_until). When no node can move ahead of the line into it, the ring runs one round
        // node after node, each with its sender's edges of that round and the first with the
        // last's of the round before; the receiver model takes edges up to about 1 ms in its
        // past.
        Tick quantum = from_us(500);
        uint64_t seed = 1; // for line noise
        // Worker threads (the caller's own among them); at most one a node. usable_cpus() is
        // the default the tools take.
        unsigned threads = 1;
        // Chip nodes (Node::Options::chip): address -> chip image file, empty for the build's
        // nodes/node<address>.elf. Any mix of chip and host nodes forms one ring.
        std::map<unsigned, std::string> chips;
    };

    // Where a record made by an observer while the ring runs belongs among the records of the
    // same virtual time: by round, then by the node whose run made it, then in the order that
    // run made it. The same for any number of threads.
    struct Order {
        uint64_t round = 0;
        size_t index = 0; // the node's position in ring order
        uint64_t seq = 0;
        auto operator<=>(const Order &) const = default;
    };
    // For the calling thread: the record it makes now (each call gives the next in order).
    static Order order();

    // One byte on a line: sent by a node, received by a node (with the receiver's error flags
    // and whether the firmware took it), or injected into a node's receive line.
    struct ByteEvent {
        enum class Dir : uint8_t { Tx, Rx, Inject };
        Tick time;    // start bit (tx, inject); middle of the stop bit (rx)
        size_t index; // the node's position in ring order (not its address)
        Dir dir;
        uint8_t byte;
        bool noise = false, framing = false, overrun = false;
        bool discarded = false; // rx: the node was busy with a frame and threw the byte away
    };
    // A frame a node received, with what it did with it (its FrameWatch tells).
    using FrameEvent = vb::FrameEvent;
    // Something else worth a line in a trace: a fault or a button.
    struct NoteEvent {
        Tick time;
        size_t index;     // the node's position in ring order (not its address)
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
    // From within a node's run (a halted chip node's debugger): waits until the other nodes
    // running on other threads have finished their part of the step, so that nothing runs while
    // the caller looks at the ring or acts on it. The nodes still to run in the step wait their
    // turn; with a single thread it returns at once.
    void settle();
    // Sets chip node i's debugger hook (Node::on_chip_stop) to settle() and then `fn`: while it
    // runs, the whole ring is at rest, and it may look at any node or act on it.
    void on_chip_stop(size_t i, std::function<void(const Chip::Stop &)> fn);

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
    // The work node i has done: the virtual time it ran and the wall time its runs took (on
    // whichever thread ran it; a chip node's halts for its debugger, on_chip_stop, left out). `ran`
    // over `wall` is the node's own pace, how fast it alone could go; the slowest node holds the
    // ring back. Wall time is the only thing here that is not the same from run to run.
    struct Work {
        Tick ran = 0;
        std::chrono::nanoseconds wall{0};
    };
    Work work(size_t i) const;
    // The last complete frame node i sent, empty before the first.
    const Bytes &last_sent(size_t i) const;

    // How the ring has run its nodes so far, the same for any number of threads. `advanced`
    // over `longest` is how many nodes ran side by side on average: about the ring's size when
    // the steps keep every node busy, about 1 when the nodes take turns.
    struct Stats {
        uint64_t steps = 0;        // steps run
        uint64_t node_runs = 0;    // nodes that ran, over all steps
        uint64_t serial_steps = 0; // steps in which the rearmost nodes ran one after another
        Tick advanced = 0;         // virtual time run, over all nodes and steps
        Tick longest = 0; // over all steps, the virtual time the node that ran furthest ran
    };
    const Stats &stats() const { return stats_; }

    // Observers, called on the thread that called run_until, in time order (ties in ring
    // order) once every node has run past the event's time.
    std::function<void(const ByteEvent &)> on_byte;
    std::function<void(const FrameEvent &)> on_frame;
    std::function<void(const NoteEvent &)> on_note;
    // Called after each step with the time every node has run to, once its events went out.
    std::function<void(Tick)> on_round;

  private:
    struct Station;
    struct LinkItem;
    void wire(size_t i);
    void deliver(size_t i);
    void run_rounds(size_t i, uint64_t last, Tick hold);
    void plan_step();
    void run_piece(const Piece &p);
    Tick round_end(uint64_t round) const;
    void step();
    void add_fault(size_t i, Tick at, int kind, double p);
    void advance_faults(Station &s, Tick t);
    void drive_forward(Station &s, Tick t, bool level);
    void received(size_t i, Tick t, uint8_t b, bool noise, bool framing, bool overrun);
    void sent(size_t i, Tick t, uint8_t b, Tick bit);
    void emit(Tick t, size_t node, std::function<void()> fn);
    void flush(Tick upto);

    Options opt_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::unique_ptr<RingWorkers> workers_;
    unsigned threads_ = 1; // that run the nodes: at most one a node
    Tick now_ = 0;
    bool started_ = false;
    // The rounds of the present run_until: round `base_round_ + k` ends at
    // min(target_, base_time_ + k * quantum).
    uint64_t base_round_ = 0;
    Tick base_time_ = 0, target_ = 0;
    uint64_t rounds_ = 0;             // rounds every node has run
    std::vector<uint64_t> step_last_; // per node: the last round it runs in this step
    std::vector<Tick> step_hold_;     // ... and how far it goes on into the next (0: not)
    std::vector<Tick> step_limit_;    // ... how far its look-ahead reaches
    std::vector<Tick> step_from_;     // ... and where it starts
    Stats stats_;
    std::vector<size_t> runnable_; // the nodes that run in this step
    // With more nodes than threads: each node's cost in this step and the pieces of work of the
    // step.
    std::vector<JobCost> step_cost_;
    std::vector<Piece> plan_;
};

} // namespace vb
