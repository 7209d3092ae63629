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

template <class T> T most_common(const std::vector<T> &v) {
    std::map<T, unsigned> n;
    for (T x : v)
        ++n[x];
    return std::max_element(n.begin(), n.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

vb::CpuCosts derive() {
    vb::CpuCosts c;
    {
        // A register access with the code around it: a pass of the crystal poll (one read of
        // RCC_CR and the loop's test), with no crystal so that it runs to its end.
        auto node = chip_node(false);
        const std::vector<uint64_t> gaps = read_gaps(*node, kRccCr, 0, 40);
        EXPECT_GE(gaps.size(), 30u);
        if (!gaps.empty())
            c.bus_access = static_cast<uint32_t>(most_common(gaps));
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
    return c;
}

// The figures the image gives, beside the host face's table. The host face does not take them
// yet: with them, fewer frames of a dense stream get through a host ring (RingMemory's
// stream), which wants looking into first; until then this prints them and holds nothing.
TEST(ChipCalibration, PrintsTheHostCostsTheImageGives) {
    const vb::CpuCosts got = derive();
    const vb::CpuCosts table{};
    std::printf(
        "host face costs from the chip image, cycles (the host face's table now):\n"
        "  bus_access       %2u (%2u)  a pass of the crystal poll: one RCC_CR read and its "
        "test\n"
        "  spin_pass        %2u (%2u)  a pass of the delay loop between SysTick interrupts\n"
        "  handler_body     %2u (%2u)  the SysTick handler's body in the idle loop\n"
        "  exception_entry  %2u (%2u)  the core's, at 2 wait states\n"
        "  exception_return %2u (%2u)\n"
        "  tail_chain       %2u (%2u)\n",
        got.bus_access, table.bus_access, got.spin_pass, table.spin_pass, got.handler_body,
        table.handler_body, got.exception_entry, table.exception_entry, got.exception_return,
        table.exception_return, got.tail_chain, table.tail_chain);
    // What the chip face itself promises: a register access never costs less than the load that
    // makes it, a handler's body at least its return branch.
    EXPECT_GE(got.bus_access, 2u);
    EXPECT_GE(got.handler_body, 2u);
}

} // namespace
