// The scenario generator of `ring explore`: a seed in, an ordinary scenario file out.
//
// Its random numbers are its own (splitmix64 and plain arithmetic on it, no library
// distributions), so a seed gives the same scenario with any compiler and on any machine.
#include "explore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ringtool::explore {

namespace {

class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 to n-1
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    // [a, b)
    double uniform(double a, double b) {
        return a + (b - a) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }
    bool chance(double p) { return uniform(0, 1) < p; }
    template <class T> const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }
    // An index by weight.
    size_t weighted(std::initializer_list<unsigned> w) {
        unsigned total = 0;
        for (unsigned x : w)
            total += x;
        uint64_t r = below(total);
        size_t i = 0;
        for (unsigned x : w) {
            if (r < x)
                return i;
            r -= x;
            ++i;
        }
        return 0;
    }

  private:
    uint64_t s_;
};

// One character at 9600 baud (10 bits), in seconds.
constexpr double kChar = 10.0 / 9600;
// When the status screen comes up and the buttons start to count.
constexpr double kStartUp = 3.1;

std::string secs(double t) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", std::max(0.0, t));
    return b;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

const char *button_name(uint64_t k) {
    return k == 0 ? "BTN1" : k == 1 ? "BTN4" : "BTN7";
}

struct Line {
    double at;
    std::string text;
};

class Generator {
  public:
    Generator(uint64_t seed, const GenOptions &opt) : r_(seed), opt_(opt) {}

    Generated run(uint64_t seed) {
        Generated g;
        const auto &nodes = opt_.nodes;
        std::string head = "# ring explore, seed " + std::to_string(seed) + "\nnodes ";
        for (size_t i = 0; i < nodes.size(); ++i)
            head += (i ? "," : "") + std::to_string(nodes[i]);
        head += "\nseed " + std::to_string(1 + r_.below(1'000'000)) + "\n";

        // The run: mostly short, now and then up to the longest asked for.
        const double max = std::max(1.0, opt_.max_seconds);
        const size_t band = r_.weighted({50, 35, 15});
        double end = band == 0   ? r_.uniform(4, 10)
                     : band == 1 ? r_.uniform(10, 30)
                                 : r_.uniform(30, 60);
        end = std::min(end, max);
        end_ = std::round(end * 1000) / 1000;

        // Board settings, each node now and then.
        for (unsigned a : nodes) {
            const std::string n = std::to_string(a);
            if (r_.chance(0.08))
                head += "unplug " + n + " display\n";
            if (r_.chance(0.03)) {
                head += "nocrystal " + n + "\n";
            } else if (r_.chance(0.15)) {
                // Mostly within the clock set-up's wait; rarely slower than it.
                const double ms = r_.chance(0.9) ? r_.uniform(0, 8) : r_.uniform(12, 1000);
                char b[32];
                std::snprintf(b, sizeof b, "%.3fms", ms);
                head += "crystal " + n + " " + b + "\n";
            }
            if (r_.chance(0.3)) {
                const double limit = opt_.beyond_tolerance ? 5.0 : 1.0;
                const double pc = r_.uniform(-limit, limit);
                ppm_[a] = static_cast<int>(std::lround(pc * 10000));
                char b[32];
                std::snprintf(b, sizeof b, "%+dppm", ppm_[a]);
                head += "clock " + n + " " + b + "\n";
            }
            if (r_.chance(0.15))
                head += "display " + n + " " + std::to_string(190 + r_.below(161)) + "kHz\n";
        }
        for (unsigned a : opt_.chip_may)
            if (r_.chance(0.5))
                g.chips.push_back(a);
        if (!opt_.chip_may.empty() && g.chips.empty())
            g.chips.push_back(r_.pick(opt_.chip_may));
        if (!g.chips.empty()) {
            std::string list;
            for (unsigned a : g.chips)
                list += (list.empty() ? "" : ",") + std::to_string(a);
            head += "# compared with chip nodes " + list + ": ring sim --scenario FILE --chip " +
                    list + "\n";
        }

        anchors_ = {kStartUp - 0.05, kStartUp, kStartUp + 0.05};
        const unsigned events =
            1 + static_cast<unsigned>(r_.below(3 + static_cast<uint64_t>(end_)));
        for (unsigned k = 0; k < events; ++k)
            event();

        std::stable_sort(lines_.begin(), lines_.end(),
                         [](const Line &x, const Line &y) { return x.at < y.at; });
        g.text = head;
        for (const Line &l : lines_)
            g.text += l.text + "\n";
        g.text += "run " + secs(end_) + "\n";
        return g;
    }

