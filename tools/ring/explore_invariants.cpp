// The ring's invariants over what one run saw: the lines (every clean byte arrives as sent), the
// frames' fates (each frame a receiver took gets exactly one, the right one), and what each node
// ends with (counts, display, live LED, the models' log, the chip's faults).
#include "explore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

namespace ringtool::explore {

namespace {

using vb::Tick;
using ByteEvent = vb::Ring::ByteEvent;
using FrameEvent = vb::Ring::FrameEvent;
using ringframe::Bytes;

std::string at(Tick t) {
    return "at " + seconds_text(t);
}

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

// A frame the receiver's bytes say a node must give a fate to.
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

bool is_firmware_fate(vb::Fate f) {
    return f != vb::Fate::Lost && f != vb::Fate::BadLength && f != vb::Fate::Abandoned;
}

// The check, step by step: the lines first (who sent what into each node, where it was
// disturbed, what each receiver took), when buttons were held, then each node's fates and what
// it ends with. Findings come in that order; each kind of check says the first thing it finds.
class InvariantCheck {
  public:
    InvariantCheck(const Scenario &sc, const Observed &o, bool beyond_tolerance)
        : sc_(sc), o_(o), n_(o.nodes.size()), end_(o.end), beyond_tolerance_(beyond_tolerance),
          lines_(n_), inject_bits_(n_), held_(n_) {
        for (size_t i = 0; i < n_; ++i)
            index_[addr(i)] = i;
    }

    std::vector<Finding> run() {
        if (n_ == 0)
            return out_;
        mark_disturbances();
        mark_unready();
        sort_bytes();
        for (size_t i = 0; i < n_; ++i)
            check_line(i);
        find_held_buttons();
        for (size_t i = 0; i < n_; ++i)
            check_node(i);
        return std::move(out_);
    }

  private:
    unsigned addr(size_t i) const { return o_.nodes[i].address; }
    void found(const char *kind, size_t i, std::string detail) {
        out_.push_back({kind, addr(i), std::move(detail)});
    }

    // --- the lines ---

    // The scenario's cuts and noise disturb a line; its injections give the bit time of the
    // bytes an injector sends.
    void mark_disturbances() {
        for (const Command &c : sc_.commands) {
            if (!index_.count(c.node) || !c.at)
                continue;
            const size_t i = index_[c.node];
            LineCheck &l = lines_[i];
            if (c.is("inject")) {
                const Tick bit = (vb::kTicksPerSecond + c.baud / 2) / c.baud;
                inject_bits_[i].push_back({*c.at, bit});
            } else if (c.is("cut")) {
                Tick mend = end_;
                for (const Command &m : sc_.commands)
                    if (m.is("mend") && m.node == c.node && m.at && *m.at >= *c.at)
                        mend = std::min(mend, *m.at);
                l.dirty.push_back({*c.at, mend + 2 * ch_});
            } else if (c.is("noise") && c.probability > 0) {
                Tick stop = end_;
                for (const Command &m : sc_.commands)
                    if (m.is("noise") && m.node == c.node && m.at && *m.at > *c.at &&
                        m.probability <= 0)
                        stop = std::min(stop, *m.at);
                l.dirty.push_back({*c.at > ch_ ? *c.at - ch_ : 0, stop + 2 * ch_});
            }
        }
        for (auto &v : inject_bits_)
            std::stable_sort(v.begin(), v.end());
    }

    // A receiver opens once its clocks are up; before that, and on a line whose two ends are
    // further apart than the receiver tolerates, nothing is promised.
    void mark_unready() {
        for (size_t i = 0; i < n_; ++i) {
            Tick ready = vb::from_ms(30);
            for (const Scenario::Setting *s : sc_.settings_of("crystal"))
                if (s->node == addr(i))
                    ready += static_cast<Tick>(s->value);
            if (o_.nodes[i].slow_clock)
                ready = vb::from_ms(1100);
            lines_[i].dirty.push_back({0, ready});
            const size_t prev = (i + n_ - 1) % n_;
            const double apart =
                std::abs(double(o_.nodes[prev].osc_ppm) - double(o_.nodes[i].osc_ppm)) * 1e-6;
            if (apart > 0.025)
                lines_[i].dirty.push_back({0, end_ + ch_});
        }
    }

