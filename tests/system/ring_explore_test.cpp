// `ring explore`: the generator's scenarios, the invariants on small hand-made runs, the
// comparisons of runs that must agree, and the shrinker on a failure whose cause is known.
#include "explore.h"
#include "scenario.h"

#include "ringframe/frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ex = ringtool::explore;
using vb::Ring;
using vb::Tick;

ringtool::Scenario parse_ok(const std::string &text) {
    std::vector<ringtool::ScenarioError> errors;
    ringtool::Scenario s = ringtool::parse_scenario(text, "explore.scn", errors);
    if (errors.empty())
        ringtool::check_nodes(s, s.nodes ? *s.nodes : std::vector<unsigned>{1, 2, 3, 4}, errors);
    for (const auto &e : errors)
        ADD_FAILURE() << "line " << e.line << ": " << e.message << "\n" << text;
    return s;
}

// --- the generator ------------------------------------------------------------------------------

TEST(ExploreGenerator, SameSeedSameScenarioAndOptionsMatter) {
    ex::GenOptions opt;
    EXPECT_EQ(ex::generate(42, opt).text, ex::generate(42, opt).text);
    EXPECT_NE(ex::generate(42, opt).text, ex::generate(43, opt).text);
    ex::GenOptions three = opt;
    three.nodes = {3, 1, 4};
    EXPECT_NE(ex::generate(42, opt).text, ex::generate(42, three).text);
    // The chip nodes a seed picks come from the allowed ones, at least one of them.
    ex::GenOptions chips = opt;
    chips.chip_may = {2, 4};
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        const auto g = ex::generate(seed, chips);
        ASSERT_FALSE(g.chips.empty());
        for (unsigned a : g.chips)
            EXPECT_TRUE(a == 2 || a == 4);
    }
}

// Every scenario it writes is one the parser takes, ends within the longest run asked for, and
// over a few hundred seeds every kind of input and setting turns up.
TEST(ExploreGenerator, ScenariosParseAndCoverEveryInput) {
    struct Case {
        std::vector<unsigned> nodes;
        double max_seconds;
        bool beyond;
    } cases[] = {{{1, 2, 3, 4}, 60, false}, {{3, 1, 4}, 5, false}, {{7, 2}, 20, true}};
    for (const Case &c : cases) {
        ex::GenOptions opt;
        opt.nodes = c.nodes;
        opt.max_seconds = c.max_seconds;
        opt.beyond_tolerance = c.beyond;
        std::set<std::string> words;
        for (uint64_t seed = 1; seed <= 300; ++seed) {
            const std::string text = ex::generate(seed, opt).text;
            const ringtool::Scenario s = parse_ok(text);
            ASSERT_TRUE(s.nodes);
            EXPECT_EQ(*s.nodes, c.nodes);
            EXPECT_LE(s.end, vb::from_seconds(c.max_seconds)) << text;
            EXPECT_GT(s.end, 0u);
            for (const ringtool::Command &cmd : s.commands)
                if (cmd.is("inject") && cmd.baud != 9600)
                    words.insert("baud");
            for (size_t at = 0; at < text.size();) {
                const size_t eol = text.find('\n', at);
                const std::string line = text.substr(at, eol - at);
                at = eol + 1;
                const size_t skip = line.rfind("at ", 0) == 0 ? line.find(' ', 3) + 1 : 0;
                words.insert(line.substr(skip, line.find(' ', skip) - skip));
            }
        }
        for (const char *w :
             {"press", "release", "click", "inject", "noise", "cut", "mend", "unplug", "nocrystal",
              "crystal", "clock", "display", "baud", "run", "seed"})
            EXPECT_TRUE(words.count(w)) << w << " never generated";
    }
}

// --- the invariants on hand-made runs -----------------------------------------------------------

constexpr Tick kBit = vb::kTicksPerSecond / 9600;

