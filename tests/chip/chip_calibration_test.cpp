// The host face's cycle costs (vb::CpuCosts) derived from the chip face on the image's own code
// paths. It prints the table the current image gives, beside the host face's:
//
//     build/host/tests/chip_tests --gtest_filter='ChipCalibration.*'
#include "node_fixture.h"
#include "vboard/chip.h"
#include "vboard/chip_timing.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using vb::Chip;
using vb::Node;
using vb::Tick;

constexpr uint32_t kRccCr = 0x40021000;

// From the end of a frame for node 3 on the line into it to the start of its acknowledge, on a
// chip node or a host node with `costs`.
Tick ack_latency(bool chip, const vb::CpuCosts &costs, bool crystal = true) {
    Node::Options o;
    o.address = 3;
    o.chip = chip;
    o.crystal = crystal;
    o.costs = costs;
    Node node(o);
    nodetest::LineFeeder feed(node);
    Tick first_tx = 0;
    node.board().usart3().on_tx_byte = [&](Tick t, uint8_t, Tick) {
        if (first_tx == 0)
            first_tx = t;
    };
    node.start();
    node.run_until(vb::from_seconds(3.5));
    const nodetest::Bytes frame{0x40, 0x13, 5, 'H', 'E', 'L', 'L', 'O'}; // 1>3 "HELLO"
    const Tick end = feed.send(vb::from_seconds(3.5), frame);
    node.run_until(vb::from_seconds(3.7));
    EXPECT_GT(first_tx, end) << (chip ? "chip" : "host") << " node: no acknowledge";
    return first_tx > end ? first_tx - end : 0;
}

std::unique_ptr<Node> chip_node(bool crystal) {
    Node::Options o;
    o.address = 3;
    o.chip = true;
    o.crystal = crystal;
    return std::make_unique<Node>(o);
}

// Core cycles between consecutive reads of [address, address + 4) by the chip from `from` on,
// for `reads` reads (a watch stops after each read; stops leave the run as without them).
std::vector<uint64_t> read_gaps(Node &node, uint32_t address, Tick from, unsigned reads) {
    Chip &chip = *node.chip();
    node.run_until(from);
    std::vector<Tick> at;
    chip.add_watch(address, 4, Chip::Access::Read);
    node.on_chip_stop = [&](const Chip::Stop &) {
        at.push_back(node.now());
        if (at.size() == reads)
            chip.remove_watch(address, 4, Chip::Access::Read);
        chip.resume();
    };
    node.run_until(from + vb::from_ms(20));
    node.on_chip_stop = nullptr;
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < at.size(); ++i)
        gaps.push_back((at[i] - at[i - 1]) / node.board().cycle_ticks());
    return gaps;
}

// Main-context cycles between two passes of the display's busy-flag poll (from the enable line's
// fall at the end of one pass to its rise in the next: the set-up of the next read, with the data
// lines set to inputs), the commonest figure, on a node whose display is unplugged, during its
// start-up's welcome screen.
uint64_t busy_poll_gap(bool chip, const vb::CpuCosts &costs);