    // Each byte onto the line it went: a node's to the next node's line (read as the frames it
    // sent: nodes send whole frames), an injector's to its node's, a received one to the
    // receiver's bytes.
    void sort_bytes() {
        std::vector<ringframe::FrameParser> sent(n_);
        for (const ByteEvent &e : o_.bytes) {
            if (e.dir == ByteEvent::Dir::Tx) {
                const size_t next = (e.index + 1) % n_;
                Char c{e.time, node_bit(o_.nodes[e.index].osc_ppm), e.byte, false};
                c.frame_start =
                    sent[e.index].push(e.byte) == ringframe::FrameParser::Event::Started;
                lines_[next].chars.push_back(c);
            } else if (e.dir == ByteEvent::Dir::Inject) {
                Tick bit = kBit9600;
                for (const auto &[t, b] : inject_bits_[e.index])
                    if (t <= e.time)
                        bit = b;
                Char c{e.time, bit, e.byte, true};
                const double off = std::abs(
                    double(kBit9600) / double(bit) / (1.0 + o_.nodes[e.index].osc_ppm * 1e-6) - 1);
                c.dirty = off > (beyond_tolerance_ ? 0.025 : 0.03);
                lines_[e.index].chars.push_back(c);
            } else {
                lines_[e.index].rx.push_back(&e);
            }
        }
    }

    void check_line(size_t i) {
        LineCheck &l = lines_[i];
        std::stable_sort(l.chars.begin(), l.chars.end(),
                         [](const Char &a, const Char &b) { return a.start < b.start; });
        mark_dirty_chars(l);
        match_received(i);
        for (const Char &c : l.chars)
            if (!c.dirty && !c.matched && c.start + 12 * c.bit < end_) {
                char b[64];
                std::snprintf(b, sizeof b, "%02X sent %s never arrived", c.byte,
                              c.injected ? "by the injector" : "by the node before");
                found("line", i, at(c.start) + ": " + b);
                break;
            }
    }

    // Two senders at once garble each other; a receiver knocked out of step finds its feet
    // again at the first pause on the line: characters sent back to back after a disturbance
    // are not promised either.
    void mark_dirty_chars(LineCheck &l) const {
        auto &cs = l.chars;
        for (size_t k = 0; k + 1 < cs.size(); ++k)
            for (size_t j = k + 1;
                 j < cs.size() && cs[j].start < cs[k].start + char_ticks(cs[k].bit); ++j)
                cs[k].dirty = cs[j].dirty = true;
        for (const Char &c : cs)
            if (c.dirty)
                l.dirty.push_back({c.start, c.start + char_ticks(c.bit)});
        for (Interval &d : l.dirty) {
            for (const Char &c : cs) {
                if (c.start + char_ticks(c.bit) <= d.a)
                    continue;
                if (c.start > d.b + ch_ / 2)
                    break;
                d.b = std::max(d.b, c.start + char_ticks(c.bit) + ch_ / 2);
            }
        }
        for (Char &c : cs)
            c.dirty = c.dirty || overlaps(l.dirty, c.start, c.start + char_ticks(c.bit));
    }

    // Each clean character arrives once, as sent; each byte the receiver took on a clean
    // stretch of line was sent.
    void match_received(size_t i) {
        LineCheck &l = lines_[i];
        auto &cs = l.chars;
        l.rx_source.assign(l.rx.size(), -1);
        size_t from = 0;
        for (size_t r = 0; r < l.rx.size(); ++r) {
            const ByteEvent &e = *l.rx[r];
            while (from < cs.size() && cs[from].start + 12 * cs[from].bit < e.time)
                ++from;
            int match = -1;
            for (size_t k = from; k < cs.size() && cs[k].start + 8 * cs[k].bit <= e.time; ++k)
                if (!cs[k].matched && e.time <= cs[k].start + 11 * cs[k].bit &&
                    e.time >= cs[k].start + 9 * cs[k].bit) {
                    match = static_cast<int>(k);
                    break;
                }
            const bool clean_here = !overlaps(l.dirty, e.time > ch_ ? e.time - ch_ : 0, e.time);
            if (match >= 0) {
                Char &c = cs[static_cast<size_t>(match)];
                c.matched = true;
                if (!c.dirty) {
                    if (c.byte != e.byte || e.noise || e.framing) {
                        char b[96];
                        std::snprintf(b, sizeof b, "sent %02X, received %02X%s%s", c.byte, e.byte,
                                      e.noise ? " with noise" : "",
                                      e.framing ? " with a framing error" : "");
                        found("line", i, at(e.time) + ": " + b + " on an undisturbed line");
                    } else {
                        l.rx_source[r] = match;
                    }
                }
            } else if (clean_here) {
                char b[64];
                std::snprintf(b, sizeof b, "received %02X that nobody sent", e.byte);
                found("line", i, at(e.time) + ": " + b);
            }
            if (e.overrun)
                found("overrun", i, at(e.time) + ": the firmware read a byte too late");
        }
    }