  private:
    // When the next input happens: half the time at a moment that matters (a frame starting or
    // ending, the end of start-up), give or take a little; otherwise anywhere in the run.
    double when(double room) {
        double t;
        if (!anchors_.empty() && r_.chance(0.5)) {
            t = r_.pick(anchors_);
            const size_t how = r_.weighted({3, 3, 2, 2});
            if (how == 1)
                t += r_.uniform(-0.002, 0.002);
            else if (how == 2)
                t += static_cast<double>(r_.below(12)) * kChar;
            else if (how == 3)
                t += r_.uniform(-0.2, 0.2);
        } else if (r_.chance(0.1)) {
            t = r_.uniform(0, kStartUp + 0.2); // during start-up
        } else {
            t = r_.uniform(0, end_);
        }
        return std::clamp(t, 0.0, std::max(0.0, end_ - room - 0.01));
    }

    void add(double at, std::string text) { lines_.push_back({at, std::move(text)}); }

    // A frame leaving `node` at `at` is on the line for about its length, and is passed on
    // round the ring a little later at each node: those are the instants worth aiming at.
    void frame_anchors(double at, size_t bytes) {
        const double len = static_cast<double>(bytes) * kChar;
        for (size_t hop = 0; hop <= opt_.nodes.size() && anchors_.size() < 400; ++hop) {
            const double start = at + static_cast<double>(hop) * (len + 0.003);
            anchors_.push_back(start);
            anchors_.push_back(start + len);
        }
    }

    unsigned node() { return r_.pick(opt_.nodes); }

    // A frame address: mostly a node of the ring, sometimes 0 or one that is not in it.
    unsigned address() {
        const size_t k = r_.weighted({6, 1, 2});
        if (k == 0)
            return r_.pick(opt_.nodes);
        if (k == 1)
            return 0;
        return static_cast<unsigned>(r_.below(16));
    }

    std::vector<uint8_t> data(size_t len) {
        std::vector<uint8_t> d(len);
        const size_t style = r_.weighted({6, 2, 1});
        for (auto &b : d)
            b = style == 0   ? static_cast<uint8_t>('A' + r_.below(26))
                : style == 1 ? static_cast<uint8_t>(r_.below(256))
                             : static_cast<uint8_t>(r_.pick(
                                   std::vector<unsigned>{0x00, 0x0A, 0x06, 0x40, 0x20, 0x7F}));
        if (!d.empty() && r_.chance(0.1))
            d[0] = 0x06; // taken for an acknowledge
        return d;
    }

    // An injected baud rate: within the receiver's tolerance, given the receiver's own
    // oscillator error, unless wild offsets were asked for.
    std::string baud(unsigned n) {
        if (!r_.chance(0.2))
            return "";
        const double own = ppm_.count(n) ? ppm_[n] / 10000.0 : 0;
        const double room = opt_.beyond_tolerance ? 7.0 : std::max(0.0, 2.0 - std::abs(own));
        const double pc = own + r_.uniform(-room, room);
        return "baud " + std::to_string(std::lround(9600 * (1 + pc / 100))) + " ";
    }