template <class T> T most_common(const std::vector<T> &v) {
    std::map<T, unsigned> n;
    for (T x : v)
        ++n[x];
    return std::max_element(n.begin(), n.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

uint64_t busy_poll_gap(bool chip, const vb::CpuCosts &costs) {
    Node::Options o;
    o.address = 3;
    o.chip = chip;
    o.display = false;
    o.costs = costs;
    Node node(o);
    node.start();
    node.run_until(vb::from_ms(1200)); // writing the welcome screen
    constexpr uint16_t kEn = 1u << 15; // PB15
    std::vector<uint64_t> gaps;        // enable low to high, in main-context cycles
    uint64_t fell = 0;
    node.board().gpio('B').on_change(kEn, [&](unsigned, bool level) {
        const uint64_t m = node.board().main_cycles();
        if (!level)
            fell = m;
        else if (fell != 0)
            gaps.push_back(m - fell);
    });
    node.run_until(vb::from_ms(1205));
    // Two kinds of gap, one after the other: inside a read (around a short delay) and between
    // two reads, the one with the set-up (the more cycles on average).
    EXPECT_GE(gaps.size(), 200u) << (chip ? "chip" : "host") << ": the poll did not run";
    if (gaps.size() < 2)
        return 0;
    std::vector<uint64_t> kind[2];
    uint64_t sum[2] = {0, 0};
    for (size_t i = 0; i < gaps.size(); ++i) {
        kind[i % 2].push_back(gaps[i]);
        sum[i % 2] += gaps[i];
    }
    return most_common(kind[sum[1] * kind[0].size() > sum[0] * kind[1].size() ? 1 : 0]);
}

vb::CpuCosts derive() {
    vb::CpuCosts c;
    {
        // An RCC register access with the code around it: a pass of the crystal poll (one read
        // of RCC_CR and the loop's test), with no crystal so that it runs to its end.
        auto node = chip_node(false);
        const std::vector<uint64_t> gaps = read_gaps(*node, kRccCr, 0, 40);
        EXPECT_GE(gaps.size(), 30u);
        if (!gaps.empty())
            c.rcc_access = static_cast<uint32_t>(most_common(gaps));
    }
    auto node = chip_node(true);
    {
        // A busy-wait pass: the delay loop's re-read of its counter during the start-up's 1 s
        // wait (the commonest gap between two passes: those not cut by a SysTick interrupt),
        // from a breakpoint at the loop's head (the target of the delay function's backward
        // branch).
        Chip &chip = *node->chip();
        const uint32_t fn = *chip.symbol("_Z7DelayUsm");
        uint32_t head = 0;
        for (uint32_t a = fn; a < fn + 64 && head == 0; a += 2) {
            uint16_t h = 0;
            chip.read_memory(a, &h, 2);
            if ((h & 0xF000u) == 0xD000u && (h & 0x80u)) // b<cond> backwards
                head = a + 4 + 2 * (static_cast<int8_t>(h & 0xFFu));
        }
        EXPECT_NE(head, 0u) << "no loop in the delay function";
        node->run_until(vb::from_ms(900));
        std::vector<Tick> at;
        chip.set_breakpoint(head);
        node->on_chip_stop = [&](const Chip::Stop &) {
            at.push_back(node->now());
            if (at.size() == 200)
                chip.clear_breakpoint(head);
            chip.resume();
        };
        node->run_until(vb::from_ms(910));
        node->on_chip_stop = nullptr;
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < at.size(); ++i)
            gaps.push_back(at[i] - at[i - 1]);
        EXPECT_GE(gaps.size(), 100u);
        if (!gaps.empty())
            c.spin_pass = static_cast<uint32_t>(most_common(gaps));
    }
    {
        // A handler's body: the SysTick handler's, from its first instruction to its return,
        // in the idle main loop (where the node spends its time).
        node->run_until(vb::from_seconds(3.5));
        Tick entered = 0;
        std::vector<uint64_t> bodies;
        node->chip()->on_exception = [&](unsigned exc, bool entering) {
            if (exc != 15)
                return;
            if (entering)
                entered = node->now();
            else if (entered)
                bodies.push_back((node->now() - entered) / node->board().cycle_ticks());
        };
        node->run_until(vb::from_seconds(3.5) + vb::from_ms(2));
        node->chip()->on_exception = nullptr;
        EXPECT_GE(bodies.size(), 1000u);
        if (!bodies.empty())
            c.handler_body = static_cast<uint32_t>(most_common(bodies));
    }
    // Entry, return and tail-chain: the core's own, at the two wait states of 72 MHz.
    c.exception_entry = vb::chiptiming::entry_cycles(2);
    c.exception_return = vb::chiptiming::return_cycles(2);
    c.tail_chain = vb::chiptiming::tail_chain_cycles(2);
    {
        // A configuration register access: between two passes of the display's busy-flag
        // poll the host face charges one read and one write of CRH (the data lines set to
        // inputs) beside its other costs, so the figure that makes that gap the chip's is
        // half of what the chip spends there beyond them.
        const uint64_t chip_gap = busy_poll_gap(true, c);
        vb::CpuCosts zero = c;
        zero.gpio_config = 0;
        const uint64_t others = busy_poll_gap(false, zero);
        EXPECT_GT(chip_gap, others);
        if (chip_gap > others)
            c.gpio_config = static_cast<uint32_t>((chip_gap - others + 1) / 2);
        EXPECT_EQ(busy_poll_gap(false, c), others + 2 * c.gpio_config)
            << "not one read and one write";
    }
    // A GPIO write with the code around it: the figure (from `lo` to `hi`) for which a host node
    // with the costs above takes as long as the chip from the end of a frame for it to the
    // start of its acknowledge (the receive handler, the frame's checks, the display's update,
    // whose driver makes most of the firmware's GPIO writes). At 72 MHz no more than 32 cycles
    // (444 ns): two writes in a row, a few cycles apart on the chip, must still make an enable
    // pulse shorter than the display's 450 ns. And again on the internal oscillator, where the
    // code runs from flash without wait states.
    auto fit = [&](bool crystal, uint32_t vb::CpuCosts::*field, uint32_t lo, uint32_t hi) {
        const Tick chip_ack = ack_latency(true, c, crystal);
        uint32_t best = lo;
        Tick best_diff = ~Tick(0);
        for (uint32_t v = lo; v <= hi; ++v) {
            vb::CpuCosts t = c;
            t.*field = v;
            const Tick host_ack = ack_latency(false, t, crystal);
            const Tick diff = host_ack > chip_ack ? host_ack - chip_ack : chip_ack - host_ack;
            if (diff < best_diff) {
                best_diff = diff;
                best = v;
            }
        }
        c.*field = best;
    };
    fit(true, &vb::CpuCosts::gpio_write, 12, 32);
    fit(false, &vb::CpuCosts::gpio_write_8mhz, 4, 24);
    return c;
}

TEST(ChipCalibration, HostCostsTakenFromTheImageAreWhatItGives) {
    const vb::CpuCosts got = derive();
    const vb::CpuCosts table{};
    std::printf("host face costs from the chip image, cycles (the host face's table now):\n"
                "  rcc_access       %2u (%2u)  a pass of the crystal poll: one RCC_CR read and "
                "its test\n"
                "  gpio_write       %2u (%2u)  scan: a host node acknowledges a frame as fast as "
                "the chip (one frame's figure, not held)\n"
                "  gpio_write_8mhz  %2u (%2u)  the same without the crystal\n"
                "  spin_pass        %2u (%2u)  a pass of the delay loop between SysTick "
                "interrupts\n"
                "  handler_body     %2u (%2u)  the SysTick handler's body in the idle loop\n"
                "  gpio_config      %2u (%2u)  a CRL/CRH access: the display's busy-flag poll, "
                "between two passes\n"
                "  exception_entry  %2u (%2u)  the core's, at 2 wait states\n"
                "  exception_return %2u (%2u)\n"
                "  tail_chain       %2u (%2u)\n",
                got.rcc_access, table.rcc_access, got.gpio_write, table.gpio_write,
                got.gpio_write_8mhz, table.gpio_write_8mhz, got.spin_pass, table.spin_pass,
                got.handler_body, table.handler_body, got.gpio_config, table.gpio_config,
                got.exception_entry, table.exception_entry, got.exception_return,
                table.exception_return, got.tail_chain, table.tail_chain);
    // The figures the host face takes (see CpuCosts for the GPIO writes' scan).
    EXPECT_EQ(table.rcc_access, got.rcc_access);
    EXPECT_EQ(table.spin_pass, got.spin_pass);
    EXPECT_EQ(table.handler_body, got.handler_body);
    EXPECT_EQ(table.gpio_config, got.gpio_config);
    EXPECT_EQ(table.exception_entry, got.exception_entry);
    EXPECT_EQ(table.exception_return, got.exception_return);
    EXPECT_EQ(table.tail_chain, got.tail_chain);
}

} // namespace