    // When each node's main loop waits for a button to be let go: a frame that came in waits
    // with it.
    void find_held_buttons() {
        std::vector<std::map<int, Tick>> down(n_);
        std::vector<std::tuple<Tick, size_t, int, bool>> presses; // time, node, button, down
        for (const Command &c : sc_.commands) {
            if (!index_.count(c.node) || !c.at)
                continue;
            const size_t i = index_[c.node];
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
                held_[i].push_back({down[i][b], t});
                down[i].erase(b);
            }
        }
        for (size_t i = 0; i < n_; ++i)
            for (const auto &[b, t] : down[i])
                held_[i].push_back({t, end_ + 1});
    }

    // --- each node ---

    // What one node's check works on: its fates, and what its receiver's bytes say they should
    // be.
    struct NodeCheck {
        size_t i;
        const LineCheck &l;
        const NodeFinal &nf;
        // When the 250 ms tick starts, at the latest: the status screen is up.
        Tick tick_start;
        // The firmware's give-ups, by the time of the frame's last byte.
        std::multimap<Tick, const FrameEvent *> gave_up{};
        std::vector<const FrameEvent *> got{}; // the node's fates, in time order
        std::vector<Expected> want{};
        bool stop = false;    // after this the firmware's view and the line's part ways
        bool pending = false; // a frame still being dealt with at the end

        // By when the firmware gives up a frame whose bytes stopped at `last`: eight ticks after
        // it, or after the tick starts, with the oscillator's error and a round of the ring's.
        Tick give_up_by(Tick last) const { return std::max(last, tick_start) + vb::from_ms(2030); }
    };

    void check_node(size_t i) {
        NodeCheck nc{i, lines_[i], o_.nodes[i], vb::from_ms(o_.nodes[i].display ? 3500 : 4500)};
        for (const FrameEvent &f : o_.frames)
            if (f.index == i) {
                nc.got.push_back(&f);
                if (f.fate == vb::Fate::Abandoned)
                    nc.gave_up.emplace(f.received, &f);
            }
        expect_fates(nc);
        check_give_up_times(nc);
        std::stable_sort(nc.want.begin(), nc.want.end(),
                         [](const Expected &x, const Expected &y) { return x.last < y.last; });
        match_fates(nc);
        check_counts(nc);
        check_display(nc);
        check_live_led(i);
        const NodeFinal &nf = nc.nf;
        if (nf.log_count > 0)
            found("misuse", i,
                  std::to_string(nf.log_count) +
                      " entries in the models' log, the first: " + nf.first_log);
        if (!nf.chip_fault.empty())
            found("chip-fault", i, nf.chip_fault);
    }

