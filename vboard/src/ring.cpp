#include "vboard/ring.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vb {

using ringframe::frame_dst;
using ringframe::frame_src;
using ringframe::FrameParser;
using ringframe::make_ack;

const char *fate_name(Fate f) {
    switch (f) {
    case Fate::Delivered:
        return "delivered";
    case Fate::Consumed:
        return "consumed";
    case Fate::Forwarded:
        return "forwarded";
    case Fate::Dropped:
        return "dropped";
    case Fate::Lost:
        return "lost";
    case Fate::BadLength:
        return "bad-length";
    case Fate::Abandoned:
        return "abandoned";
    case Fate::Other:
        return "other";
    }
    return "?";
}

namespace {

constexpr unsigned kRxLedPin = 8; // PB8: on at a frame's header, off when it completes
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

volatile uint8_t *firmware_byte(Node &n, const char *name) {
    void *p = n.image().find(name);
    if (!p)
        throw std::runtime_error("node " + std::to_string(n.address()) + ": firmware has no '" +
                                 name + "'");
    return static_cast<volatile uint8_t *>(p);
}

} // namespace

struct Ring::Station {
    std::unique_ptr<Node> node;
    volatile uint8_t *autoriza = nullptr, *envio = nullptr, *txrxbuf = nullptr;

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

    // Receive side: the bytes on the line as frames, and whether the node took the header of
    // the frame on the line (false: it came while the node was busy).
    FrameParser wire;
    bool wire_discarded = false;
    Tick wire_last = 0;
    // The frame the node holds (from its completion to the moment it gives the buffer back).
    bool holding = false;
    Bytes held;
    Tick held_since = 0;
    Bytes answer;

    // Transmit side.
    FrameParser tx;
    Bytes last_sent;
    RingCounts counts;
};

Ring::Ring(Options opt) : opt_(std::move(opt)) {
    if (opt_.nodes.empty())
        for (unsigned a = 1; a <= 4; ++a)
            opt_.nodes.push_back(NodeSpec{a, true, true});
    // A receiver takes edges up to about 1 ms in its past; the wrap-around link delivers them
    // up to one round late.
    if (opt_.quantum == 0 || opt_.quantum > from_us(900))
        throw std::invalid_argument("ring quantum must be above 0 and at most 900 us");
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
        st->node = std::make_unique<Node>(no);
        st->autoriza = firmware_byte(*st->node, "autoriza");
        st->envio = firmware_byte(*st->node, "envio");
        st->txrxbuf = firmware_byte(*st->node, "TxRxbuf");
        SerialLine &rx = st->node->rx_line();
        st->fwd = rx.add_source();
        st->noisy = rx.add_source();
        uint64_t seed = opt_.seed ^ (0xA24BAED4963EE407ull * (i + 1));
        st->rng = next_random(seed);
        stations_.push_back(std::move(st));
    }
    for (size_t i = 0; i < stations_.size(); ++i)
        wire(i);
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
    return stations_.at(i)->counts;
}
const Bytes &Ring::last_sent(size_t i) const {
    return stations_.at(i)->last_sent;
}

