// The ring scheduler: the links between whole nodes (byte timing, baud rate
// mismatch, the wrap-around link that runs a round behind) and what it reports nodes did.
#include "vboard/ring.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (GCC installs the library without its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using ringframe::Bytes;
using vb::Ring;

// The nodes have drawn their status screens by then.
constexpr vb::Tick kUp = vb::from_ms(3500);

TEST(RingSetUp, RefusesRepeatedAddresses) {
    Ring::Options opt;
    opt.nodes = {{2, true, true}, {2, true, true}};
    EXPECT_THROW(Ring r(opt), std::invalid_argument);
}

// The default thread count follows the CPUs the process may use, not the machine's: on a
// thread narrowed to one CPU (as `taskset -c N` narrows a program) it is 1, and on one that may
// use two, 2.
TEST(RingSetUp, UsableCpusFollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(vb::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &all))
            cpus.push_back(c);
    for (size_t n = 1; n <= cpus.size(); ++n) {
        unsigned seen = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t k = 0; k < n; ++k)
                CPU_SET(cpus[k], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0)
                seen = vb::usable_cpus();
        });
        t.join();
        EXPECT_EQ(seen, n);
    }
}

struct Recorded {
    std::vector<Ring::FrameEvent> frames;
    std::vector<Ring::ByteEvent> bytes;
};
void record(Ring &ring, Recorded &rec) {
    ring.on_frame = [&rec](const Ring::FrameEvent &e) { rec.frames.push_back(e); };
    ring.on_byte = [&rec](const Ring::ByteEvent &e) { rec.bytes.push_back(e); };
}

// The last node's transmit line feeds the first node's receiver one round late. At the
// longest allowed round the frame still arrives whole, and the acknowledge comes back.
TEST(RingLinks, TheWrapAroundLinkKeepsByteTimingAtTheLongestRound) {
    Ring::Options opt;
    opt.nodes = {{1, true, true}, {2, true, true}};
    opt.quantum = vb::from_us(900);
    Ring ring(opt);
    Recorded rec;
    record(ring, rec);
    ring.node(1).click(vb::Node::Button::BTN1, kUp, vb::from_ms(100)); // node 2 to node 1
    ring.run_until(kUp + vb::from_ms(300));

    EXPECT_EQ(ring.counts(0).delivered, 1u);
    EXPECT_EQ(ring.counts(1).consumed, 1u);
    EXPECT_EQ(ring.node(0).line(1), "->KORVAX-8      ");
    for (const Ring::ByteEvent &b : rec.bytes)
        EXPECT_FALSE(b.framing || b.noise || b.overrun) << "byte at " << b.time;
    // Events come out in time order.
    for (size_t i = 1; i < rec.bytes.size(); ++i)
        EXPECT_LE(rec.bytes[i - 1].time, rec.bytes[i].time);
}

// A sender whose baud rate differs from the receiver's 9600: small errors pass clean, somewhat
// larger ones still give the right bytes but with the noise flag, large ones garble the bytes,
// as on the chip. One node per rate, each receiving one frame for itself.
TEST(RingLinks, BaudRateMismatchBehavesLikeTheChip) {
    struct Case {
        unsigned address;
        uint32_t baud;
        bool delivered;
        bool line_errors; // noise or framing flags on the bytes received
    } cases[] = {
        {1, 9600, true, false},  // exact
        {2, 9888, true, false},  // 3 % fast
        {3, 9312, true, false},  // 3 % slow
        {4, 10368, false, true}, // 8 % fast
        {5, 8832, false, true},  // 8 % slow
        {6, 9120, true, true},   // 5 % slow: right bytes, noise flag
    };
    Ring::Options opt;
    for (const Case &c : cases)
        opt.nodes.push_back({c.address, true, true});
    Ring ring(opt);
    Recorded rec;
    record(ring, rec);
    for (size_t i = 0; i < std::size(cases); ++i)
        ring.inject(i, kUp, ringframe::make_frame(9, cases[i].address, "RATE"), cases[i].baud);
    ring.run_until(kUp + vb::from_ms(200));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(ring.counts(i).delivered, c.delivered ? 1u : 0u) << c.baud << " baud";
        bool errors = false;
        for (const Ring::ByteEvent &b : rec.bytes)
            if (b.index == i && b.dir == Ring::ByteEvent::Dir::Rx)
                errors = errors || b.framing || b.noise;
        EXPECT_EQ(errors, c.line_errors) << c.baud << " baud";
        if (c.delivered) {
            EXPECT_EQ(ring.node(i).line(1), "->RATE          ") << c.baud << " baud";
        }
    }
}