// A two-node ring 1 -> 2 that has run 10 s with its live LEDs blinking as they should.
struct Fixture {
    ringtool::Scenario sc = parse_ok("nodes 1,2\nrun 10\n");
    ex::Observed o;
    Fixture() {
        o.end = vb::from_seconds(10);
        for (unsigned a : {1u, 2u}) {
            ex::NodeFinal n;
            n.address = a;
            n.line0 = "T>   Q>   C>    ";
            n.line1 = "->              ";
            n.live.push_back({0, false});
            for (Tick t = vb::from_ms(3200); t < o.end; t += vb::from_ms(500))
                n.live.push_back({t, n.live.size() % 2 == 1});
            o.nodes.push_back(n);
        }
    }
    // Node `from` (ring index) sends `bytes` from `t` on; its next node takes them.
    Tick send(size_t from, Tick t, const ringframe::Bytes &bytes, bool arrive = true) {
        for (uint8_t b : bytes) {
            o.bytes.push_back({t, from, Ring::ByteEvent::Dir::Tx, b});
            if (arrive)
                o.bytes.push_back({t + 19 * kBit / 2, (from + 1) % 2, Ring::ByteEvent::Dir::Rx, b});
            t += 10 * kBit;
        }
        std::stable_sort(o.bytes.begin(), o.bytes.end(),
                         [](const auto &a, const auto &b) { return a.time < b.time; });
        return t;
    }
    void fate(size_t node, Tick t, const ringframe::Bytes &bytes, vb::Fate f,
              ringframe::Bytes answer = {}) {
        o.frames.push_back({t + vb::from_ms(1), t, node, bytes, f, answer});
        o.nodes[node].counts.add(f);
    }
    // Node 0 sends a frame cut short after its length byte and one data byte, from `t` on, and
    // node 1 gives it up `after` its last byte.
    void stall(Tick t, Tick after) {
        const ringframe::Bytes cut = {0x40, 0x13, 0x05, 'A'};
        // The line is cut after them (a node sends whole frames only).
        char text[80];
        std::snprintf(text, sizeof text, "nodes 1,2\nat %.6f cut 2\nat %.6f mend 2\nrun 10\n",
                      vb::to_seconds(t + vb::from_ms(5)), vb::to_seconds(t + vb::from_ms(500)));
        sc = parse_ok(text);
        send(0, t, cut);
        const Tick last = t + 3 * 10 * kBit + 19 * kBit / 2;
        o.frames.push_back({last + after, last, 1, cut, vb::Fate::Abandoned, {}});
        o.nodes[1].counts.add(vb::Fate::Abandoned);
    }
    std::vector<ex::Finding> check() { return ex::check_invariants(sc, o, false); }
};

std::string kinds(const std::vector<ex::Finding> &fs) {
    std::string s;
    for (const auto &f : fs)
        s += (s.empty() ? "" : " | ") + f.line();
    return s;
}

TEST(ExploreInvariants, AFrameForwardedOnAQuietRingIsClean) {
    Fixture f;
    const auto frame = ringframe::make_frame(1, 3, "HI");
    const Tick done = f.send(0, vb::from_seconds(4), frame);
    f.fate(1, done, frame, vb::Fate::Forwarded, frame);
    EXPECT_EQ(kinds(f.check()), "");
}

