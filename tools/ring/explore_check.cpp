// One run of an explored scenario, the ring's invariants over what it saw, and the comparisons of
// runs that must agree.
#include "checks.h"
#include "explore.h"
#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace ringtool::explore {

std::string Finding::line() const {
    return kind + (node ? ", node " + std::to_string(node) : std::string()) + ": " + detail;
}

namespace {

using vb::Tick;
using ByteEvent = vb::Ring::ByteEvent;
using FrameEvent = vb::Ring::FrameEvent;

uint64_t fnv(uint64_t h, const char *p, size_t n) {
    for (size_t k = 0; k < n; ++k)
        h = (h ^ static_cast<unsigned char>(p[k])) * 0x100000001B3ull;
    return h;
}

// A digest of a file's bytes; 0 for one that cannot be read.
uint64_t file_digest(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    uint64_t h = 0xCBF29CE484222325ull;
    char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        h = fnv(h, buf, static_cast<size_t>(in.gcount()));
    }
    return h;
}

std::string at(Tick t) {
    return "at " + seconds_text(t);
}

using ringframe::Bytes;

struct Interval {
    Tick a, b;
};

bool overlaps(const std::vector<Interval> &v, Tick a, Tick b) {
    for (const Interval &i : v)
        if (i.a < b && a < i.b)
            return true;
    return false;
}

// A character on a line, from the node before or from an injector.
struct Char {
    Tick start;
    Tick bit;
    uint8_t byte;
    bool injected;
    bool dirty = false;
    bool matched = false;
    bool frame_start = false; // a node's: the header of a frame it sent
};

constexpr Tick kBit9600 = vb::kTicksPerSecond / 9600;

// The pause of the line after which the ring ends a frame it reads off the line alone (one the
// node never took).
constexpr Tick kLineGap = vb::from_ms(2100);

Tick char_ticks(Tick bit) {
    return 10 * bit;
}

// Bit time of node `ppm`'s transmitter at 9600 baud.
Tick node_bit(int32_t ppm) {
    return static_cast<Tick>(std::llround(double(kBit9600) / (1.0 + ppm * 1e-6)));
}

// What the line into one node carried and what the node's receiver made of it.
struct LineCheck {
    std::vector<Char> chars;           // in start order
    std::vector<Interval> dirty;       // disturbed: cut, noisy, two senders at once, not ready
    std::vector<const ByteEvent *> rx; // the receiver's bytes, in time order
    std::vector<int> rx_source;        // per rx byte: -1 dirty or unknown, else index in chars
};

} // namespace

