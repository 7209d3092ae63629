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
#include <cstring>
#include <map>
#include <vector>

namespace {

using vb::Chip;
using vb::Node;
using vb::Tick;

constexpr uint32_t kRccCr = 0x40021000;
constexpr uint16_t kEn = 1u << 15; // PB15, the display's enable line
constexpr uint16_t kRw = 1u << 14; // PB14, its read/write line
constexpr uint16_t kRs = 1u << 13; // PB13, its register select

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
// start-up's welcome screen; `crystal` false: on the internal oscillator.
uint64_t busy_poll_gap(bool chip, const vb::CpuCosts &costs, bool crystal);

template <class T> T most_common(const std::vector<T> &v) {
    std::map<T, unsigned> n;
    for (T x : v)
        ++n[x];
    return std::max_element(n.begin(), n.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

uint64_t busy_poll_gap(bool chip, const vb::CpuCosts &costs, bool crystal) {
    Node::Options o;
    o.address = 3;
    o.chip = chip;
    o.crystal = crystal;
    o.display = false;
    o.costs = costs;
    Node node(o);
    node.start();
    const Tick at = vb::from_ms(crystal ? 1200 : 1100); // writing the welcome screen
    node.run_until(at);
    std::vector<uint64_t> gaps; // enable low to high, in main-context cycles
    uint64_t fell = 0;
    node.board().gpio('B').on_change(kEn, [&](unsigned, bool level) {
        const uint64_t m = node.board().main_cycles();
        if (!level)
            fell = m;
        else if (fell != 0)
            gaps.push_back(m - fell);
    });
    node.run_until(at + vb::from_ms(crystal ? 5 : 15));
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

// The delay loop's head in the image: the target of the delay function's backward branch.
uint32_t delay_loop_head(Chip &chip) {
    const uint32_t fn = *chip.symbol("_Z7DelayUsm");
    for (uint32_t a = fn; a < fn + 64; a += 2) {
        uint16_t h = 0;
        chip.read_memory(a, &h, 2);
        if ((h & 0xF000u) == 0xD000u && (h & 0x80u)) // b<cond> backwards
            return a + 4 + 2 * (static_cast<int8_t>(h & 0xFFu));
    }
    ADD_FAILURE() << "no loop in the delay function";
    return 0;
}

// Where each SysTick taken in the delay loop lands: the stacked return address's boundary in the
// loop (0 the load, 1 the compare, 2 the branch), and, at the return that leaves the delay's
// count at 0, the main-context cycles then and that boundary (the delay's end).
struct DelayEnds {
    Chip &chip;
    vb::Board &board;
    uint32_t head;
    const uint8_t *count;
    uint32_t before = 0;
    unsigned landed = 0;
    uint64_t entries = 0;
    uint64_t end = 0; // 0 until a delay ends, and again once its gap is taken
    unsigned end_landed = 0;
    uint64_t entries_then = 0;
    DelayEnds(Node &node)
        : chip(*node.chip()), board(node.board()), head(delay_loop_head(chip)),
          count(chip.ram(*chip.symbol("_ZL7usTicks"))) {
        chip.on_exception = [this](unsigned exc, bool entering) { seen(exc, entering); };
    }
    void seen(unsigned exc, bool entering) {
        if (entering) {
            ++entries;
            uint32_t pc = 0;
            chip.read_memory(chip.reg(Chip::Reg::SP) + 24, &pc, 4);
            landed = pc == head + 2 ? 1 : pc == head + 4 ? 2 : 0;
            return;
        }
        uint32_t now = 0;
        std::memcpy(&now, count, 4);
        if (exc == vb::kSysTickException && before != 0 && now == 0) {
            end = board.main_cycles();
            end_landed = landed;
            entries_then = entries;
        }
        before = now;
    }
    // Cycles since the delay's end, with no interrupt since, less `resume` for its landing.
    bool gap(uint64_t &out, const uint32_t resume[3]) const {
        if (end == 0 || entries != entries_then)
            return false;
        out = board.main_cycles() - end - resume[end_landed];
        return true;
    }
};

// What the display driver's code costs on a chip node, in main-context cycles, each figure the
// commonest of its kind and none with an interrupt inside: measured while the busy-flag poll of
// a node whose display is unplugged runs (its every pass calls the delay function right after
// setting the enable line, and sets it again right after a delay), and between the two enable
// pulses of the display's writes while the welcome screen is written. At 72 MHz or, without
// the crystal, on the internal oscillator.
struct DisplayPaths {
    // The delay loop's return to the load after it, from an interrupt taken at its compare and
    // at its branch (see CpuCosts::delay_resume_compare).
    uint32_t resume_compare = 0, resume_branch = 0;
    uint32_t delay_call = 0; // the enable set to the store of the delay's count
    // The delay's last SysTick return to the enable set after it, less the return's resume to
    // the load after it.
    uint32_t after_delay = 0;
    uint32_t nibble = 0; // ... to the enable reset after the four reads of a nibble
    // Between a write's two enable pulses, its enable fall to the next rise: the cycles in
    // all such gaps less after_delay each (the enable set), and the data-line resets in them
    // (four, one a line: the sets after them are conditional instructions that take the same
    // cycles whether the nibble's bit is 1 or 0, so the resets carry the whole nibble).
    uint64_t pulse_gaps = 0;
    uint64_t data_resets = 0;
    // The turns between the display's operations, with the display plugged in: a write's last
    // enable fall to the R/W set of the read after it, a read's last enable fall to the R/W
    // reset of the write after it, R/W reset to RS set (a data write's register select).
    uint32_t to_read = 0, to_write = 0, select = 0;
    // A read's enable fall to the store of the delay's count after it: between its nibbles,
    // and at its end (the busy-flag poll's exit to its delay).
    uint32_t delay_after_nibble = 0, delay_after_read = 0;
};

// Enable falls while R/W is high, counted from R/W's rise: each read of the display has two, so
// an odd count is a fall between a read's nibbles and an even one a read's end.
struct ReadFalls {
    unsigned falls = 0;
    bool rw_rose(bool rising) {
        if (rising)
            falls = 0;
        return rising;
    }
    bool read_ended() { return ++falls % 2 == 0; }
};

DisplayPaths display_paths(bool crystal) {
    DisplayPaths d;
    // A chip node in its start-up's welcome screen; `display`: plugged in.
    auto node_at = [&](bool display, Tick at) {
        Node::Options o;
        o.address = 3;
        o.chip = true;
        o.crystal = crystal;
        o.display = display;
        auto node = std::make_unique<Node>(o);
        node->run_until(at);
        return node;
    };
    // On the internal oscillator the crystal wait and the slower code put the welcome screen
    // a little later.
    const Tick at = crystal ? vb::from_ms(1029) : vb::from_ms(1060);
    const Tick window = vb::from_ms(crystal ? 5 : 15);
    if (crystal) {
        // The delay loop's resume: a delay's end to the enable line's next change, by where
        // its last interrupt landed, while the welcome screen is written (where it lands on each
        // of the loop's boundaries): what a landing past the load adds to one at the load. The
        // shortest of each, the enable written right after a delay, is the same code whatever
        // the landing.
        auto node = node_at(true, at);
        DelayEnds ends(*node);
        const uint32_t none[3] = {0, 0, 0};
        std::vector<uint64_t> exits[3];
        node->board().gpio('B').on_change(kEn, [&](unsigned, bool) {
            uint64_t g = 0;
            if (ends.gap(g, none))
                exits[ends.end_landed].push_back(g);
            ends.end = 0;
        });
        node->run_until(at + window);
        for (const auto &e : exits)
            EXPECT_GE(e.size(), 10u) << "the delays' ends by landing";
        if (!exits[0].empty() && !exits[1].empty() && !exits[2].empty()) {
            const uint64_t load = *std::min_element(exits[0].begin(), exits[0].end());
            d.resume_compare =
                static_cast<uint32_t>(*std::min_element(exits[1].begin(), exits[1].end()) - load);
            d.resume_branch =
                static_cast<uint32_t>(*std::min_element(exits[2].begin(), exits[2].end()) - load);
        }
    }
    // Without the crystal the host face charges the loop's exit in its one figure.
    const uint32_t resume[3] = {0, crystal ? d.resume_compare : 0, crystal ? d.resume_branch : 0};
    {
        // The enable set to the delay loop's first pass (a breakpoint at its head, just past
        // the store), in the busy-flag poll.
        auto node = node_at(false, at);
        Chip &chip = *node->chip();
        const uint32_t head = delay_loop_head(chip);
        uint64_t rise = 0, entries = 0, entries_then = 0;
        std::vector<uint64_t> quiet, interrupted;
        chip.on_exception = [&](unsigned, bool entering) { entries += entering ? 1 : 0; };
        node->board().gpio('B').on_change(kEn, [&](unsigned, bool level) {
            if (level) {
                rise = node->board().main_cycles();
                entries_then = entries;
            }
        });
        chip.set_breakpoint(head);
        node->on_chip_stop = [&](const Chip::Stop &) {
            if (rise != 0)
                (entries == entries_then ? quiet : interrupted)
                    .push_back(node->board().main_cycles() - rise);
            rise = 0;
            chip.resume();
        };
        node->run_until(at + window);
        node->on_chip_stop = nullptr;
        chip.clear_breakpoint(head);
        // On the internal oscillator a SysTick always falls inside: then the figure holds the
        // few cycles the core loses to the interrupt too.
        const std::vector<uint64_t> &gaps = quiet.empty() ? interrupted : quiet;
        EXPECT_GE(gaps.size(), 50u) << "the enable set before a delay";
        if (!gaps.empty())
            d.delay_call = static_cast<uint32_t>(most_common(gaps));
    }
    {
        // The delay's end (the SysTick return that leaves its count at 0) to the enable set
        // after it, or to the reset that follows a nibble's reads, in the busy-flag poll (a
        // nibble's reads always have a SysTick inside: that figure holds the few cycles the
        // core loses to it).
        auto node = node_at(false, at);
        DelayEnds ends(*node);
        std::vector<uint64_t> gaps, nibbles;
        node->board().gpio('B').on_change(kEn, [&](unsigned, bool level) {
            uint64_t g = 0;
            if (level && ends.gap(g, resume))
                gaps.push_back(g);
            if (!level && ends.end != 0)
                nibbles.push_back(node->board().main_cycles() - ends.end - resume[ends.end_landed]);
            ends.end = 0;
        });
        node->run_until(at + window);
        EXPECT_GE(gaps.size(), 40u) << "the enable set after a delay";
        EXPECT_GE(nibbles.size(), 40u) << "a nibble's reads after a delay";
        if (!gaps.empty())
            d.after_delay = static_cast<uint32_t>(most_common(gaps));
        if (!nibbles.empty())
            d.nibble = static_cast<uint32_t>(most_common(nibbles));
    }
    {
        // A write's first enable fall to its second rise, with the display plugged in: the
        // pulses are counted from R/W's fall (the first write after the busy-flag reads).
        auto node = node_at(true, at);
        vb::GpioPort &b = node->board().gpio('B');
        uint64_t fell = 0, gaps = 0;
        unsigned pulses = 0;
        b.on_change(kRw, [&](unsigned, bool) { pulses = 0; });
        b.on_change(kEn, [&](unsigned, bool level) {
            const uint64_t m = node->board().main_cycles();
            if (b.level(14)) { // R/W high: a read
                fell = 0;
                return;
            }
            if (!level) {
                fell = pulses % 2 == 1 ? m : 0;
                return;
            }
            ++pulses;
            if (fell != 0 && pulses % 2 == 0) {
                d.pulse_gaps += m - fell - d.after_delay;
                d.data_resets += 4;
                ++gaps;
            }
            fell = 0;
        });
        node->run_until(at + window);
        EXPECT_GE(gaps, 20u) << "a write's two enable pulses";
    }
    {
        // The turns, from the control lines' changes (no breakpoint: the figures are a few
        // cycles each).
        auto node = node_at(true, at);
        vb::GpioPort &b = node->board().gpio('B');
        uint64_t write_fell = 0, read_ended = 0, rw_fell = 0;
        std::vector<uint64_t> to_read, to_write, select;
        ReadFalls reads;
        b.on_change(kRw | kRs | kEn, [&](unsigned pin, bool level) {
            const uint64_t m = node->board().main_cycles();
            const bool reading = b.level(14);
            if (pin == 15 && !level) {
                write_fell = reading ? 0 : m;
                read_ended = reading && reads.read_ended() ? m : 0;
            } else if (pin == 14) {
                if (reads.rw_rose(level) && write_fell != 0)
                    to_read.push_back(m - write_fell);
                if (!level && read_ended != 0)
                    to_write.push_back(m - read_ended);
                rw_fell = level ? 0 : m;
                write_fell = read_ended = 0;
                return;
            } else if (pin == 13 && level && rw_fell != 0) {
                select.push_back(m - rw_fell);
            }
            if (pin != 15 || level)
                write_fell = read_ended = 0;
            rw_fell = 0;
        });
        node->run_until(at + window);
        EXPECT_GE(to_read.size(), 10u) << "a write to the read after it";
        EXPECT_GE(to_write.size(), 10u) << "a read to the write after it";
        EXPECT_GE(select.size(), 10u) << "a data write's register select";
        if (!to_read.empty())
            d.to_read = static_cast<uint32_t>(most_common(to_read));
        if (!to_write.empty())
            d.to_write = static_cast<uint32_t>(most_common(to_write));
        if (!select.empty())
            d.select = static_cast<uint32_t>(most_common(select));
    }
    {
        // A read's enable fall to the delay loop's first pass (a breakpoint at its head).
        auto node = node_at(true, at);
        Chip &chip = *node->chip();
        const uint32_t head = delay_loop_head(chip);
        vb::GpioPort &b = node->board().gpio('B');
        uint64_t fell = 0;
        bool ended = false;
        std::vector<uint64_t> nibble, read;
        ReadFalls reads;
        b.on_change(kRw | kRs | kEn, [&](unsigned pin, bool level) {
            fell = 0;
            if (pin == 14)
                reads.rw_rose(level);
            else if (pin == 15 && !level && b.level(14)) {
                ended = reads.read_ended();
                fell = node->board().main_cycles();
            }
        });
        chip.set_breakpoint(head);
        node->on_chip_stop = [&](const Chip::Stop &) {
            if (fell != 0)
                (ended ? read : nibble).push_back(node->board().main_cycles() - fell);
            fell = 0;
            chip.resume();
        };
        node->run_until(at + window);
        node->on_chip_stop = nullptr;
        chip.clear_breakpoint(head);
        EXPECT_GE(nibble.size(), 40u) << "a delay between a read's nibbles";
        EXPECT_GE(read.size(), 10u) << "the busy-flag poll's exit to its delay";
        if (!nibble.empty())
            d.delay_after_nibble = static_cast<uint32_t>(most_common(nibble));
        if (!read.empty())
            d.delay_after_read = static_cast<uint32_t>(most_common(read));
    }
    return d;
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
        Node &n = *node;
        Chip &chip = *n.chip();
        const uint32_t head = delay_loop_head(chip);
        n.run_until(vb::from_ms(900));
        std::vector<uint64_t> at;
        chip.set_breakpoint(head);
        n.on_chip_stop = [&](const Chip::Stop &) {
            at.push_back(n.board().main_cycles());
            if (at.size() == 200)
                chip.clear_breakpoint(head);
            chip.resume();
        };
        n.run_until(vb::from_ms(910));
        n.on_chip_stop = nullptr;
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < at.size(); ++i)
            gaps.push_back(at[i] - at[i - 1]);
        EXPECT_GE(gaps.size(), 100u);
        if (!gaps.empty())
            c.spin_pass = static_cast<uint32_t>(most_common(gaps));
        // Its boundaries, from the chip face's timing of the loop's instructions: a load, a
        // compare and the branch back, at the two wait states of 72 MHz.
        std::vector<vb::chiptiming::Step> steps;
        const auto fetch = [](const void *ctx, uint32_t a) {
            uint16_t h = 0;
            static_cast<const Chip *>(ctx)->read_memory(a, &h, 2);
            return h;
        };
        vb::chiptiming::time_block(fetch, &chip, head, head + 6, &steps);
        EXPECT_EQ(steps.size(), 3u) << "the delay loop is not a load, a compare and a branch";
        if (steps.size() == 3) {
            auto boundary = [&](const vb::chiptiming::Step &st) {
                return static_cast<uint32_t>(st.cycles_before + st.lits_before * 2);
            };
            c.delay_compare = boundary(steps[1]);
            c.delay_branch = boundary(steps[2]);
        }
    }
    // A handler's body: the SysTick handler's, from its first instruction to its return, in the
    // idle main loop (where the node spends its time), with and without the crystal.
    for (const bool crystal : {true, false}) {
        auto idle = crystal ? std::move(node) : chip_node(false);
        idle->run_until(vb::from_seconds(3.5));
        Tick entered = 0;
        std::vector<uint64_t> bodies;
        idle->chip()->on_exception = [&](unsigned exc, bool entering) {
            if (exc != vb::kSysTickException)
                return;
            if (entering)
                entered = idle->now();
            else if (entered)
                bodies.push_back((idle->now() - entered) / idle->board().cycle_ticks());
        };
        idle->run_until(vb::from_seconds(3.5) + vb::from_ms(crystal ? 2 : 18));
        idle->chip()->on_exception = nullptr;
        EXPECT_GE(bodies.size(), 1000u);
        if (!bodies.empty())
            (crystal ? c.handler_body : c.handler_body_8mhz) =
                static_cast<uint32_t>(most_common(bodies));
    }
    // Entry, return and tail-chain: the core's own, at the two wait states of 72 MHz and
    // without wait states.
    c.exception_entry = vb::chiptiming::entry_cycles(2);
    c.exception_return = vb::chiptiming::return_cycles(2);
    c.tail_chain = vb::chiptiming::tail_chain_cycles(2);
    c.exception_entry_8mhz = vb::chiptiming::entry_cycles(0);
    c.exception_return_8mhz = vb::chiptiming::return_cycles(0);
    c.tail_chain_8mhz = vb::chiptiming::tail_chain_cycles(0);
    // The display driver's paths, at 72 MHz and on the internal oscillator.
    for (const bool crystal : {true, false}) {
        const DisplayPaths d = display_paths(crystal);
        if (crystal) {
            c.delay_resume_compare = d.resume_compare;
            c.delay_resume_branch = d.resume_branch;
        }
        (crystal ? c.delay_call : c.delay_call_8mhz) = d.delay_call;
        (crystal ? c.gpio_write : c.gpio_write_8mhz) = d.after_delay;
        if (d.nibble > d.after_delay)
            (crystal ? c.gpio_read : c.gpio_read_8mhz) = (d.nibble - d.after_delay + 2) / 4;
        // The enable reset after a nibble's reads takes what the reads leave of the nibble's
        // figure, so that the store of the delay after it lands where the chip's does.
        const uint32_t reads = 4 * (crystal ? c.gpio_read : c.gpio_read_8mhz);
        if (d.nibble > reads)
            (crystal ? c.lcd_nibble_end : c.lcd_nibble_end_8mhz) = d.nibble - reads;
        (crystal ? c.lcd_to_read : c.lcd_to_read_8mhz) = d.to_read;
        (crystal ? c.lcd_to_write : c.lcd_to_write_8mhz) = d.to_write;
        (crystal ? c.lcd_select : c.lcd_select_8mhz) = d.select;
        (crystal ? c.delay_after_nibble : c.delay_after_nibble_8mhz) = d.delay_after_nibble;
        (crystal ? c.delay_after_read : c.delay_after_read_8mhz) = d.delay_after_read;
        if (d.data_resets != 0)
            (crystal ? c.lcd_data_write : c.lcd_data_write_8mhz) =
                static_cast<uint32_t>((d.pulse_gaps + d.data_resets / 2) / d.data_resets);
    }
    // A configuration register access: between two passes of the display's busy-flag poll the
    // host face charges one read and one write of CRL (the data lines set to inputs) beside its
    // other costs, so the figure that makes that gap the chip's is half of what the chip spends
    // there beyond them. With and without the crystal.
    for (const bool crystal : {true, false}) {
        uint32_t vb::CpuCosts::*field =
            crystal ? &vb::CpuCosts::gpio_config : &vb::CpuCosts::gpio_config_8mhz;
        const uint64_t chip_gap = busy_poll_gap(true, c, crystal);
        // The host face's other costs there, with the accesses at a figure that leaves the gap
        // the longer of the two kinds.
        vb::CpuCosts probe = c;
        probe.*field = 50;
        const uint64_t others = busy_poll_gap(false, probe, crystal) - 2 * probe.*field;
        EXPECT_GT(chip_gap, others);
        if (chip_gap > others)
            c.*field = static_cast<uint32_t>((chip_gap - others + 1) / 2);
        EXPECT_EQ(busy_poll_gap(false, c, crystal), others + 2 * c.*field)
            << "not one read and one write";
    }
    return c;
}

TEST(ChipCalibration, HostCostsTakenFromTheImageAreWhatItGives) {
    const vb::CpuCosts got = derive();
    const vb::CpuCosts table{};
    struct Row {
        const char *name;
        uint32_t vb::CpuCosts::*field;
        const char *from;
    };
    const Row rows[] = {
        {"gpio_read", &vb::CpuCosts::gpio_read,
         "a delay's last SysTick return to the display's "
         "enable reset after a nibble, per read"},
        {"gpio_read_8mhz", &vb::CpuCosts::gpio_read_8mhz, "the same without the crystal"},
        {"rcc_access", &vb::CpuCosts::rcc_access,
         "a pass of the crystal poll: one RCC_CR read "
         "and its test"},
        {"spin_pass", &vb::CpuCosts::spin_pass,
         "a pass of the delay loop between SysTick "
         "interrupts"},
        {"delay_compare", &vb::CpuCosts::delay_compare,
         "the delay loop's load, at 2 wait states, from the image's instructions"},
        {"delay_branch", &vb::CpuCosts::delay_branch, "the load and the compare"},
        {"delay_resume_compare", &vb::CpuCosts::delay_resume_compare,
         "a delay's end to the enable written after it, landed at the compare less at the load"},
        {"delay_resume_branch", &vb::CpuCosts::delay_resume_branch,
         "... landed at the branch less at the load"},
        {"handler_body", &vb::CpuCosts::handler_body,
         "the SysTick handler's body in the idle "
         "loop"},
        {"handler_body_8mhz", &vb::CpuCosts::handler_body_8mhz, "the same without the crystal"},
        {"delay_call", &vb::CpuCosts::delay_call,
         "the display's enable set to the store of "
         "the delay's count"},
        {"delay_call_8mhz", &vb::CpuCosts::delay_call_8mhz, "the same without the crystal"},
        {"gpio_write", &vb::CpuCosts::gpio_write,
         "a delay's last SysTick return to the "
         "display's enable set, less the loop's resume"},
        {"gpio_write_8mhz", &vb::CpuCosts::gpio_write_8mhz, "the same without the crystal"},
        {"lcd_data_write", &vb::CpuCosts::lcd_data_write,
         "a display write's enable pulses "
         "apart, per data-line reset"},
        {"lcd_data_write_8mhz", &vb::CpuCosts::lcd_data_write_8mhz,
         "the same without the "
         "crystal"},
        {"lcd_nibble_end", &vb::CpuCosts::lcd_nibble_end,
         "a delay's last SysTick return to the enable reset after a nibble, less its reads"},
        {"lcd_nibble_end_8mhz", &vb::CpuCosts::lcd_nibble_end_8mhz, "the same without the crystal"},
        {"lcd_to_read", &vb::CpuCosts::lcd_to_read,
         "a display write's last enable fall to the R/W set of the read after it"},
        {"lcd_to_read_8mhz", &vb::CpuCosts::lcd_to_read_8mhz, "the same without the crystal"},
        {"lcd_to_write", &vb::CpuCosts::lcd_to_write,
         "a display read's last enable fall to the R/W reset of the write after it"},
        {"lcd_to_write_8mhz", &vb::CpuCosts::lcd_to_write_8mhz, "the same without the crystal"},
        {"lcd_select", &vb::CpuCosts::lcd_select, "a data write's R/W reset to its RS set"},
        {"lcd_select_8mhz", &vb::CpuCosts::lcd_select_8mhz, "the same without the crystal"},
        {"delay_after_nibble", &vb::CpuCosts::delay_after_nibble,
         "a read's enable fall between its nibbles to the store of the delay's count"},
        {"delay_after_nibble_8mhz", &vb::CpuCosts::delay_after_nibble_8mhz,
         "the same without the crystal"},
        {"delay_after_read", &vb::CpuCosts::delay_after_read,
         "the busy-flag poll's last enable fall to the store of its delay's count"},
        {"delay_after_read_8mhz", &vb::CpuCosts::delay_after_read_8mhz,
         "the same without the crystal"},
        {"gpio_config", &vb::CpuCosts::gpio_config,
         "a CRL/CRH access: the display's busy-flag "
         "poll, between two passes"},
        {"gpio_config_8mhz", &vb::CpuCosts::gpio_config_8mhz, "the same without the crystal"},
        {"exception_entry", &vb::CpuCosts::exception_entry, "the core's, at 2 wait states"},
        {"exception_return", &vb::CpuCosts::exception_return, ""},
        {"tail_chain", &vb::CpuCosts::tail_chain, ""},
        {"exception_entry_8mhz", &vb::CpuCosts::exception_entry_8mhz, "without wait states"},
        {"exception_return_8mhz", &vb::CpuCosts::exception_return_8mhz, ""},
        {"tail_chain_8mhz", &vb::CpuCosts::tail_chain_8mhz, ""},
    };
    std::printf("host face costs from the chip image, cycles (the host face's table now):\n");
    for (const Row &r : rows) {
        std::printf("  %-23s %3u (%3u)  %s\n", r.name, got.*r.field, table.*r.field, r.from);
        EXPECT_EQ(table.*r.field, got.*r.field) << r.name;
    }
}

} // namespace