void Ring::wire(size_t i) {
    Station &me = *stations_[i];
    const size_t next = (i + 1) % stations_.size();
    Board &board = me.node->board();
    Usart &usart = board.usart3();

    // Transmitter edges go on to the next node unless that link is cut or noisy.
    me.node->tx_line().on_edge([this, next](Tick t, bool level) {
        Station &rx = *stations_[next];
        advance_faults(rx, t);
        rx.sender_level = level;
        if (!rx.cut && rx.noise == 0)
            drive_forward(rx, t, level);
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
    // The receiver switches the receive LED off exactly when it completes a frame.
    board.gpio('B').on_change(uint16_t(1u << kRxLedPin), [this, i](unsigned, bool level) {
        if (!level)
            completed(i);
    });
}

void Ring::start() {
    if (started_)
        return;
    started_ = true;
    for (auto &s : stations_)
        if (!s->node->started())
            s->node->start();
}

void Ring::run_until(Tick t) {
    start();
    while (now_ < t) {
        const Tick end = std::min(t, now_ + opt_.quantum);
        for (auto &s : stations_)
            s->node->run_until(end);
        now_ = end;
        for (size_t i = 0; i < stations_.size(); ++i)
            poll(i);
        flush(end);
        if (on_round)
            on_round(end);
        // The receivers need edges about 1 ms back at most; the rest can go.
        if (end > from_ms(5))
            for (auto &s : stations_) {
                s->node->rx_line().forget_before(end - from_ms(5));
                s->node->tx_line().forget_before(end - from_ms(5));
            }
    }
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

void Ring::sent(size_t i, Tick t, uint8_t b, Tick bit) {
    Station &me = *stations_[i];
    if (on_byte)
        emit(t, i, [this, ev = ByteEvent{t, i, ByteEvent::Dir::Tx, b}] { on_byte(ev); });
    // A node sends for a frame only while it holds it; once it has given the buffer back, what
    // it sends is its own.
    if (me.holding && *me.autoriza == 0)
        resolve(i, t);
    if (me.holding)
        me.answer.push_back(b);
    if (me.tx.push(b) == FrameParser::Event::Complete)
        me.last_sent = me.tx.frame();

    // A noisy link carries the byte re-made with flipped bits instead of the edges.
    Station &rx = *stations_[(i + 1) % stations_.size()];
    advance_faults(rx, t);
    if (rx.cut || rx.noise == 0)
        return;
    SerialLine &line = rx.node->rx_line();
    for (unsigned k = 0; k < 10; ++k) {
        bool level = k == 0 ? false : k == 9 ? true : ((b >> (k - 1)) & 1u) != 0;
        if (uniform(rx.rng) < rx.noise)
            level = !level;
        line.drive(rx.noisy, t + k * bit, level);
    }
    line.drive(rx.noisy, t + 10 * bit, true);
}

void Ring::received(size_t i, Tick t, uint8_t b, bool noise, bool framing, bool overrun) {
    Station &me = *stations_[i];
    const bool busy = *me.autoriza != 0 || *me.envio != 0;
    if (on_byte)
        emit(t, i,
             [this, ev = ByteEvent{t, i, ByteEvent::Dir::Rx, b, noise, framing, overrun, busy}] {
                 on_byte(ev);
             });
    me.wire_last = t;
    switch (me.wire.push(b)) {
    case FrameParser::Event::Started:
        me.wire_discarded = busy;
        break;
    case FrameParser::Event::Complete:
        // A frame the node took completes in the firmware (see completed()); one whose header
        // came while the node was busy is gone.
        if (me.wire_discarded) {
            ++me.counts.lost;
            if (on_frame)
                emit(t, i, [this, ev = FrameEvent{t, t, i, me.wire.frame(), Fate::Lost, {}}] {
                    on_frame(ev);
                });
        }
        break;
    case FrameParser::Event::BadLength: {
        const Fate f = me.wire_discarded ? Fate::Lost : Fate::BadLength;
        ++(me.wire_discarded ? me.counts.lost : me.counts.broken);
        if (on_frame)
            emit(t, i, [this, ev = FrameEvent{t, t, i, me.wire.frame(), f, {}}] { on_frame(ev); });
        break;
    }
    default:
        break;
    }
}

void Ring::completed(size_t i) {
    Station &me = *stations_[i];
    const Tick t = me.node->now();
    if (me.holding)
        resolve(i, t);
    const unsigned len = std::min<unsigned>(me.txrxbuf[2], ringframe::kMaxData);
    me.held.assign(3 + len, 0);
    for (unsigned k = 0; k < 3 + len; ++k)
        me.held[k] = me.txrxbuf[k];
    me.holding = true;
    me.held_since = t;
    me.answer.clear();
}

void Ring::resolve(size_t i, Tick t) {
    Station &me = *stations_[i];
    me.holding = false;
    const unsigned self = me.node->address();
    Fate f;
    if (me.answer.empty())
        f = frame_dst(me.held) == self ? Fate::Consumed : Fate::Dropped;
    else if (me.answer == me.held)
        f = Fate::Forwarded;
    else if (me.answer == make_ack(self, frame_src(me.held)))
        f = Fate::Delivered;
    else
        f = Fate::Other;
    switch (f) {
    case Fate::Delivered:
        ++me.counts.delivered;
        break;
    case Fate::Consumed:
        ++me.counts.acknowledged;
        break;
    case Fate::Forwarded:
        ++me.counts.forwarded;
        break;
    case Fate::Dropped:
        ++me.counts.dropped;
        break;
    default:
        break;
    }
    if (on_frame)
        emit(t, i,
             [this, ev = FrameEvent{t, me.held_since, i, me.held, f, me.answer}] { on_frame(ev); });
}

void Ring::poll(size_t i) {
    Station &me = *stations_[i];
    if (me.holding && *me.autoriza == 0)
        resolve(i, now_);
    // The firmware gives up a frame whose bytes stop for about 2 s. A frame the node never took
    // is lost; one it took and that never completed was abandoned.
    // A node may have run, and received, a little past the end of the round.
    if (me.wire.receiving() && now_ > me.wire_last && now_ - me.wire_last > from_ms(2100)) {
        const Fate f = me.wire_discarded ? Fate::Lost : Fate::Abandoned;
        ++(me.wire_discarded ? me.counts.lost : me.counts.broken);
        if (on_frame)
            emit(now_, i, [this, ev = FrameEvent{now_, me.wire_last, i, me.wire.frame(), f, {}}] {
                on_frame(ev);
            });
        me.wire.reset();
    }
}

void Ring::emit(Tick t, size_t node, std::function<void()> fn) {
    queue_.push_back(Queued{t, node, seq_++, std::move(fn)});
}

void Ring::flush(Tick upto) {
    if (queue_.empty())
        return;
    std::sort(queue_.begin(), queue_.end(), [](const Queued &a, const Queued &b) {
        if (a.time != b.time)
            return a.time < b.time;
        if (a.node != b.node)
            return a.node < b.node;
        return a.seq < b.seq;
    });
    size_t n = 0;
    while (n < queue_.size() && queue_[n].time <= upto)
        ++n;
    if (n == 0)
        return;
    std::vector<Queued> ready(
        std::make_move_iterator(queue_.begin()),
        std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    for (Queued &q : ready)
        q.fn();
}

} // namespace vb