std::vector<Finding> check_invariants(const Scenario &sc, const Observed &o,
                                      bool beyond_tolerance) {
    std::vector<Finding> out;
    const size_t n = o.nodes.size();
    if (n == 0)
        return out;
    auto addr = [&](size_t i) { return o.nodes[i].address; };
    std::map<unsigned, size_t> index;
    for (size_t i = 0; i < n; ++i)
        index[addr(i)] = i;
    const Tick end = o.end;
    const Tick ch = char_ticks(kBit9600);

    // --- the lines: who sent what into each node, and where the line was disturbed ---
    std::vector<LineCheck> lines(n);
    // Injections by node, in time order: for each injected byte the bit time of its command.
    std::vector<std::vector<std::pair<Tick, Tick>>> inject_bits(n);
    for (const Command &c : sc.commands) {
        if (!index.count(c.node) || !c.at)
            continue;
        const size_t i = index[c.node];
        LineCheck &l = lines[i];
        if (c.is("inject")) {
            const Tick bit = (vb::kTicksPerSecond + c.baud / 2) / c.baud;
            inject_bits[i].push_back({*c.at, bit});
        } else if (c.is("cut")) {
            Tick mend = end;
            for (const Command &m : sc.commands)
                if (m.is("mend") && m.node == c.node && m.at && *m.at >= *c.at)
                    mend = std::min(mend, *m.at);
            l.dirty.push_back({*c.at, mend + 2 * ch});
        } else if (c.is("noise") && c.probability > 0) {
            Tick stop = end;
            for (const Command &m : sc.commands)
                if (m.is("noise") && m.node == c.node && m.at && *m.at > *c.at &&
                    m.probability <= 0)
                    stop = std::min(stop, *m.at);
            l.dirty.push_back({*c.at > ch ? *c.at - ch : 0, stop + 2 * ch});
        }
    }
    for (auto &v : inject_bits)
        std::stable_sort(v.begin(), v.end());
    for (size_t i = 0; i < n; ++i) {
        // A receiver opens once its clocks are up; before that, and on a line whose two ends
        // are further apart than the receiver tolerates, nothing is promised.
        Tick ready = vb::from_ms(30);
        for (const Scenario::Setting *s : sc.settings_of("crystal"))
            if (s->node == addr(i))
                ready += static_cast<Tick>(s->value);
        if (o.nodes[i].slow_clock)
            ready = vb::from_ms(1100);
        lines[i].dirty.push_back({0, ready});
        const size_t prev = (i + n - 1) % n;
        const double apart =
            std::abs(double(o.nodes[prev].osc_ppm) - double(o.nodes[i].osc_ppm)) * 1e-6;
        if (apart > 0.025)
            lines[i].dirty.push_back({0, end + ch});
    }
    // Each node's bytes as the frames it sent (nodes send whole frames).
    std::vector<ringframe::FrameParser> sent(n);
    for (const ByteEvent &e : o.bytes) {
        if (e.dir == ByteEvent::Dir::Tx) {
            const size_t next = (e.index + 1) % n;
            Char c{e.time, node_bit(o.nodes[e.index].osc_ppm), e.byte, false};
            c.frame_start = sent[e.index].push(e.byte) == ringframe::FrameParser::Event::Started;
            lines[next].chars.push_back(c);
        } else if (e.dir == ByteEvent::Dir::Inject) {
            Tick bit = kBit9600;
            for (const auto &[t, b] : inject_bits[e.index])
                if (t <= e.time)
                    bit = b;
            Char c{e.time, bit, e.byte, true};
            const double off = std::abs(
                double(kBit9600) / double(bit) / (1.0 + o.nodes[e.index].osc_ppm * 1e-6) - 1);
            c.dirty = off > (beyond_tolerance ? 0.025 : 0.03);
            lines[e.index].chars.push_back(c);
        } else {
            lines[e.index].rx.push_back(&e);
        }
    }

    for (size_t i = 0; i < n; ++i) {
        LineCheck &l = lines[i];
        auto &cs = l.chars;
        std::stable_sort(cs.begin(), cs.end(),
                         [](const Char &a, const Char &b) { return a.start < b.start; });
        // Two senders at once garble each other.
        for (size_t k = 0; k + 1 < cs.size(); ++k)
            for (size_t j = k + 1;
                 j < cs.size() && cs[j].start < cs[k].start + char_ticks(cs[k].bit); ++j)
                cs[k].dirty = cs[j].dirty = true;
        for (const Char &c : cs)
            if (c.dirty)
                l.dirty.push_back({c.start, c.start + char_ticks(c.bit)});
        // A receiver knocked out of step finds its feet again at the first pause on the line:
        // characters sent back to back after a disturbance are not promised either.
        for (Interval &d : l.dirty) {
            for (const Char &c : cs) {
                if (c.start + char_ticks(c.bit) <= d.a)
                    continue;
                if (c.start > d.b + ch / 2)
                    break;
                d.b = std::max(d.b, c.start + char_ticks(c.bit) + ch / 2);
            }
        }
        for (Char &c : cs)
            c.dirty = c.dirty || overlaps(l.dirty, c.start, c.start + char_ticks(c.bit));

        // Each clean character arrives once, as sent; each byte the receiver took on a clean
        // stretch of line was sent.
        l.rx_source.assign(l.rx.size(), -1);
        size_t from = 0;
        for (size_t r = 0; r < l.rx.size(); ++r) {
            const ByteEvent &e = *l.rx[r];
            while (from < cs.size() && cs[from].start + 12 * cs[from].bit < e.time)
                ++from;
            int found = -1;
            for (size_t k = from; k < cs.size() && cs[k].start + 8 * cs[k].bit <= e.time; ++k)
                if (!cs[k].matched && e.time <= cs[k].start + 11 * cs[k].bit &&
                    e.time >= cs[k].start + 9 * cs[k].bit) {
                    found = static_cast<int>(k);
                    break;
                }
            const bool clean_here = !overlaps(l.dirty, e.time > ch ? e.time - ch : 0, e.time);
            if (found >= 0) {
                Char &c = cs[static_cast<size_t>(found)];
                c.matched = true;
                if (!c.dirty) {
                    if (c.byte != e.byte || e.noise || e.framing) {
                        char b[96];
                        std::snprintf(b, sizeof b, "sent %02X, received %02X%s%s", c.byte, e.byte,
                                      e.noise ? " with noise" : "",
                                      e.framing ? " with a framing error" : "");
                        out.push_back(
                            {"line", addr(i), at(e.time) + ": " + b + " on an undisturbed line"});
                    } else {
                        l.rx_source[r] = found;
                    }
                }
            } else if (clean_here) {
                char b[64];
                std::snprintf(b, sizeof b, "received %02X that nobody sent", e.byte);
                out.push_back({"line", addr(i), at(e.time) + ": " + b});
            }
            if (e.overrun)
                out.push_back(
                    {"overrun", addr(i), at(e.time) + ": the firmware read a byte too late"});
        }
        for (const Char &c : cs)
            if (!c.dirty && !c.matched && c.start + 12 * c.bit < end) {
                char b[64];
                std::snprintf(b, sizeof b, "%02X sent %s never arrived", c.byte,
                              c.injected ? "by the injector" : "by the node before");
                out.push_back({"line", addr(i), at(c.start) + ": " + b});
                break;
            }
    }

    // When each node's main loop waits for a button to be let go: a frame that came in waits
    // with it.
    std::vector<std::vector<Interval>> held(n);
    {
        std::vector<std::map<int, Tick>> down(n);
        std::vector<std::tuple<Tick, size_t, int, bool>> presses; // time, node, button, down
        for (const Command &c : sc.commands) {
            if (!index.count(c.node) || !c.at)
                continue;
            const size_t i = index[c.node];
            const int b = static_cast<int>(c.button);
            if (c.is("press") || c.is("click"))
                presses.emplace_back(*c.at, i, b, true);
            if (c.is("release"))
                presses.emplace_back(*c.at, i, b, false);
            if (c.is("click"))
                presses.emplace_back(*c.at + c.hold, i, b, false);
        }
        std::stable_sort(presses.begin(), presses.end(), [](const auto &x, const auto &y) {
            return std::get<0>(x) < std::get<0>(y);
        });
        for (const auto &[t, i, b, is_down] : presses) {
            if (is_down && !down[i].count(b))
                down[i][b] = t;
            else if (!is_down && down[i].count(b)) {
                held[i].push_back({down[i][b], t});
                down[i].erase(b);
            }
        }
        for (size_t i = 0; i < n; ++i)
            for (const auto &[b, t] : down[i])
                held[i].push_back({t, end + 1});
    }

    // --- every frame a receiver took off its line gets exactly one fate ---
    for (size_t i = 0; i < n; ++i) {
        const LineCheck &l = lines[i];
        const NodeFinal &nf = o.nodes[i];
        struct Expected {
            vb::Fate fate; // Delivered standing for any the firmware decides
            bool firmware; // the firmware took it: it decides the fate
            Bytes bytes;
            Tick last;              // its last byte
            size_t last_rx;         // ... in the receiver's bytes
            bool maybe = false;     // the run may have ended before its fate could be seen
            size_t first_rx = 0;    // its header in the receiver's bytes
            bool mid_frame = false; // its header was a byte inside a frame a node sent
        };
        std::vector<Expected> want;
        // The receiver's bytes read as the ring reads them. A frame whose header the node took
        // is the firmware's: it ends in the fate the firmware gives it, or bad-length, or, when
        // its bytes stop, abandoned once the firmware's 250 ms tick has counted seven to eight
        // quiet ticks (the ring sees the receiver go idle; its fates say when). A frame whose
        // header came while the node was busy is lost: it ends at its length, at the first byte
        // the node, free again, takes (read afresh), or after a pause of the line.
        // When the 250 ms tick starts, at the latest: the status screen is up.
        const Tick tick_start = vb::from_ms(nf.display ? 3500 : 4500);
        // The firmware's give-ups, by the time of the frame's last byte.
        std::multimap<Tick, const FrameEvent *> gave_up;
        for (const FrameEvent &f : o.frames)
            if (f.index == i && f.fate == vb::Fate::Abandoned)
                gave_up.emplace(f.received, &f);
        // By when the firmware gives up a frame whose bytes stopped at `last`: eight ticks after
        // it, or after the tick starts, with the oscillator's error and a round of the ring's.
        auto give_up_by = [&](Tick last) { return std::max(last, tick_start) + vb::from_ms(2030); };
        ringframe::FrameParser wire;
        bool wire_lost = false;
        Tick wire_last = 0;
        // Where the frame on the line began, and whether that was inside a frame a node sent
        // (the node, free again, took a byte 40 among the data of a frame lost, or a frame it had
        // stalled on took the header of the next one as data): such a frame may end in any fate.
        size_t wire_first = 0;
        bool wire_mid_frame = false;
        bool stop = false; // after this the firmware's view and the line's part ways
        for (size_t r = 0; r < l.rx.size() && !stop; ++r) {
            const ByteEvent &e = *l.rx[r];
            if (wire.receiving() && wire_lost && (!e.discarded || e.time - wire_last > kLineGap)) {
                want.push_back({vb::Fate::Lost, false, wire.frame(), wire_last, r - 1});
                wire.reset();
            } else if (wire.receiving() && !wire_lost) {
                const auto g = gave_up.find(wire_last);
                if (g != gave_up.end() && g->second->time <= e.time) {
                    want.push_back({vb::Fate::Abandoned, false, wire.frame(), wire_last, r - 1});
                    want.back().mid_frame = wire_mid_frame;
                    want.back().first_rx = wire_first;
                    wire.reset();
                } else if (!nf.slow_clock && e.time > give_up_by(wire_last)) {
                    out.push_back({"give-up", addr(i),
                                   "the frame " + ringframe::to_hex(wire.frame()) +
                                       ", its last byte " + at(wire_last) +
                                       ", was not given up by the next " + at(e.time)});
                    stop = true;
                    break;
                }
            }
            wire_last = e.time;
            if (e.overrun)
                stop = true;
            switch (wire.push(e.byte)) {
            case ringframe::FrameParser::Event::Started: {
                wire_lost = e.discarded;
                wire_first = r;
                const int from = l.rx_source[r];
                wire_mid_frame = from >= 0 && !l.chars[static_cast<size_t>(from)].injected &&
                                 !l.chars[static_cast<size_t>(from)].frame_start;
                break;
            }
            case ringframe::FrameParser::Event::Complete:
                want.push_back({wire_lost ? vb::Fate::Lost : vb::Fate::Delivered, !wire_lost,
                                wire.frame(), e.time, r});
                want.back().mid_frame = wire_mid_frame;
                want.back().first_rx = wire_first;
                break;
            case ringframe::FrameParser::Event::BadLength:
                want.push_back({wire_lost ? vb::Fate::Lost : vb::Fate::BadLength, false,
                                wire.frame(), e.time, r});
                want.back().mid_frame = wire_mid_frame;
                want.back().first_rx = wire_first;
                break;
            default:
                break;
            }
        }
        if (!stop && wire.receiving() && wire_lost && end - wire_last > kLineGap)
            want.push_back({vb::Fate::Lost, false, wire.frame(), wire_last, l.rx.size() - 1});
        if (!stop && wire.receiving() && !wire_lost) {
            want.push_back({vb::Fate::Abandoned, false, wire.frame(), wire_last, l.rx.size() - 1});
            want.back().maybe =
                !gave_up.count(wire_last) && (nf.slow_clock || end <= give_up_by(wire_last));
            want.back().mid_frame = wire_mid_frame;
            want.back().first_rx = wire_first;
        }
        // The firmware gives a frame up seven to eight ticks after its last byte, and none
        // before its tick starts (three seconds of start-up delays at the soonest, on a fast
        // oscillator).
        if (!nf.slow_clock)
            for (const auto &[last, f] : gave_up)
                if (f->time < std::max(last, vb::from_ms(2950)) + vb::from_ms(1720) ||
                    f->time > give_up_by(last)) {
                    out.push_back({"give-up", addr(i),
                                   "the frame " + ringframe::to_hex(f->bytes) + ", its last byte " +
                                       at(last) + ", was given up " + at(f->time) +
                                       ": the firmware gives up 1.75 to 2 s after the last byte"});
                    break;
                }
        std::stable_sort(want.begin(), want.end(),
                         [](const Expected &x, const Expected &y) { return x.last < y.last; });

        std::vector<const FrameEvent *> got;
        for (const FrameEvent &f : o.frames)
            if (f.index == i)
                got.push_back(&f);
        std::vector<bool> used(got.size(), false);

        // A frame the firmware took is dealt with once its start-up is over and no button is
        // held, in well under a second (half a second of it for a node without its display).
        // Without a display every access to it waits for the driver to give up, nine times as
        // long on a chip left on its internal oscillator: the tick starts about a second later,
        // and the status screen takes a second more to draw.
        const Tick settle =
            vb::from_ms(nf.slow_clock ? (nf.display ? 2500 : 12000) : (nf.display ? 1000 : 1500));
        const Tick startup =
            vb::from_ms(nf.slow_clock ? (nf.display ? 5000 : 15000) : (nf.display ? 3500 : 5500));
        auto due = [&](Tick t) {
            t = std::max(t, startup);
            for (bool moved = true; moved;) {
                moved = false;
                for (const Interval &h : held[i])
                    if (h.a <= t && t < h.b) {
                        t = h.b;
                        moved = true;
                    }
            }
            return t >= end ? end + settle : t + settle;
        };
        auto is_fw = [](vb::Fate f) {
            return f != vb::Fate::Lost && f != vb::Fate::BadLength && f != vb::Fate::Abandoned;
        };
        size_t from = 0;
        bool pending = false; // a frame still being dealt with at the end
        for (const Expected &x : want) {
            const FrameEvent *f = nullptr;
            for (size_t k = from; k < got.size() && !f; ++k)
                if (!used[k] && (x.firmware ? is_fw(got[k]->fate) : got[k]->fate == x.fate) &&
                    got[k]->bytes == x.bytes) {
                    used[k] = true;
                    f = got[k];
                }
            while (from < got.size() && used[from])
                ++from;
            if (!f) {
                if (x.maybe || due(x.last) > end || (nf.slow_clock && stop)) {
                    pending = pending || x.firmware;
                    continue; // still being dealt with when the run ended
                }
                out.push_back({"no-fate", addr(i),
                               "the frame " + ringframe::to_hex(x.bytes) + " received " +
                                   seconds_text(x.last) + " (" +
                                   (x.firmware ? std::string("taken by the firmware")
                                               : std::string(vb::fate_name(x.fate))) +
                                   ") got no fate"});
                break;
            }
            // A frame ends bad-length or abandoned only where something disturbed its line (or
            // an injector sent it so); the nodes themselves send whole frames only.
            if (f->fate == vb::Fate::BadLength || f->fate == vb::Fate::Abandoned) {
                // A frame begun inside another was never sent as a frame; every byte of it from
                // its header on came from a node, undisturbed (a frame stalled during start-up
                // takes bytes for seconds).
                bool from_nodes = !x.mid_frame;
                for (size_t r = x.first_rx; r < l.rx.size() && r <= x.last_rx; ++r)
                    if (l.rx_source[r] < 0 || l.chars[static_cast<size_t>(l.rx_source[r])].injected)
                        from_nodes = false;
                // ... nor by a cut or noise that stopped the rest of it.
                if (overlaps(l.dirty, x.last, x.last + vb::from_ms(2100)))
                    from_nodes = false;
                if (from_nodes)
                    out.push_back({"bad-fate", addr(i),
                                   "the frame " + ringframe::to_hex(f->bytes) + " " +
                                       at(f->received) + " was " + vb::fate_name(f->fate) +
                                       ", on a line only the nodes sent on, undisturbed"});
            }
            if (f->fate == vb::Fate::Other)
                out.push_back({"other-fate", addr(i),
                               "while holding " + ringframe::to_hex(f->bytes) + " the node sent " +
                                   ringframe::to_hex(f->answer)});
        }
        if (!stop)
            for (size_t k = 0; k < got.size(); ++k)
                if (!used[k]) {
                    const FrameEvent *f = got[k];
                    out.push_back({"extra-fate", addr(i),
                                   std::string(vb::fate_name(f->fate)) + " " +
                                       ringframe::to_hex(f->bytes) + " " + at(f->received) +
                                       ", a frame that was not on the line"});
                    break;
                }

        // The counts are those of the fates.
        vb::RingCounts tally;
        for (const FrameEvent *f : got)
            tally.add(f->fate);
        for (size_t k = 0; k < vb::kFates; ++k) {
            const auto fate = static_cast<vb::Fate>(k);
            if (tally.of(fate) != nf.counts.of(fate)) {
                out.push_back({"counts", addr(i),
                               std::string(vb::fate_name(fate)) + ": counted " +
                                   std::to_string(nf.counts.of(fate)) + ", " +
                                   std::to_string(tally.of(fate)) + " in the trace"});
                break;
            }
        }

        // The last frame delivered is on the display, with the number delivered: the fields
        // of the status screen (a line feed in an earlier frame may have written over the
        // labels between them).
        const FrameEvent *last_delivered = nullptr;
        for (const FrameEvent *f : got)
            if (f->fate == vb::Fate::Delivered)
                last_delivered = f;
        if (nf.display && !nf.slow_clock && !pending && last_delivered &&
            last_delivered->time + vb::from_ms(300) < end) {
            const auto data = ringframe::frame_data(last_delivered->bytes);
            if (std::find(data.begin(), data.end(), uint8_t{0x0A}) == data.end()) {
                char top[32];
                std::snprintf(top, sizeof top, "%02X %02X %03u",
                              ringframe::frame_src(last_delivered->bytes),
                              ringframe::frame_len(last_delivered->bytes),
                              static_cast<unsigned>(nf.counts.delivered % 1000));
                std::string bottom;
                for (uint8_t b : data) {
                    if (b == 0)
                        break;
                    bottom += static_cast<char>(b);
                }
                bottom.resize(14, ' ');
                const std::string shown = nf.line0.substr(2, 2) + " " + nf.line0.substr(7, 2) +
                                          " " + nf.line0.substr(12, 3);
                if (shown != top || nf.line1.substr(2) != bottom)
                    out.push_back({"display", addr(i),
                                   "shows \"" + nf.line0 + "\" \"" + nf.line1 + "\" after " +
                                       "delivering " + ringframe::to_hex(last_delivered->bytes) +
                                       " " + at(last_delivered->time) +
                                       " (fields expected: " + top + " \"" + bottom + "\")"});
            }
        }

        // The live LED keeps its period: 500 ms each way, by the node's own oscillator.
        std::vector<Tick> changes;
        for (size_t k = 1; k < nf.live.size(); ++k)
            changes.push_back(nf.live[k].time);
        const double nominal = 0.5 / (1.0 + nf.osc_ppm * 1e-6);
        const Tick first_due = vb::from_seconds(nf.slow_clock ? 12.0 : 4.5);
        if (changes.empty()) {
            if (end > first_due)
                out.push_back({"live-led", addr(i), "the live LED never changed"});
        } else {
            const Tick period =
                changes.size() > 1 ? changes[1] - changes[0] : vb::from_seconds(nominal);
            if (!nf.slow_clock && std::abs(vb::to_seconds(period) - nominal) > 0.002)
                out.push_back({"live-led", addr(i),
                               "the live LED changes every " + seconds_text(period) +
                                   " (expected " + seconds_text(vb::from_seconds(nominal)) + ")"});
            for (size_t k = 1; k < changes.size(); ++k) {
                const Tick d = changes[k] - changes[k - 1];
                if (d > period + vb::from_ms(2) || d + vb::from_ms(2) < period) {
                    out.push_back({"live-led", addr(i),
                                   "the live LED changed after " + seconds_text(d) + " " +
                                       at(changes[k]) + " (every " + seconds_text(period) +
                                       " before)"});
                    break;
                }
            }
            if ((changes.size() > 1 || !nf.slow_clock) &&
                end > changes.back() + period + vb::from_ms(5))
                out.push_back({"live-led", addr(i), "the live LED stopped " + at(changes.back())});
        }

        if (nf.log_count > 0)
            out.push_back({"misuse", addr(i),
                           std::to_string(nf.log_count) +
                               " entries in the models' log, the first: " + nf.first_log});
        if (!nf.chip_fault.empty())
            out.push_back({"chip-fault", addr(i), nf.chip_fault});
    }
    return out;
}

