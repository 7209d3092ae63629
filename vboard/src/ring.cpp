#include "vboard/ring.h"

#include "ring_workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vb {

namespace {

enum FaultKind { kCut, kMend, kNoise };

// Deterministic, seedable and cheap: splitmix64.
uint64_t next_random(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
double uniform(uint64_t &state) {
    return double(next_random(state) >> 11) * 0x1.0p-53;
}

// Sequence numbers one link item may use for the records its hand-over makes.
constexpr uint64_t kItemSeqs = 1u << 16;

// A board stops at the first check point at or after its stop time, which may be a few core
// cycles later (a register access, an exception entry with the handler's first access): at
// most about 40 cycles, 360 ticks at 8 MHz. A node runs to no closer than this to the time its
// receiver's look-ahead ends.
constexpr Tick kOvershoot = from_us(10);

// Rounds one node runs in one step at most, so that the observers' events go out regularly.
constexpr uint64_t kMaxRoundsPerStep = 16;

// The record order of the calling thread: the node it runs, or the link item it hands on.
thread_local Ring::Order *t_order = nullptr;

} // namespace

Ring::Order Ring::order() {
    thread_local Order outside; // records made while no ring runs: in the order they come
    Order *o = t_order ? t_order : &outside;
    Order now = *o;
    ++o->seq;
    return now;
}

// What a transmitter put on its line, for the ring to hand to the next node: an edge, or the
// start of a byte (which a noisy link carries re-made instead of the edges).
struct Ring::LinkItem {
    Tick t;
    Tick bit; // a byte's bit time
    Order order;
    bool is_byte;
    bool level;
    uint8_t byte;
};

unsigned usable_cpus() {
    // The mask as large as the machine's CPU numbers need (a fixed cpu_set_t holds 1024).
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(static_cast<size_t>(n));
        if (!set)
            break;
        const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(n));
        CPU_ZERO_S(size, set);
        const int r = ::sched_getaffinity(0, size, set);
        const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (r == 0)
            return count > 0 ? static_cast<unsigned>(count) : 1u;
        if (errno != EINVAL)
            break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Ring::Station {
    std::unique_ptr<Node> node;
    // What the node did with the frames it received: their fates and its counts.
    std::unique_ptr<FrameWatch> fates;

    // The line into this node: the previous node's edges through `fwd`, synthesised noisy bytes
    // through `noisy`, and injectors by bit time. The line is the AND of them all.
    SerialLine::SourceId fwd = 0, noisy = 0;
    bool fwd_level = true;    // what `fwd` drives now
    bool sender_level = true; // what the previous node's transmitter drives now
    struct Fault {
        Tick at;
        int kind;
        double p;
    };
    std::vector<Fault> faults; // in time order; faults[next_fault..] are still to come
    size_t next_fault = 0;
    bool cut = false;
    double noise = 0;
    uint64_t rng = 0;
    std::map<Tick, std::unique_ptr<UartSender>> injectors;

    // Made while the node runs, for the ring to take between steps: what its transmitter put
    // on the line into the next node, and events for the observers.
    std::vector<LinkItem> outbox;
    struct Queued {
        Tick time;
        uint64_t seq;
        std::function<void()> fn;
    };
    std::vector<Queued> queue;
    uint64_t queue_seq = 0;
    Order order;         // where the node's records go: its round, its index, its count
    uint64_t rounds = 0; // rounds it has run
    Work work;           // virtual time run and the wall time that took (Ring::work)
    double cost = 0;     // wall ns per virtual tick of its recent runs (0: none yet)
    std::chrono::nanoseconds halted_wall{0}; // of the present run, spent halted for a debugger
};

Ring::Ring(Options opt) : opt_(std::move(opt)) {
    if (opt_.nodes.empty())
        for (unsigned a = 1; a <= 4; ++a)
            opt_.nodes.push_back(NodeSpec{a, true, true});
    // A receiver takes edges up to about 1 ms in its past; the wrap-around link delivers them
    // up to one round late.
    if (opt_.quantum == 0 || opt_.quantum > from_us(900))
        throw std::invalid_argument("ring quantum must be above 0 and at most 900 us");
    for (const auto &[address, image] : opt_.chips)
        if (std::none_of(opt_.nodes.begin(), opt_.nodes.end(),
                         [a = address](const NodeSpec &n) { return n.address == a; }))
            throw std::invalid_argument("chip node " + std::to_string(address) +
                                        " is not in the ring");
    for (size_t i = 0; i < opt_.nodes.size(); ++i) {
        const NodeSpec &cfg = opt_.nodes[i];
        for (size_t j = 0; j < i; ++j)
            if (opt_.nodes[j].address == cfg.address)
                throw std::invalid_argument("node " + std::to_string(cfg.address) +
                                            " appears twice in the ring");
        auto st = std::make_unique<Station>();
        Node::Options no;
        no.address = cfg.address;
        no.crystal = cfg.crystal;
        no.display = cfg.display;
        no.crystal_start = cfg.crystal_start;
        no.osc_ppm = cfg.osc_ppm;
        no.display_osc_hz = cfg.display_osc_hz;
        if (auto c = opt_.chips.find(cfg.address); c != opt_.chips.end()) {
            no.chip = true;
            no.image = c->second;
        }
        st->node = std::make_unique<Node>(no);
        st->fates = std::make_unique<FrameWatch>(*st->node, i, [this, i](const FrameEvent &ev) {
            if (on_frame)
                emit(ev.time, i, [this, ev] { on_frame(ev); });
        });
        SerialLine &rx = st->node->rx_line();
        st->fwd = rx.add_source();
        st->noisy = rx.add_source();
        uint64_t seed = opt_.seed ^ (0xA24BAED4963EE407ull * (i + 1));
        st->rng = next_random(seed);
        st->order.index = i;
        stations_.push_back(std::move(st));
    }
    for (size_t i = 0; i < stations_.size(); ++i)
        wire(i);
    step_last_.assign(stations_.size(), 0);
    step_hold_.assign(stations_.size(), 0);
    step_limit_.assign(stations_.size(), 0);
    step_from_.assign(stations_.size(), 0);
    threads_ = std::clamp<unsigned>(opt_.threads, 1, static_cast<unsigned>(stations_.size()));
    // Each node's work in a step is one piece, or two when it is cut between two threads: at
    // most one a thread is cut.
    workers_ = std::make_unique<RingWorkers>(threads_ - 1, stations_.size() + threads_);
}

Ring::~Ring() = default;

Node &Ring::node(size_t i) {
    return *stations_.at(i)->node;
}
const Node &Ring::node(size_t i) const {
    return *stations_.at(i)->node;
}

std::optional<size_t> Ring::index_of(unsigned address) const {
    for (size_t i = 0; i < stations_.size(); ++i)
        if (stations_[i]->node->address() == address)
            return i;
    return std::nullopt;
}

std::vector<unsigned> Ring::addresses() const {
    std::vector<unsigned> a;
    for (const auto &s : stations_)
        a.push_back(s->node->address());
    return a;
}

const RingCounts &Ring::counts(size_t i) const {
    return stations_.at(i)->fates->counts();
}
Ring::Work Ring::work(size_t i) const {
    return stations_.at(i)->work;
}
const Bytes &Ring::last_sent(size_t i) const {
    return stations_.at(i)->fates->last_sent();
}

void Ring::wire(size_t i) {
    Station &me = *stations_[i];
    Board &board = me.node->board();
    Usart &usart = board.usart3();

    // Transmitter edges go on to the next node (see deliver) unless that link is cut or noisy.
    // They take their place in the order of records now, before the edge's own records.
    me.node->tx_line().on_edge([&me](Tick t, bool level) {
        me.outbox.push_back(LinkItem{t, 0, me.order, false, level, 0});
        me.order.seq += kItemSeqs;
    });
    auto prev_tx = std::move(usart.on_tx_byte);
    usart.on_tx_byte = [this, i, prev_tx](Tick start, uint8_t b, Tick bit) {
        sent(i, start, b, bit);
        if (prev_tx)
            prev_tx(start, b, bit);
    };
    auto prev_rx = std::move(usart.on_rx_byte);
    usart.on_rx_byte = [this, i, prev_rx](Tick t, uint8_t b, bool ne, bool fe, bool ore) {
        received(i, t, b, ne, fe, ore);
        if (prev_rx)
            prev_rx(t, b, ne, fe, ore);
    };
}

void Ring::start() {
    if (started_)
        return;
    started_ = true;
    for (auto &s : stations_)
        if (!s->node->started())
            s->node->start();
}

Tick Ring::round_end(uint64_t round) const {
    const uint64_t k = round - base_round_;
    if (k >= (target_ - base_time_ + opt_.quantum - 1) / opt_.quantum)
        return target_;
    return std::min(target_, base_time_ + k * opt_.quantum);
}

void Ring::run_until(Tick t) {
    start();
    if (t <= now_)
        return;
    base_round_ = rounds_;
    base_time_ = now_;
    target_ = t;
    const uint64_t last = base_round_ + (t - now_ + opt_.quantum - 1) / opt_.quantum;
    while (rounds_ < last)
        step();
    now_ = t;
}

void Ring::settle() {
    workers_->settle();
}

void Ring::on_chip_stop(size_t i, std::function<void(const Chip::Stop &)> fn) {
    node(i).on_chip_stop = [this, i, fn = std::move(fn)](const Chip::Stop &s) {
        // The wall time the node stands halted is no work of its own (see work()).
        const auto from = std::chrono::steady_clock::now();
        settle();
        fn(s);
        stations_[i]->halted_wall += std::chrono::steady_clock::now() - from;
    };
}

// Hands node i the edges and bytes its sender made since the last hand-over, in the order the
// sender made them, each in its place in the order of records.
void Ring::deliver(size_t i) {
    Station &rx = *stations_[i];
    Station &tx = *stations_[(i + stations_.size() - 1) % stations_.size()];
    if (tx.outbox.empty())
        return;
    std::vector<LinkItem> items;
    items.swap(tx.outbox);
    Order *outer = t_order;
    for (LinkItem &it : items) {
        t_order = &it.order;
        advance_faults(rx, it.t);
        if (!it.is_byte) {
            rx.sender_level = it.level;
            if (!rx.cut && rx.noise == 0)
                drive_forward(rx, it.t, it.level);
            continue;
        }
        // A noisy link carries the byte re-made with flipped bits instead of the edges.
        if (rx.cut || rx.noise == 0)
            continue;
        SerialLine &line = rx.node->rx_line();
        for (unsigned k = 0; k < 10; ++k) {
            bool level = k == 0 ? false : k == 9 ? true : ((it.byte >> (k - 1)) & 1u) != 0;
            if (uniform(rx.rng) < rx.noise)
                level = !level;
            line.drive(rx.noisy, it.t + k * it.bit, level);
        }
        line.drive(rx.noisy, it.t + 10 * it.bit, true);
    }
    t_order = outer;
    items.clear();
    if (tx.outbox.empty())
        tx.outbox.swap(items); // keep the capacity
}

// Node i runs its rounds up to and including round `last`, then on into the next up to `hold`
// (0: not).
void Ring::run_rounds(size_t i, uint64_t last, Tick hold) {
    Station &s = *stations_[i];
    Order *outer = t_order;
    t_order = &s.order;
    const Tick from = s.node->now();
    const auto wall_from = std::chrono::steady_clock::now();
    while (s.rounds < last) {
        const uint64_t r = s.rounds + 1;
        const Tick end = round_end(r);
        s.order.round = r;
        s.node->run_until(end);
        s.fates->poll(end);
        // The receivers need edges about 1 ms back at most; the rest can go.
        if (end > from_ms(5)) {
            s.node->rx_line().forget_before(end - from_ms(5));
            s.node->tx_line().forget_before(end - from_ms(5));
        }
        s.rounds = r;
    }
    if (hold > s.node->now()) {
        s.order.round = s.rounds + 1;
        s.node->board().run_until_held(hold);
    }
    const Tick ran = s.node->now() - from;
    const auto wall = std::chrono::steady_clock::now() - wall_from - s.halted_wall;
    s.work.ran += ran;
    s.work.wall += wall;
    s.halted_wall = std::chrono::nanoseconds(0);
    if (ran > 0) {
        const double cost = double(wall.count()) / double(ran);
        s.cost = s.cost == 0 ? cost : 0.75 * s.cost + 0.25 * cost;
    }
    t_order = outer;
}

// With more nodes than threads, the nodes' work in this step spread evenly over the threads
// (balance()): each node's cost is the virtual time it runs at the wall time per virtual time
// of its recent runs. A host node may be cut anywhere with a held stop, which changes nothing it
// does; a chip node stops at round ends only and runs whole.
void Ring::plan_step() {
    const size_t n = stations_.size();
    step_cost_.assign(n, JobCost{});
    bool measured = true;
    for (size_t i : runnable_)
        measured = measured && stations_[i]->cost > 0;
    for (size_t i : runnable_) {
        // A node may stand a few cycles past the end of the round it is to finish (where its
        // last stop fell): it still has that round to close, at a cost above nothing.
        const Station &s = *stations_[i];
        const Tick to = step_hold_[i] != 0 ? step_hold_[i] : round_end(step_last_[i]);
        const Tick span = to > s.node->now() ? to - s.node->now() : 0;
        step_cost_[i] = JobCost{double(span + 1) * (measured ? s.cost : 1.0), s.node->is_chip()};
    }
    plan_ = balance(step_cost_, threads_); // the pieces' jobs are the nodes' indices
}

// Runs one piece of a node's work in this step: the node's whole step, or the part of it from
// where it stands to the piece's share of the way.
void Ring::run_piece(const Piece &p) {
    const size_t i = p.job;
    const Station &s = *stations_[i];
    const Tick from = step_from_[i];
    const Tick to = step_hold_[i] != 0 ? step_hold_[i] : round_end(step_last_[i]);
    if (p.to >= 1 || to <= from) {
        run_rounds(i, step_last_[i], step_hold_[i]);
        return;
    }
    Tick upto = from + static_cast<Tick>(double(to - from) * p.to);
    uint64_t last = s.rounds;
    while (last < step_last_[i] && round_end(last + 1) <= upto)
        ++last;
    // A held stop just short of a round end could carry the node past it: end the piece at the
    // round end instead.
    if (last < step_last_[i] && round_end(last + 1) - upto < kOvershoot)
        upto = round_end(++last);
    run_rounds(i, last, upto > round_end(last) ? upto : 0);
}

// One step: every node runs the rounds it can run without more of the line into it, in
// parallel; then the links' new edges are handed on and the observers get what is complete.
void Ring::step() {
    const size_t n = stations_.size();
    const uint64_t last = base_round_ + (target_ - base_time_ + opt_.quantum - 1) / opt_.quantum;
    runnable_.clear();
    // Each node's look-ahead, where the nearest one ends, the rearmost node's time, and the
    // longest look-ahead beyond a sender's known line.
    Tick rear = kNever, nearest = kNever, reach = 0;
    for (size_t i = 0; i < n; ++i) {
        Station &s = *stations_[i];
        const Station &prev = *stations_[(i + n - 1) % n];
        const Tick known = prev.node->board().usart3().tx_settled();
        const Tick horizon = s.node->board().usart3().rx_horizon(known);
        step_limit_[i] = horizon > kOvershoot ? horizon - kOvershoot : 0;
        step_from_[i] = s.node->now();
        rear = std::min(rear, step_from_[i]);
        nearest = std::min(nearest, step_limit_[i]);
        reach = std::max(reach, step_limit_[i] > known ? step_limit_[i] - known : 0);
    }
    // A node that always ran to the end of its look-ahead would get that far ahead of its
    // sender, and its own receiver could only follow once it moved on again: the nodes would
    // end up taking turns, one running while the others wait for it, and stay so. No node runs
    // further than a quarter of the longest look-ahead beyond the end of the nearest (and every
    // node may run a round beyond the rearmost): the nodes ahead wait for the one whose line
    // holds it back, and all keep running side by side. Stopping early is always exact.
    const Tick slack = reach / 4;
    Tick ceiling = nearest < kNever - slack ? nearest + slack : kNever;
    if (rear < kNever - opt_.quantum)
        ceiling = std::max(ceiling, rear + opt_.quantum);
    for (size_t i = 0; i < n; ++i) {
        Station &s = *stations_[i];
        const Tick limit = std::min(step_limit_[i], ceiling);
        uint64_t r = s.rounds;
        const uint64_t cap = std::min(last, s.rounds + kMaxRoundsPerStep);
        while (r < cap && round_end(r + 1) <= limit)
            ++r;
        step_last_[i] = r;
        // A host node goes on into the next round as far as it may, with a held stop that
        // changes nothing it does (Board::run_until_held). A chip node stops at round ends only.
        step_hold_[i] = r < cap && !s.node->is_chip() && limit > s.node->now() ? limit : 0;
        if (r > s.rounds || step_hold_[i] != 0)
            runnable_.push_back(i);
    }
    if (!runnable_.empty() && threads_ < n) {
        plan_step();
        workers_->run(std::span<const Piece>(plan_), [this](size_t k) { run_piece(plan_[k]); });
    } else if (!runnable_.empty()) {
        // One job per node, so that each node keeps its thread (see RingWorkers).
        workers_->run(n, [this](size_t i) {
            if (step_last_[i] > stations_[i]->rounds || step_hold_[i] != 0)
                run_rounds(i, step_last_[i], step_hold_[i]);
        });
    } else {
        // No node can run a whole round ahead of its line: the rearmost run one round each in
        // ring order, each with its sender's edges of that round.
        uint64_t low = stations_[0]->rounds;
        for (const auto &s : stations_)
            low = std::min(low, s->rounds);
        for (size_t i = 0; i < n; ++i) {
            if (stations_[i]->rounds != low)
                continue;
            deliver(i);
            run_rounds(i, low + 1, 0);
        }
        ++stats_.serial_steps;
    }
    ++stats_.steps;
    Tick longest = 0;
    for (size_t i = 0; i < n; ++i) {
        const Tick ran = stations_[i]->node->now() - step_from_[i];
        stats_.node_runs += ran > 0;
        stats_.advanced += ran;
        longest = std::max(longest, ran);
    }
    stats_.longest += longest;
    for (size_t i = 0; i < n; ++i)
        deliver(i);
    uint64_t done = stations_[0]->rounds;
    for (const auto &s : stations_)
        done = std::min(done, s->rounds);
    rounds_ = done;
    const Tick upto = round_end(done);
    now_ = upto;
    flush(upto);
    if (on_round)
        on_round(upto);
}

// --- faults
// ---------------------------------------------------------------------------------------

void Ring::add_fault(size_t i, Tick at, int kind, double p) {
    Station &s = *stations_.at(i);
    auto pos = std::upper_bound(s.faults.begin() + static_cast<std::ptrdiff_t>(s.next_fault),
                                s.faults.end(), at,
                                [](Tick v, const Station::Fault &f) { return v < f.at; });
    s.faults.insert(pos, Station::Fault{at, kind, p});
}

void Ring::cut(size_t i, Tick at) {
    add_fault(i, at, kCut, 0);
    if (on_note)
        emit(at, i, [this, at, i] { on_note(NoteEvent{at, i, "cut"}); });
}

void Ring::mend(size_t i, Tick at) {
    add_fault(i, at, kMend, 0);
    if (on_note)
        emit(at, i, [this, at, i] { on_note(NoteEvent{at, i, "mend"}); });
}

void Ring::noise(size_t i, Tick at, double probability) {
    if (!(probability >= 0 && probability <= 1))
        throw std::invalid_argument("noise probability must be 0 to 1");
    add_fault(i, at, kNoise, probability);
    if (on_note) {
        char what[40];
        std::snprintf(what, sizeof what, "noise %g", probability);
        emit(at, i, [this, at, i, w = std::string(what)] { on_note(NoteEvent{at, i, w}); });
    }
}

void Ring::drive_forward(Station &s, Tick t, bool level) {
    if (s.fwd_level == level)
        return;
    s.fwd_level = level;
    s.node->rx_line().drive(s.fwd, t, level);
}

// Applies the faults due by `t` to the line into `s`. Called before each edge or byte of the
// previous node, so `sender_level` is still the level that held when each fault struck.
void Ring::advance_faults(Station &s, Tick t) {
    while (s.next_fault < s.faults.size() && s.faults[s.next_fault].at <= t) {
        const Station::Fault f = s.faults[s.next_fault++];
        const bool was_quiet = s.cut || s.noise > 0; // forwarding was off
        switch (f.kind) {
        case kCut:
            s.cut = true;
            break;
        case kMend:
            s.cut = false;
            break;
        default:
            s.noise = f.p;
            break;
        }
        const bool quiet = s.cut || s.noise > 0;
        if (quiet && !was_quiet)
            drive_forward(s, f.at, true);
        else if (!quiet && was_quiet)
            drive_forward(s, f.at, s.sender_level);
        if (s.cut || s.noise == 0)
            s.node->rx_line().drive(s.noisy, f.at, true);
    }
}

void Ring::inject(size_t i, Tick at, Bytes bytes, uint32_t baud) {
    if (baud < 300 || baud > 4'500'000)
        throw std::invalid_argument("baud rate must be 300 to 4500000");
    Station &s = *stations_.at(i);
    const Tick bit = (kTicksPerSecond + baud / 2) / baud;
    auto &sender = s.injectors[bit];
    if (!sender)
        sender = std::make_unique<UartSender>(s.node->rx_line(), bit);
    UartSender *tx = sender.get();
    // Sent from the receiving board's own clock, so that its edges lie ahead of its receiver.
    s.node->board().events().at(at, [this, i, tx, bytes = std::move(bytes)] {
        Tick t = stations_[i]->node->now();
        for (uint8_t b : bytes) {
            const Tick start = std::max(t, tx->busy_until());
            t = tx->send(start, b);
            if (on_byte)
                emit(start, i,
                     [this, ev = ByteEvent{start, i, ByteEvent::Dir::Inject, b}] { on_byte(ev); });
        }
    });
}

void Ring::press(size_t i, Node::Button b, Tick at) {
    node(i).press(b, at);
    if (on_note)
        emit(at, i, [this, at, i, b] {
            on_note(NoteEvent{at, i, std::string("press ") + Node::name(b)});
        });
}

void Ring::release(size_t i, Node::Button b, Tick at) {
    node(i).release(b, at);
    if (on_note)
        emit(at, i, [this, at, i, b] {
            on_note(NoteEvent{at, i, std::string("release ") + Node::name(b)});
        });
}

// --- watching the nodes
// -----------------------------------------------------------------------------

// What a node's transmitter starts goes to its watch and on along the link to the next node.
void Ring::sent(size_t i, Tick t, uint8_t b, Tick bit) {
    Station &me = *stations_[i];
    if (on_byte)
        emit(t, i, [this, ev = ByteEvent{t, i, ByteEvent::Dir::Tx, b}] { on_byte(ev); });
    me.fates->sent(t, b);
    me.outbox.push_back(LinkItem{t, bit, me.order, true, false, b});
    me.order.seq += kItemSeqs;
}

void Ring::received(size_t i, Tick t, uint8_t b, bool noise, bool framing, bool overrun) {
    Station &me = *stations_[i];
    const bool discarded = me.fates->discards();
    if (on_byte)
        emit(t, i,
             [this, ev = ByteEvent{t, i, ByteEvent::Dir::Rx, b, noise, framing, overrun,
                                   discarded}] { on_byte(ev); });
    me.fates->received(t, b, discarded);
}

void Ring::emit(Tick t, size_t node, std::function<void()> fn) {
    Station &s = *stations_[node];
    s.queue.push_back(Station::Queued{t, s.queue_seq++, std::move(fn)});
}

void Ring::flush(Tick upto) {
    struct Ready {
        Tick time;
        size_t node;
        uint64_t seq;
        std::function<void()> fn;
    };
    std::vector<Ready> ready;
    for (size_t i = 0; i < stations_.size(); ++i) {
        auto &q = stations_[i]->queue;
        auto keep = q.begin();
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->time <= upto)
                ready.push_back(Ready{it->time, i, it->seq, std::move(it->fn)});
            else
                *keep++ = std::move(*it);
        }
        q.erase(keep, q.end());
    }
    std::sort(ready.begin(), ready.end(), [](const Ready &a, const Ready &b) {
        if (a.time != b.time)
            return a.time < b.time;
        if (a.node != b.node)
            return a.node < b.node;
        return a.seq < b.seq;
    });
    for (Ready &r : ready)
        r.fn();
}

} // namespace vb