    // The receiver's bytes read as the ring reads them. A frame whose header the node took is
    // the firmware's: it ends in the fate the firmware gives it, or bad-length, or, when its
    // bytes stop, abandoned once the firmware's 250 ms tick has counted seven to eight quiet
    // ticks (the ring sees the receiver go idle; its fates say when). A frame whose header came
    // while the node was busy is lost: it ends at its length, at the first byte the node, free
    // again, takes (read afresh), or after a pause of the line.
    void expect_fates(NodeCheck &nc) {
        const LineCheck &l = nc.l;
        ringframe::FrameParser wire;
        bool lost = false;
        Tick last = 0;
        // Where the frame on the line began, and whether that was inside a frame a node sent
        // (the node, free again, took a byte 40 among the data of a frame lost, or a frame it had
        // stalled on took the header of the next one as data): such a frame may end in any fate.
        size_t first = 0;
        bool mid_frame = false;
        auto expect = [&](vb::Fate fate, bool firmware, Tick t, size_t last_rx) {
            nc.want.push_back({fate, firmware, wire.frame(), t, last_rx});
            nc.want.back().mid_frame = mid_frame;
            nc.want.back().first_rx = first;
        };
        for (size_t r = 0; r < l.rx.size() && !nc.stop; ++r) {
            const ByteEvent &e = *l.rx[r];
            if (wire.receiving() && lost && (!e.discarded || e.time - last > kLineGap)) {
                nc.want.push_back({vb::Fate::Lost, false, wire.frame(), last, r - 1});
                wire.reset();
            } else if (wire.receiving() && !lost) {
                const auto g = nc.gave_up.find(last);
                if (g != nc.gave_up.end() && g->second->time <= e.time) {
                    expect(vb::Fate::Abandoned, false, last, r - 1);
                    wire.reset();
                } else if (!nc.nf.slow_clock && e.time > nc.give_up_by(last)) {
                    found("give-up", nc.i,
                          "the frame " + ringframe::to_hex(wire.frame()) + ", its last byte " +
                              at(last) + ", was not given up by the next " + at(e.time));
                    nc.stop = true;
                    break;
                }
            }
            last = e.time;
            if (e.overrun)
                nc.stop = true;
            switch (wire.push(e.byte)) {
            case ringframe::FrameParser::Event::Started: {
                lost = e.discarded;
                first = r;
                const int from = l.rx_source[r];
                mid_frame = from >= 0 && !l.chars[static_cast<size_t>(from)].injected &&
                            !l.chars[static_cast<size_t>(from)].frame_start;
                break;
            }
            case ringframe::FrameParser::Event::Complete:
                expect(lost ? vb::Fate::Lost : vb::Fate::Delivered, !lost, e.time, r);
                break;
            case ringframe::FrameParser::Event::BadLength:
                expect(lost ? vb::Fate::Lost : vb::Fate::BadLength, false, e.time, r);
                break;
            default:
                break;
            }
        }
        if (!nc.stop && wire.receiving() && lost && end_ - last > kLineGap)
            nc.want.push_back({vb::Fate::Lost, false, wire.frame(), last, l.rx.size() - 1});
        if (!nc.stop && wire.receiving() && !lost) {
            expect(vb::Fate::Abandoned, false, last, l.rx.size() - 1);
            nc.want.back().maybe =
                !nc.gave_up.count(last) && (nc.nf.slow_clock || end_ <= nc.give_up_by(last));
        }
    }

    // The firmware gives a frame up seven to eight ticks after its last byte, and none before
    // its tick starts (three seconds of start-up delays at the soonest, on a fast oscillator).
    void check_give_up_times(const NodeCheck &nc) {
        if (nc.nf.slow_clock)
            return;
        for (const auto &[last, f] : nc.gave_up)
            if (f->time < std::max(last, vb::from_ms(2950)) + vb::from_ms(1720) ||
                f->time > nc.give_up_by(last)) {
                found("give-up", nc.i,
                      "the frame " + ringframe::to_hex(f->bytes) + ", its last byte " + at(last) +
                          ", was given up " + at(f->time) +
                          ": the firmware gives up 1.75 to 2 s after the last byte");
                break;
            }
    }

    // When a frame the firmware took has been dealt with, at the latest: once its start-up is
    // over and no button is held, in well under a second (half a second of it for a node
    // without its display). Without a display every access to it waits for the driver to give
    // up, nine times as long on a chip left on its internal oscillator: the tick starts about a
    // second later, and the status screen takes a second more to draw.
    Tick dealt_with_by(const NodeCheck &nc, Tick t) const {
        const NodeFinal &nf = nc.nf;
        const Tick settle =
            vb::from_ms(nf.slow_clock ? (nf.display ? 2500 : 12000) : (nf.display ? 1000 : 1500));
        const Tick startup =
            vb::from_ms(nf.slow_clock ? (nf.display ? 5000 : 15000) : (nf.display ? 3500 : 5500));
        t = std::max(t, startup);
        for (bool moved = true; moved;) {
            moved = false;
            for (const Interval &h : held_[nc.i])
                if (h.a <= t && t < h.b) {
                    t = h.b;
                    moved = true;
                }
        }
        return t >= end_ ? end_ + settle : t + settle;
    }