// What each node did with what it received, seen from the bytes it sent meanwhile.
TEST(RingFates, EachFrameGetsTheFateTheNodeGaveIt) {
    Ring::Options opt;
    opt.nodes = {{1, true, true}, {2, true, true}, {3, true, true}};
    Ring ring(opt);
    Recorded rec;
    record(ring, rec);
    // Into node 2, 30 ms apart: for it; passing; its own come back; from 0 elsewhere; an
    // acknowledge for it; a bad length.
    const Bytes in[] = {
        ringframe::make_frame(1, 2, "HELLO"),
        ringframe::make_frame(1, 3, "PASS"),
        ringframe::make_frame(2, 1, "MINE"),
        ringframe::make_frame(0, 3, "ZERO"),
        ringframe::make_ack(3, 2),
        Bytes{0x40, 0x12, 0x00},
    };
    for (size_t k = 0; k < std::size(in); ++k)
        ring.inject(1, kUp + vb::from_ms(30) * k, in[k]);
    ring.run_until(kUp + vb::from_ms(300));

    std::vector<std::pair<Bytes, vb::Fate>> at_node2;
    for (const Ring::FrameEvent &e : rec.frames)
        if (e.index == 1)
            at_node2.emplace_back(e.bytes, e.fate);
    const std::vector<std::pair<Bytes, vb::Fate>> expected = {
        {in[0], vb::Fate::Delivered}, {in[1], vb::Fate::Forwarded}, {in[2], vb::Fate::Dropped},
        {in[3], vb::Fate::Dropped},   {in[4], vb::Fate::Consumed},  {in[5], vb::Fate::BadLength},
    };
    ASSERT_EQ(at_node2.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(at_node2[k].first, expected[k].first) << k;
        EXPECT_EQ(at_node2[k].second, expected[k].second)
            << k << ": " << vb::fate_name(at_node2[k].second);
    }
    const vb::RingCounts &c = ring.counts(1);
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_EQ(c.forwarded, 1u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.bad_length, 1u);
    EXPECT_EQ(ring.last_sent(1), ringframe::make_frame(1, 3, "PASS"));
}

// The ring keeps its nodes running side by side, idle and under traffic that keeps every
// receiver busy part of the time (buttons pressed in turn, frames injected into node 1 back to
// back): a node that ran to the end of its look-ahead each step would get a byte ahead of its
// sender, and the nodes would settle into taking turns, one running at a time.
TEST(RingSteps, NodesRunSideBySideIdleAndUnderTraffic) {
    struct Case {
        const char *what;
        bool loaded;
        double at_least; // nodes side by side, of four
    };
    const Case cases[] = {{"idle", false, 3.9}, {"loaded", true, 3.3}};
    for (const Case &c : cases) {
        Ring::Options opt;
        opt.nodes = {{1, true, true}, {2, true, true}, {3, true, true}, {4, true, true}};
        Ring ring(opt);
        const vb::Tick end = kUp + vb::from_ms(600);
        if (c.loaded) {
            const vb::Node::Button buttons[] = {vb::Node::Button::BTN1, vb::Node::Button::BTN4};
            for (size_t i = 0; i < ring.size(); ++i)
                for (vb::Tick t = kUp + vb::from_ms(7) * i; t < end; t += vb::from_ms(60))
                    ring.node(i).click(buttons[(t / vb::from_ms(60)) % 2], t, vb::from_ms(20));
            for (vb::Tick t = kUp; t < end; t += vb::from_ms(20))
                ring.inject(0, t, ringframe::make_frame(4, 3, "BACK-TO-BACK!!"));
        }
        ring.run_until(kUp);
        const Ring::Stats from = ring.stats();
        ring.run_until(end);
        const Ring::Stats to = ring.stats();
        ASSERT_GT(to.longest, from.longest) << c.what;
        const double side = double(to.advanced - from.advanced) / double(to.longest - from.longest);
        EXPECT_GE(side, c.at_least) << c.what;
        if (c.loaded) {
            EXPECT_GT(ring.counts(0).forwarded, 5u) << "the traffic reached the nodes";
        }
    }
}