TEST(ExploreInvariants, EachBrokenRuleIsNamed) {
    const auto frame = ringframe::make_frame(1, 3, "HI");
    struct Case {
        const char *name;
        std::function<void(Fixture &)> make;
        std::string kind;
    } cases[] = {
        {"a frame taken off the line and never dealt with",
         [&](Fixture &f) { f.send(0, vb::from_seconds(4), frame); }, "no-fate"},
        {"a fate for a frame that was not on the line",
         [&](Fixture &f) {
             const Tick done = f.send(0, vb::from_seconds(4), frame);
             f.fate(1, done, frame, vb::Fate::Forwarded, frame);
             f.fate(1, done + vb::from_ms(50), ringframe::make_frame(2, 3, "X"), vb::Fate::Dropped);
         },
         "extra-fate"},
        {"the firmware's frame is not the one on the line",
         [&](Fixture &f) {
             const Tick done = f.send(0, vb::from_seconds(4), frame);
             f.fate(1, done, ringframe::make_frame(1, 3, "HJ"), vb::Fate::Forwarded);
         },
         "no-fate"},
        {"a byte changed on an undisturbed line",
         [&](Fixture &f) {
             const Tick done = f.send(0, vb::from_seconds(4), frame);
             for (auto &b : f.o.bytes)
                 if (b.dir == Ring::ByteEvent::Dir::Rx && b.byte == 'I')
                     b.byte = 'J';
             f.fate(1, done, frame, vb::Fate::Forwarded, frame);
         },
         "line"},
        {"a byte that never arrived",
         [&](Fixture &f) { f.send(0, vb::from_seconds(4), {0x40}, false); }, "line"},
        {"bad-length from a node's own bytes",
         [&](Fixture &f) {
             const Tick done = f.send(0, vb::from_seconds(4), {0x40, 0x13, 0x00});
             f.fate(1, done, {0x40, 0x13, 0x00}, vb::Fate::BadLength);
         },
         "bad-fate"},
        {"a count that is not the trace's",
         [&](Fixture &f) {
             const Tick done = f.send(0, vb::from_seconds(4), frame);
             f.fate(1, done, frame, vb::Fate::Forwarded, frame);
             f.o.nodes[1].counts.add(vb::Fate::Forwarded);
         },
         "counts"},
        {"the display without the frame delivered",
         [&](Fixture &f) {
             const auto to2 = ringframe::make_frame(1, 2, "HI");
             const Tick done = f.send(0, vb::from_seconds(4), to2);
             f.fate(1, done, to2, vb::Fate::Delivered, ringframe::make_ack(2, 1));
         },
         "display"},
        {"a live LED that misses a beat",
         [&](Fixture &f) { f.o.nodes[0].live.erase(f.o.nodes[0].live.begin() + 5); }, "live-led"},
        {"a live LED at the wrong pace",
         [&](Fixture &f) {
             for (auto &c : f.o.nodes[1].live)
                 c.time = c.time * 101 / 100;
         },
         "live-led"},
        {"misuse logged by a model",
         [&](Fixture &f) {
             f.o.nodes[0].log_count = 1;
             f.o.nodes[0].first_log = "display busy";
         },
         "misuse"},
        {"a chip node that faulted",
         [&](Fixture &f) { f.o.nodes[1].chip_fault = "stuck in its default handler"; },
         "chip-fault"},
        // The firmware's 250 ms tick gives a stalled frame up seven to eight ticks after its
        // last byte: a give-up at another time is not the firmware's.
        {"a frame given up later than the firmware gives it up",
         [&](Fixture &f) { f.stall(vb::from_seconds(4), vb::from_ms(2100)); }, "give-up"},
        {"a frame given up before the firmware's tick could",
         [&](Fixture &f) { f.stall(vb::from_seconds(4), vb::from_ms(1000)); }, "give-up"},
        {"a frame given up before the tick had started",
         [&](Fixture &f) { f.stall(vb::from_ms(500), vb::from_ms(1900)); }, "give-up"},
        {"a stalled frame still read on when more bytes come 3 s later",
         [&](Fixture &f) {
             f.send(0, vb::from_seconds(4), {0x40, 0x13, 0x05, 'A'});
             f.send(0, vb::from_seconds(7), {'B', 'C', 'D', 'E'});
         },
         "give-up"},
        // A lost frame ends at the first byte the node, free again, takes.
        {"a lost frame read on over the bytes the node took",
         [&](Fixture &f) {
             const auto b = ringframe::make_frame(1, 3, "BB");
             const Tick done = f.send(0, vb::from_seconds(4), b);
             for (auto &e : f.o.bytes)
                 if (e.dir == Ring::ByteEvent::Dir::Rx && e.time < vb::from_seconds(4) + 30 * kBit)
                     e.discarded = true;
             f.fate(1, done, b, vb::Fate::Lost);
         },
         "no-fate"},
    };
    for (const Case &c : cases) {
        Fixture f;
        c.make(f);
        const auto found = f.check();
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(found.front().kind, c.kind) << c.name << ": " << kinds(found);
    }
}