RunRecord run_scenario(const Scenario &sc, const RunSpec &spec) {
    static std::atomic<uint64_t> serial{0};
    const std::vector<unsigned> addresses =
        sc.nodes ? *sc.nodes : std::vector<unsigned>{1, 2, 3, 4};
    vb::Ring::Options ro;
    ro.seed = sc.seed ? *sc.seed : 1;
    for (unsigned a : addresses)
        ro.nodes.push_back(node_spec(sc, a));
    ro.threads = spec.threads;
    ro.chips = spec.chips;
    vb::Ring ring(ro);

    RunRecord rec;
    rec.end = sc.end ? sc.end : vb::from_seconds(5);
    const std::string vcd_path = spec.scratch + "/run-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(serial++) + ".vcd";
    Observed o;
    {
        VcdWriter vcd(vcd_path);
        for (size_t i = 0; i < ring.size(); ++i)
            vcd.attach(ring.node(i), "node" + std::to_string(ring.node(i).address()));
        ring.on_byte = [&](const vb::Ring::ByteEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
            o.bytes.push_back(e);
        };
        ring.on_frame = [&](const vb::Ring::FrameEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
            o.frames.push_back(e);
        };
        ring.on_note = [&](const vb::Ring::NoteEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
        };
        ring.on_round = [&](vb::Tick t) { vcd.flush(t); };
        schedule_inputs(ring, sc);
        ring.run_until(rec.end);
        const bool written = vcd.finish(ring.now());
        if (!written)
            throw OutputError(vcd.file().error());
    }
    rec.vcd_digest = file_digest(vcd_path);
    std::remove(vcd_path.c_str());

    o.end = ring.now();
    std::ostringstream counts;
    rec.frames.resize(ring.size());
    for (const FrameEvent &f : o.frames)
        rec.frames[f.index].push_back(
            std::string(vb::fate_name(f.fate)) + " " + ringframe::to_hex(f.bytes) +
            (f.answer.empty() ? "" : " answer " + ringframe::to_hex(f.answer)));
    for (size_t i = 0; i < ring.size(); ++i) {
        vb::Node &node = ring.node(i);
        vb::Board &b = node.board();
        NodeFinal nf;
        nf.address = node.address();
        nf.display = node.has_display();
        const auto &opts = node.options();
        nf.slow_clock = !opts.crystal || opts.crystal_start > vb::from_ms(9);
        nf.osc_ppm = opts.osc_ppm;
        nf.line0 = node.line(0);
        nf.line1 = node.line(1);
        const auto &h = node.led_history(vb::Node::Led::Live);
        nf.live.assign(h.begin(), h.end());
        nf.counts = ring.counts(i);
        // Bytes that arrive before the firmware has opened its receiver (its clocks up, the
        // port set up) are the line's doing, not the firmware's: nothing is promised then.
        const Tick opens = nf.slow_clock ? vb::from_ms(1100) : vb::from_ms(30) + opts.crystal_start;
        for (const auto &e : b.log().entries()) {
            if (e.time < opens && e.message.rfind("byte arriving on RX while ", 0) == 0)
                continue;
            if (nf.log_count++ == 0)
                nf.first_log = seconds_text(e.time) + " " + e.source + ": " + e.message;
        }
        std::string leds;
        for (vb::Node::Led l : vb::Node::kLeds)
            leds += std::string(" ") + vb::Node::name(l) + (node.led(l) ? "=on" : "=off");
        if (const vb::Chip *c = node.chip()) {
            if (c->stuck_exception() != 0)
                nf.chip_fault = "stuck in its default handler (exception " +
                                std::to_string(c->stuck_exception()) + ")";
            else if (c->bus_faults() != 0)
                nf.chip_fault = std::to_string(c->bus_faults()) + " bus faults";
        }
        rec.screens.push_back("\"" + nf.line0 + "\" \"" + nf.line1 + "\"" + leds);
        counts << "node " << nf.address << " " << rec.screens.back() << " cursor "
               << node.cursor().row << "," << node.cursor().column << " frames";
        for (size_t k = 0; k < vb::kFates; ++k)
            counts << " " << nf.counts.of(static_cast<vb::Fate>(k));
        counts << " cycles " << b.cpu_cycles() << " main " << b.main_cycles() << " exceptions "
               << b.exceptions_taken() << " log " << nf.log_count << "\n";
        o.nodes.push_back(std::move(nf));
    }
    rec.counts = counts.str();
    rec.findings = check_invariants(sc, o, spec.beyond_tolerance);
    return rec;
}