// A ring with more nodes than threads, run in short uneven stretches as a real-time view runs
// it, reaches every time it is asked for: a node that a short stretch leaves a few cycles past
// the end of its round still has that round to close, and its part of the next step must not
// run it off to nowhere (which hung here).
TEST(RingSteps, ShortUnevenRunsOnFewerThreadsThanNodes) {
    for (unsigned threads : {1u, 2u, 3u}) {
        Ring::Options opt;
        opt.threads = threads;
        Ring ring(opt);
        uint64_t x = 12345;
        for (vb::Tick t = 0; t < vb::from_ms(8);) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            t += 1 + (x >> 33) % vb::from_us(5);
            ring.run_until(t);
            ASSERT_EQ(ring.now(), t) << threads << " threads";
            for (size_t i = 0; i < ring.size(); ++i)
                ASSERT_GE(ring.node(i).now(), t) << threads << " threads, node " << i;
        }
    }
}

// Heap bytes in use now: the sanitizer's count under AddressSanitizer, the C library's otherwise.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A long run under steady traffic holds its memory flat: every history a node or the ring keeps
// (LED levels, display bus, line edges, pending events) is bounded, so the second half of the
// run adds nothing to what the first half needed. Node 1 takes a stream of frames for node 2 and
// passes them on (some it loses while busy), node 2 shows them and answers; node 2's button
// sends to node 1 now and then.
TEST(RingMemory, ALongRunDoesNotGrowWithItsLength) {
    Ring::Options opt;
    opt.nodes = {{1, true, true}, {2, true, true}};
    Ring ring(opt);
    uint64_t frames = 0;
    ring.on_frame = [&frames](const Ring::FrameEvent &) { ++frames; };
    const auto traffic_until = [&](vb::Tick end) {
        // Inputs a second ahead at a time, so that the queue of planned inputs stays the same.
        for (vb::Tick t = ring.now(); t < end; t += vb::from_seconds(1)) {
            for (vb::Tick f = t; f < t + vb::from_seconds(1); f += vb::from_ms(12))
                ring.inject(0, std::max(f, kUp), ringframe::make_frame(3, 2, "STEADY"));
            ring.node(1).click(vb::Node::Button::BTN1, std::max(t, kUp) + vb::from_ms(500),
                               vb::from_ms(60));
            ring.run_until(t + vb::from_seconds(1));
        }
    };
    // The bounded histories are full by then (the live LED's fills only after minutes, by a
    // few hundred bytes in the time measured); some fill with the frames node 2 has taken,
    // which depends on its timing, so the run warms up for 31 s.
    traffic_until(vb::from_seconds(31));
    const size_t first = heap_in_use();
    const uint64_t frames_first = frames;
    traffic_until(vb::from_seconds(47));
    const size_t second = heap_in_use();
    ASSERT_GT(frames - frames_first, 1500u) << "the traffic reached the nodes";
    // Node 2 shows a steady share of them (how many it loses while busy moves with its timing).
    EXPECT_GT(ring.counts(1).delivered, 500u);
    EXPECT_LT(second, first + 8 * 1024) << "grew from " << first << " to " << second
                                        << " bytes over " << frames - frames_first << " frames";
}

} // namespace