    // Each frame expected finds its fate among the node's, in order; no fate is left over.
    void match_fates(NodeCheck &nc) {
        std::vector<bool> used(nc.got.size(), false);
        size_t from = 0;
        for (const Expected &x : nc.want) {
            const FrameEvent *f = nullptr;
            for (size_t k = from; k < nc.got.size() && !f; ++k)
                if (!used[k] &&
                    (x.firmware ? is_firmware_fate(nc.got[k]->fate) : nc.got[k]->fate == x.fate) &&
                    nc.got[k]->bytes == x.bytes) {
                    used[k] = true;
                    f = nc.got[k];
                }
            while (from < nc.got.size() && used[from])
                ++from;
            if (!f) {
                if (x.maybe || dealt_with_by(nc, x.last) > end_ || (nc.nf.slow_clock && nc.stop)) {
                    nc.pending = nc.pending || x.firmware;
                    continue; // still being dealt with when the run ended
                }
                found("no-fate", nc.i,
                      "the frame " + ringframe::to_hex(x.bytes) + " received " +
                          seconds_text(x.last) + " (" +
                          (x.firmware ? std::string("taken by the firmware")
                                      : std::string(vb::fate_name(x.fate))) +
                          ") got no fate");
                break;
            }
            check_fate(nc, x, *f);
        }
        if (!nc.stop)
            for (size_t k = 0; k < nc.got.size(); ++k)
                if (!used[k]) {
                    const FrameEvent *f = nc.got[k];
                    found("extra-fate", nc.i,
                          std::string(vb::fate_name(f->fate)) + " " + ringframe::to_hex(f->bytes) +
                              " " + at(f->received) + ", a frame that was not on the line");
                    break;
                }
    }

    // A frame ends bad-length or abandoned only where something disturbed its line (or an
    // injector sent it so): the nodes themselves send whole frames only. No fate is `other`.
    void check_fate(const NodeCheck &nc, const Expected &x, const FrameEvent &f) {
        const LineCheck &l = nc.l;
        if (f.fate == vb::Fate::BadLength || f.fate == vb::Fate::Abandoned) {
            // A frame begun inside another was never sent as a frame; every byte of it from its
            // header on came from a node, undisturbed (a frame stalled during start-up takes
            // bytes for seconds).
            bool from_nodes = !x.mid_frame;
            for (size_t r = x.first_rx; r < l.rx.size() && r <= x.last_rx; ++r)
                if (l.rx_source[r] < 0 || l.chars[static_cast<size_t>(l.rx_source[r])].injected)
                    from_nodes = false;
            // ... nor by a cut or noise that stopped the rest of it.
            if (overlaps(l.dirty, x.last, x.last + vb::from_ms(2100)))
                from_nodes = false;
            if (from_nodes)
                found("bad-fate", nc.i,
                      "the frame " + ringframe::to_hex(f.bytes) + " " + at(f.received) + " was " +
                          vb::fate_name(f.fate) +
                          ", on a line only the nodes sent on, undisturbed");
        }
        if (f.fate == vb::Fate::Other)
            found("other-fate", nc.i,
                  "while holding " + ringframe::to_hex(f.bytes) + " the node sent " +
                      ringframe::to_hex(f.answer));
    }

    // The counts are those of the fates.
    void check_counts(const NodeCheck &nc) {
        vb::RingCounts tally;
        for (const FrameEvent *f : nc.got)
            tally.add(f->fate);
        for (size_t k = 0; k < vb::kFates; ++k) {
            const auto fate = static_cast<vb::Fate>(k);
            if (tally.of(fate) != nc.nf.counts.of(fate)) {
                found("counts", nc.i,
                      std::string(vb::fate_name(fate)) + ": counted " +
                          std::to_string(nc.nf.counts.of(fate)) + ", " +
                          std::to_string(tally.of(fate)) + " in the trace");
                break;
            }
        }
    }