namespace {

// The first line where two texts differ, 1-based, with both versions.
std::string first_difference(const std::vector<std::string> &a, const std::vector<std::string> &b,
                             const char *what, const char *name_a, const char *name_b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        ++k;
    std::string s = std::string(what) + " line " + std::to_string(k + 1) + ": " + name_a + " ";
    s += k < a.size() ? a[k] : "(ends)";
    s += std::string(", ") + name_b + " ";
    s += k < b.size() ? b[k] : "(ends)";
    return s;
}

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

} // namespace

std::optional<Finding> compare_threads(const RunRecord &a, const RunRecord &b) {
    if (a.trace != b.trace)
        return Finding{"threads-trace", 0,
                       first_difference(a.trace, b.trace, "trace", "1 thread:", "more:")};
    if (a.counts != b.counts)
        return Finding{"threads-counts", 0,
                       first_difference(split_lines(a.counts), split_lines(b.counts), "counts",
                                        "1 thread:", "more:")};
    if (a.vcd_digest != b.vcd_digest)
        return Finding{"threads-vcd", 0, "the VCD differs (the trace and counts agree)"};
    return std::nullopt;
}

std::optional<Finding> compare_faces(const RunRecord &a, const RunRecord &b,
                                     const std::vector<unsigned> &addresses) {
    for (size_t i = 0; i < addresses.size() && i < a.frames.size() && i < b.frames.size(); ++i)
        if (a.frames[i] != b.frames[i])
            return Finding{"faces-frames", addresses[i],
                           first_difference(a.frames[i], b.frames[i], "frame", "host:", "chip:")};
    for (size_t i = 0; i < addresses.size() && i < a.screens.size() && i < b.screens.size(); ++i)
        if (a.screens[i] != b.screens[i])
            return Finding{"faces-screen", addresses[i],
                           "host: " + a.screens[i] + ", chip: " + b.screens[i]};
    return std::nullopt;
}

} // namespace ringtool::explore