// The design's own losses are not failures: a frame that comes while the node holds another,
// and one cut short by a cut line, given up with the fate that says so.
TEST(ExploreInvariants, TheDesignsLossesAreNotFailures) {
    {
        Fixture f;
        const auto a = ringframe::make_frame(1, 3, "A");
        const auto b = ringframe::make_frame(1, 3, "B");
        const Tick done = f.send(0, vb::from_seconds(4), a);
        f.send(0, done, b);
        for (auto &e : f.o.bytes)
            if (e.dir == Ring::ByteEvent::Dir::Rx && e.time > done)
                e.discarded = true;
        f.fate(1, done, a, vb::Fate::Forwarded, a);
        f.fate(1, done + 4 * 10 * kBit, b, vb::Fate::Lost);
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        // The node is free again at the second frame's fourth byte: the lost frame ends there,
        // and the rest of it is read afresh (only a header would start a frame).
        Fixture f;
        const auto b = ringframe::make_frame(1, 3, "BB");
        const Tick done = f.send(0, vb::from_seconds(4), b);
        for (auto &e : f.o.bytes)
            if (e.dir == Ring::ByteEvent::Dir::Rx && e.time < vb::from_seconds(4) + 30 * kBit)
                e.discarded = true;
        f.fate(1, done, {0x40, 0x13, 0x02}, vb::Fate::Lost);
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        // Inside a frame lost at its length byte, the node, free again, takes a header with a
        // bad length: a frame that no node sent as one ends bad-length.
        Fixture f;
        const ringframe::Bytes data = {'X', 0x40, 0x13, 0x00, 'X'};
        const auto b = ringframe::make_frame(1, 3, data);
        f.send(0, vb::from_seconds(4), b);
        for (auto &e : f.o.bytes)
            if (e.dir == Ring::ByteEvent::Dir::Rx && e.time < vb::from_seconds(4) + 30 * kBit)
                e.discarded = true;
        const Tick dropped = vb::from_seconds(4) + 6 * 10 * kBit + 19 * kBit / 2;
        f.fate(1, dropped - 3 * 10 * kBit, {0x40, 0x13, 0x05}, vb::Fate::Lost);
        f.fate(1, dropped, {0x40, 0x13, 0x00}, vb::Fate::BadLength);
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        // A node without its display takes a frame during start-up and deals with it once the
        // status screen is up, every access to the display waiting for the driver to give up:
        // it is not done with it 6.1 s from the start (about 6.25 s).
        Fixture f;
        f.o.nodes[1].display = false;
        f.send(0, vb::from_ms(3), ringframe::make_frame(1, 2, "HXIEBBGPYS"));
        f.o.end = vb::from_ms(6100);
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        // An injector's frame cut short during start-up takes in the next frame a node sends,
        // 3 s later, until the tick gives it up: its header was no node's.
        Fixture f;
        f.sc = parse_ok("nodes 1,2\nat 0.003 inject 2 40 23 09 51\nrun 10\n");
        Tick t = vb::from_ms(3);
        ringframe::Bytes got;
        const ringframe::Bytes cut = {0x40, 0x23, 0x09, 0x51};
        for (uint8_t b : cut) {
            f.o.bytes.push_back({t, 1, Ring::ByteEvent::Dir::Inject, b});
            f.o.bytes.push_back({t + 19 * kBit / 2, 1, Ring::ByteEvent::Dir::Rx, b});
            got.push_back(b);
            t += 10 * kBit;
        }
        const auto ack = ringframe::make_ack(1, 2);
        const Tick done = f.send(0, vb::from_ms(3050), ack);
        got.insert(got.end(), ack.begin(), ack.end());
        const Tick last = done - 10 * kBit + 19 * kBit / 2;
        f.o.frames.push_back({vb::from_ms(4900), last, 1, got, vb::Fate::Abandoned, {}});
        f.o.nodes[1].counts.add(vb::Fate::Abandoned);
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        // A frame cut short during start-up is given up only once the tick runs.
        Fixture f;
        f.stall(vb::from_ms(500), vb::from_ms(3100 + 1900 - 500));
        EXPECT_EQ(kinds(f.check()), "");
    }
    {
        Fixture f;
        f.sc = parse_ok("nodes 1,2\nat 4.002 cut 2\nat 4.5 mend 2\nrun 10\n");
        const auto a = ringframe::make_frame(1, 3, "LONGER");
        f.send(0, vb::from_seconds(4), a, false);
        // The first two bytes got through before the cut.
        for (const auto &e : std::vector<Ring::ByteEvent>(f.o.bytes))
            if (e.time < vb::from_seconds(4) + 2 * 10 * kBit)
                f.o.bytes.push_back({e.time + 19 * kBit / 2, 1, Ring::ByteEvent::Dir::Rx, e.byte});
        std::stable_sort(f.o.bytes.begin(), f.o.bytes.end(),
                         [](const auto &x, const auto &y) { return x.time < y.time; });
        const Tick last = vb::from_seconds(4) + 10 * kBit + 19 * kBit / 2;
        f.o.frames.push_back(
            {last + vb::from_ms(1900), last, 1, {0x40, 0x13}, vb::Fate::Abandoned, {}});
        f.o.nodes[1].counts.add(vb::Fate::Abandoned);
        EXPECT_EQ(kinds(f.check()), "");
    }
}