    // The last frame delivered is on the display, with the number delivered: the fields of the
    // status screen (a line feed in an earlier frame may have written over the labels between
    // them).
    void check_display(const NodeCheck &nc) {
        const NodeFinal &nf = nc.nf;
        const FrameEvent *last = nullptr;
        for (const FrameEvent *f : nc.got)
            if (f->fate == vb::Fate::Delivered)
                last = f;
        if (!nf.display || nf.slow_clock || nc.pending || !last ||
            last->time + vb::from_ms(300) >= end_)
            return;
        const auto data = ringframe::frame_data(last->bytes);
        if (std::find(data.begin(), data.end(), uint8_t{0x0A}) != data.end())
            return;
        char top[32];
        std::snprintf(top, sizeof top, "%02X %02X %03u", ringframe::frame_src(last->bytes),
                      ringframe::frame_len(last->bytes),
                      static_cast<unsigned>(nf.counts.delivered % 1000));
        std::string bottom;
        for (uint8_t b : data) {
            if (b == 0)
                break;
            bottom += static_cast<char>(b);
        }
        bottom.resize(14, ' ');
        const std::string shown =
            nf.line0.substr(2, 2) + " " + nf.line0.substr(7, 2) + " " + nf.line0.substr(12, 3);
        if (shown != top || nf.line1.substr(2) != bottom)
            found("display", nc.i,
                  "shows \"" + nf.line0 + "\" \"" + nf.line1 + "\" after " + "delivering " +
                      ringframe::to_hex(last->bytes) + " " + at(last->time) +
                      " (fields expected: " + top + " \"" + bottom + "\")");
    }

    // The live LED keeps its period: 500 ms each way, by the node's own oscillator.
    void check_live_led(size_t i) {
        const NodeFinal &nf = o_.nodes[i];
        std::vector<Tick> changes;
        for (size_t k = 1; k < nf.live.size(); ++k)
            changes.push_back(nf.live[k].time);
        const double nominal = 0.5 / (1.0 + nf.osc_ppm * 1e-6);
        const Tick first_due = vb::from_seconds(nf.slow_clock ? 12.0 : 4.5);
        if (changes.empty()) {
            if (end_ > first_due)
                found("live-led", i, "the live LED never changed");
            return;
        }
        const Tick period =
            changes.size() > 1 ? changes[1] - changes[0] : vb::from_seconds(nominal);
        if (!nf.slow_clock && std::abs(vb::to_seconds(period) - nominal) > 0.002)
            found("live-led", i,
                  "the live LED changes every " + seconds_text(period) + " (expected " +
                      seconds_text(vb::from_seconds(nominal)) + ")");
        for (size_t k = 1; k < changes.size(); ++k) {
            const Tick d = changes[k] - changes[k - 1];
            if (d > period + vb::from_ms(2) || d + vb::from_ms(2) < period) {
                found("live-led", i,
                      "the live LED changed after " + seconds_text(d) + " " + at(changes[k]) +
                          " (every " + seconds_text(period) + " before)");
                break;
            }
        }
        if ((changes.size() > 1 || !nf.slow_clock) &&
            end_ > changes.back() + period + vb::from_ms(5))
            found("live-led", i, "the live LED stopped " + at(changes.back()));
    }

    const Scenario &sc_;
    const Observed &o_;
    const size_t n_;
    const Tick end_;
    const Tick ch_ = char_ticks(kBit9600);
    const bool beyond_tolerance_;
    std::map<unsigned, size_t> index_; // address -> ring index
    std::vector<LineCheck> lines_;
    // Injections by node, in time order: for each injected byte the bit time of its command.
    std::vector<std::vector<std::pair<Tick, Tick>>> inject_bits_;
    std::vector<std::vector<Interval>> held_; // buttons held down, by node
    std::vector<Finding> out_;
};

} // namespace

std::vector<Finding> check_invariants(const Scenario &sc, const Observed &o,
                                      bool beyond_tolerance) {
    return InvariantCheck(sc, o, beyond_tolerance).run();
}

} // namespace ringtool::explore