    void event() {
        switch (r_.weighted({30, 8, 20, 12, 6, 6})) {
        case 0: { // a click, mostly the usual 100 ms
            const unsigned n = node();
            const double hold = r_.chance(0.6) ? 0.1 : r_.uniform(0.001, 2.0);
            const double at = when(hold);
            std::string line =
                "at " + secs(at) + " click " + std::to_string(n) + " " + button_name(r_.below(3));
            if (hold != 0.1)
                line += " " + secs(hold);
            add(at, line);
            frame_anchors(at + hold, 11);
            break;
        }
        case 1: { // a press and a release apart, of one button or of two
            const unsigned n = node();
            const uint64_t b = r_.below(3);
            const double at = when(0.05);
            const double up = std::min(end_ - 0.01, at + r_.uniform(0, 3));
            add(at, "at " + secs(at) + " press " + std::to_string(n) + " " + button_name(b));
            add(up, "at " + secs(up) + " release " + std::to_string(n) + " " +
                        button_name(r_.chance(0.8) ? b : r_.below(3)));
            frame_anchors(up, 11);
            break;
        }
        case 2: { // a whole frame from an extra sender
            const unsigned n = node();
            const size_t len = 1 + r_.below(14);
            const double at = when(0.02);
            const std::string b = baud(n);
            add(at, "at " + secs(at) + " inject " + std::to_string(n) + " " + b + "frame " +
                        std::to_string(address()) + ">" + std::to_string(address()) + " hex " +
                        hex(data(len)));
            frame_anchors(at, 3 + len);
            break;
        }
        case 3: { // bytes that are not a whole frame
            const unsigned n = node();
            const double at = when(0.02);
            std::vector<uint8_t> bytes{0x40, static_cast<uint8_t>(address() << 4 | address())};
            switch (r_.weighted({3, 3, 2})) {
            case 0: // a length byte the receiver refuses: 0 or above 14
                bytes.push_back(r_.chance(0.3) ? 0 : static_cast<uint8_t>(15 + r_.below(241)));
                if (r_.chance(0.5))
                    for (auto b : data(1 + r_.below(4)))
                        bytes.push_back(b);
                break;
            case 1: { // cut short
                const size_t len = 2 + r_.below(13);
                bytes.push_back(static_cast<uint8_t>(len));
                for (auto b : data(r_.below(len)))
                    bytes.push_back(b);
                break;
            }
            default: // anything
                bytes.clear();
                for (size_t k = 1 + r_.below(8); k > 0; --k)
                    bytes.push_back(static_cast<uint8_t>(r_.below(256)));
                break;
            }
            add(at, "at " + secs(at) + " inject " + std::to_string(n) + " " + baud(n) + hex(bytes));
            frame_anchors(at, bytes.size());
            break;
        }
        case 4: { // a burst of noise
            const unsigned n = node();
            const double d = r_.uniform(0.0005, 0.3);
            const double at = when(d);
            char p[32];
            std::snprintf(p, sizeof p, "%.4f", r_.uniform(0.0005, 0.05));
            add(at, "at " + secs(at) + " noise " + std::to_string(n) + " " + p);
            add(at + d, "at " + secs(at + d) + " noise " + std::to_string(n) + " 0");
            break;
        }
        default: { // a cut and its mend
            const unsigned n = node();
            const double d = r_.uniform(0.0005, 3);
            const double at = when(std::min(d, end_ / 2));
            const double mend = std::min(at + d, end_ - 0.005);
            add(at, "at " + secs(at) + " cut " + std::to_string(n));
            add(mend, "at " + secs(mend) + " mend " + std::to_string(n));
            break;
        }
        }
    }

    Rng r_;
    const GenOptions &opt_;
    double end_ = 5;
    std::map<unsigned, int> ppm_;
    std::vector<double> anchors_;
    std::vector<Line> lines_;
};

} // namespace

Generated generate(uint64_t seed, const GenOptions &opt) {
    return Generator(seed, opt).run(seed);
}

} // namespace ringtool::explore