std::string kind_of(const std::optional<ex::Finding> &f) {
    return f ? f->kind : "(none)";
}

// --- comparisons --------------------------------------------------------------------------------

TEST(ExploreCompare, ThreadsAndFacesSayWhereTheyDiffer) {
    ex::RunRecord a;
    a.trace = {"one", "two", "three"};
    a.counts = "node 1 x\nnode 2 y\n";
    a.vcd_digest = 7;
    a.frames = {{"forwarded 40 13 01 41"}, {"delivered 40 13 01 41"}};
    a.screens = {"\"A\" \"B\"", "\"C\" \"D\""};
    EXPECT_FALSE(ex::compare_threads(a, a));
    EXPECT_FALSE(ex::compare_faces(a, a, {1, 2}));

    ex::RunRecord b = a;
    b.trace[1] = "TWO";
    auto f = ex::compare_threads(a, b);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "threads-trace");
    EXPECT_NE(f->detail.find("line 2"), std::string::npos) << f->detail;
    b = a;
    b.trace.pop_back();
    EXPECT_EQ(kind_of(ex::compare_threads(a, b)), "threads-trace");
    b = a;
    b.counts = "node 1 x\nnode 2 z\n";
    EXPECT_EQ(kind_of(ex::compare_threads(a, b)), "threads-counts");
    b = a;
    b.vcd_digest = 8;
    EXPECT_EQ(kind_of(ex::compare_threads(a, b)), "threads-vcd");

    b = a;
    b.frames[1][0] = "lost 40 13 01 41";
    f = ex::compare_faces(a, b, {1, 2});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "faces-frames");
    EXPECT_EQ(f->node, 2u);
    b = a;
    b.screens[0] = "\"A\" \"b\"";
    f = ex::compare_faces(a, b, {1, 2});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "faces-screen");
    EXPECT_EQ(f->node, 1u);
}

// --- shrinking ----------------------------------------------------------------------------------

