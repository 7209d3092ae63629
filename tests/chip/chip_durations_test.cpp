// What a user sees of time, on each face: the same inputs to a host node and to a chip node,
// and the durations between what they show and send. Printed as a table by the test command
// (figure per face and difference); the faces must agree within 1 % or 20 us, whichever is more.
#include "node_fixture.h"
#include "vboard/chip.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using vb::from_ms;
using vb::from_seconds;
using vb::from_us;
using vb::Node;
using vb::Tick;

std::unique_ptr<Node> make(bool chip, const std::function<void(Node::Options &)> &set = nullptr) {
    Node::Options o;
    o.address = 3;
    o.chip = chip;
    if (set)
        set(o);
    return std::make_unique<Node>(o);
}

// The first time at or after `from`, to `step`, at which `seen` holds (no later than `until`):
// found in steps of 100 us, then again from the start in steps of `step` over the last one.
Tick first_time(bool chip, Tick until, Tick step, const std::function<bool(Node &)> &seen) {
    Tick coarse = 0;
    {
        auto node = make(chip);
        node->start();
        for (Tick t = 0; t <= until; t += from_us(100)) {
            node->run_until(t);
            if (seen(*node)) {
                coarse = t;
                break;
            }
        }
    }
    if (coarse == 0)
        return 0;
    auto node = make(chip);
    node->start();
    const Tick from = coarse > from_us(100) ? coarse - from_us(100) : 0;
    node->run_until(from);
    for (Tick t = from; t <= coarse; t += step) {
        node->run_until(t);
        if (seen(*node))
            return t;
    }
    return coarse;
}

// The latest crystal start-up time that still gives the node its 72 MHz clock: how long the
// firmware waits for the crystal (to 2 us).
Tick crystal_wait(bool chip) {
    Tick lo = from_ms(1), hi = from_ms(40);
    while (hi - lo > from_us(2)) {
        const Tick mid = (lo + hi) / 2;
        auto node = make(chip, [&](Node::Options &o) { o.crystal_start = mid; });
        node->start();
        node->run_until(from_ms(45));
        (node->board().cycle_ticks() == 1 ? lo : hi) = mid;
    }
    return lo;
}

// From the end of a byte on the line into the node (the frame's last for an acknowledge, its
// first for a frame passed on byte by byte) to the start of the first byte the node sends.
Tick answer_latency(bool chip, const nodetest::Bytes &frame, bool forwarded, bool display = true,
                    bool crystal = true) {
    auto node = make(chip, [&](Node::Options &o) {
        o.display = display;
        o.crystal = crystal;
    });
    nodetest::LineFeeder feed(*node);
    Tick first_tx = 0;
    node->board().usart3().on_tx_byte = [&](Tick t, uint8_t, Tick) {
        if (first_tx == 0)
            first_tx = t;
    };
    node->start();
    // Without its display a node starts later (every command waits out the busy-flag poll).
    const Tick at = display ? from_seconds(3.5) : from_seconds(12);
    node->run_until(at);
    const Tick first_end = feed.send(at, {frame[0]});
    const Tick end = feed.send(first_end, nodetest::Bytes(frame.begin() + 1, frame.end()));
    node->run_until(at + from_seconds(2));
    const Tick from = forwarded ? first_end : end;
    return first_tx > from ? first_tx - from : 0;
}

struct Row {
    const char *what;
    std::function<Tick(bool chip)> measure;
    // How far the faces may be apart, as a share of the host face's figure (at least 20 us).
    double within = 0.01;
};

TEST(FaceDurations, AgreeBetweenTheFaces) {
    // 1>3 and 1>2, "HELLO": header, addresses, length, text.
    const nodetest::Bytes for_it{0x40, 0x13, 5, 'H', 'E', 'L', 'L', 'O'};
    const nodetest::Bytes passing{0x40, 0x12, 5, 'H', 'E', 'L', 'L', 'O'};
    const std::vector<Row> rows{
        {"crystal wait", crystal_wait},
        {"welcome screen",
         [](bool chip) {
             return first_time(chip, from_seconds(2), from_us(1),
                               [](Node &n) { return n.line(0) != std::string(16, ' '); });
         }},
        {"first status screen",
         [](bool chip) {
             return first_time(chip, from_seconds(4), from_us(1),
                               [](Node &n) { return n.line(0).rfind("T>", 0) == 0; });
         }},
        {"acknowledge latency", [&](bool chip) { return answer_latency(chip, for_it, false); }},
        {"forward latency", [&](bool chip) { return answer_latency(chip, passing, true); }},
        {"forward, no display",
         [&](bool chip) { return answer_latency(chip, passing, true, false); }},
        // Without the crystal the code runs from flash without wait states, on the costs'
        // other figures.
        {"acknowledge, no crystal",
         [&](bool chip) { return answer_latency(chip, for_it, false, true, false); }},
        // The display unplugged: the node shows the frame to nobody, each of its display
        // accesses waiting out the busy-flag poll, before it acknowledges. A pass of the poll
        // takes a whole number of SysTick periods (its three short delays each end at an
        // interrupt): a face that put one delay's store on the other side of one interrupt would
        // be some 57 ms (5.6 %) off.
        {"unplugged hold", [&](bool chip) { return answer_latency(chip, for_it, false, false); }},
    };
    std::printf("user-visible durations   host face   chip face   difference\n");
    for (const Row &r : rows) {
        const Tick host = r.measure(false), chip = r.measure(true);
        const double h = vb::to_seconds(host), c = vb::to_seconds(chip);
        std::printf("%-24s %9.3f ms %9.3f ms %+9.3f ms (%+.1f %%)\n", r.what, h * 1e3, c * 1e3,
                    (c - h) * 1e3, h > 0 ? (c - h) / h * 100 : 0.0);
        EXPECT_GT(host, 0u) << r.what;
        EXPECT_GT(chip, 0u) << r.what;
        EXPECT_LE(std::abs(c - h), std::max(r.within * h, 20e-6)) << r.what;
    }
}

} // namespace