// A failure that needs two lines of a generated scenario (an injection into node 2 and a later
// click of node 3) comes out as those two lines with the ring and a shorter run.
TEST(ExploreShrink, KeepsWhatTheFailureNeeds) {
    const ex::Finding failure{"no-fate", 3, "planted"};
    unsigned calls = 0;
    auto fails = [&](const std::string &text) -> std::optional<ex::Finding> {
        ++calls;
        std::vector<ringtool::ScenarioError> errors;
        const auto s = ringtool::parse_scenario(text, "x", errors);
        if (!errors.empty())
            return std::nullopt;
        std::optional<Tick> inject;
        for (const auto &c : s.commands)
            if (c.is("inject") && c.node == 2)
                inject = inject ? std::min(*inject, *c.at) : *c.at;
        for (const auto &c : s.commands)
            if (inject && c.is("click") && c.node == 3 && *c.at > *inject)
                return failure;
        return ex::Finding{"other", 0, "not this"};
    };
    ex::GenOptions opt;
    opt.max_seconds = 60;
    unsigned tried = 0;
    for (uint64_t seed = 1; seed <= 400 && tried < 5; ++seed) {
        const std::string text = ex::generate(seed, opt).text;
        if (!fails(text) || !fails(text)->same_way(failure))
            continue;
        ++tried;
        calls = 0;
        const std::string small = ex::shrink(text, failure, fails, 400);
        EXPECT_LE(calls, 400u);
        ASSERT_TRUE(fails(small) && fails(small)->same_way(failure)) << small;
        const auto s = parse_ok(small);
        EXPECT_EQ(s.commands.size(), 2u) << small; // the injection and the click (and the run)
        EXPECT_LT(s.end, parse_ok(text).end) << small;
    }
    EXPECT_EQ(tried, 5u);
}

// A failure that no smaller scenario shows: the shrinker tries as often as allowed and gives
// back what it was given, without its comments.
TEST(ExploreShrink, StopsAtItsBudget) {
    const ex::Finding failure{"line", 1, "only the whole"};
    unsigned calls = 0;
    const std::string text = ex::generate(3, {}).text;
    const std::string small = ex::shrink(
        text, failure,
        [&](const std::string &) -> std::optional<ex::Finding> {
            ++calls;
            return std::nullopt;
        },
        25);
    EXPECT_EQ(calls, 25u);
    EXPECT_EQ(parse_ok(small).commands.size(), parse_ok(text).commands.size());
}

// --- whole runs ---------------------------------------------------------------------------------

// The scenarios of the test suite hold to the invariants (none of them breaks the design), and
// give the same run on one thread and on four.
// A frame injected at the first instant, before the node has opened its receiver: the USART
// model notes the bytes, but the firmware misused nothing.
TEST(ExploreRun, BytesBeforeTheReceiverOpensAreNoMisuse) {
    ex::RunSpec one;
    one.scratch = testing::TempDir();
    const ex::RunRecord r = ex::run_scenario(
        parse_ok("nodes 1,2,3,4\nat 0 inject 3 frame 3>0 hex 4C 9E 33 A1 ED\nrun 0.06\n"), one);
    EXPECT_EQ(kinds(r.findings), "");
}

TEST(ExploreRun, ReferenceScenariosKeepTheInvariants) {
    const std::string scratch = testing::TempDir();
    for (const char *name : {"back_to_back", "cut_line", "display_unplugged", "no_time_to_live",
                             "lost_until_free", "give_up_after_tick"}) {
        std::ifstream in(std::string(RING_SCENARIO_DIR) + "/" + name + ".scn");
        std::stringstream text;
        text << in.rdbuf();
        const auto sc = parse_ok(text.str());
        ex::RunSpec one;
        one.scratch = scratch;
        ex::RunSpec four = one;
        four.threads = 4;
        const ex::RunRecord a = ex::run_scenario(sc, one);
        const ex::RunRecord b = ex::run_scenario(sc, four);
        EXPECT_EQ(kinds(a.findings), "") << name;
        EXPECT_FALSE(a.trace.empty()) << name;
        const auto diff = ex::compare_threads(a, b);
        EXPECT_FALSE(diff) << name << ": " << diff->line();
    }
}

} // namespace
