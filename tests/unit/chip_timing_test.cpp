// The chip face's cycle costs of short instruction sequences, each worked out by hand from the
// Cortex-M3's published figures (zero wait states unless the case says otherwise).
#include "vboard/chip_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vb::chiptiming::Block;
using vb::chiptiming::Exit;

constexpr uint32_t kBase = 0x08001000;

uint16_t fetch(const void *ctx, uint32_t addr) {
    const auto &code = *static_cast<const std::vector<uint16_t> *>(ctx);
    const uint32_t i = (addr - kBase) / 2;
    return i < code.size() ? code[i] : 0;
}

Block time(const std::vector<uint16_t> &code, std::vector<vb::chiptiming::Step> *steps = nullptr) {
    return vb::chiptiming::time_block(&fetch, &code, kBase,
                                      kBase + 2 * static_cast<uint32_t>(code.size()), steps);
}

struct Case {
    const char *name;
    std::vector<uint16_t> code;
    unsigned count, cycles, lits;
    Exit exit;
};

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, CostWhatTheCoreTakes) {
    const Case &c = GetParam();
    const Block b = time(c.code);
    EXPECT_EQ(b.count, c.count);
    EXPECT_EQ(b.cycles, c.cycles);
    EXPECT_EQ(b.lits, c.lits);
    EXPECT_EQ(b.exit, c.exit);
}

INSTANTIATE_TEST_SUITE_P(
    ChipTiming, Sequences,
    ::testing::Values(
        // ldr r3, [r2]; ldr r0, [r3]: the second address is the first's result: 2 + (2 + 1).
        Case{"load_use_pair", {0x6813, 0x6818}, 2, 5, 0, Exit::None},
        // ldr r3, [r2]; ldr r0, [r1]: independent, the second pipelines: 2 + 1.
        Case{"independent_loads", {0x6813, 0x6808}, 2, 3, 0, Exit::None},
        // str r0, [r1]; adds r0, #1: the store's data phase overlaps the add: 1 + 1.
        Case{"store_then_alu", {0x6008, 0x3001}, 2, 2, 0, Exit::None},
        // str r0, [r1]; str r2, [r1, #4]; adds r0, #1: a run of two stores, 2 + 1, then 1.
        Case{"two_stores", {0x6008, 0x604A, 0x3001}, 3, 4, 0, Exit::None},
        // movs r3, #1; str r0, [r3]: the store's address waits for the move: 1 + (1 + 1).
        Case{"store_after_its_address", {0x2301, 0x6018}, 2, 3, 0, Exit::None},
        // ldmia r0!, {r1-r4}: 1 + 4.
        Case{"ldm_of_4", {0xC81E}, 1, 5, 0, Exit::None},
        // push {r4, lr}: 1 + 2; pop {r4, pc}: 1 + 2, an indirect branch.
        Case{"push", {0xB510}, 1, 3, 0, Exit::None},
        Case{"pop_pc", {0xBD10}, 1, 3, 0, Exit::Indirect},
        // ldr r0, [pc, #0]: a literal load, 2 and the flash's wait states.
        Case{"literal_load", {0x4800}, 1, 2, 1, Exit::None},
        // subs r0, #1; bne back: 1 + 1 (not taken; a taken one adds its refill).
        Case{"loop_body", {0x3801, 0xD1FD}, 2, 2, 0, Exit::Direct},
        // cmp r0, #0; it eq; moveq r0, #1; bx lr.
        Case{"it_block", {0x2800, 0xBF08, 0x2001, 0x4770}, 4, 4, 0, Exit::Indirect},
        // muls r0, r1; mla r0, r1, r2, r3; udiv r0, r1, r2; umull r0, r1, r2, r3.
        Case{"multiply_divide",
             {0x4348, 0xFB01, 0x3002, 0xFBB1, 0xF0F2, 0xFBA2, 0x0103},
             4,
             1 + 2 + 7 + 5,
             0,
             Exit::None},
        // bl: a direct branch; ldr.w pc, [r0]: an indirect one (2, the address is ready).
        Case{"bl", {0xF000, 0xF800}, 1, 1, 0, Exit::Direct},
        Case{"load_pc", {0xF8D0, 0xF000}, 1, 2, 0, Exit::Indirect},
        // tbb [pc, r0]: a load, an add and the refill.
        Case{"tbb", {0xE8DF, 0xF000}, 1, 3, 0, Exit::Indirect}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Where each instruction starts in its block and what the ones before it cost: the times of the
// register accesses inside a block.
TEST(ChipTimingSteps, GiveTheCyclesBeforeEachInstruction) {
    // ldr r3, [pc, #4]; ldr r2, [r3]; ldr.w r1, [r3, #4]; bx lr
    const std::vector<uint16_t> code{0x4B01, 0x681A, 0xF8D3, 0x1004, 0x4770};
    std::vector<vb::chiptiming::Step> steps;
    const Block b = time(code, &steps);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].offset, 0u);
    EXPECT_EQ(steps[1].offset, 2u);
    EXPECT_EQ(steps[2].offset, 4u);
    EXPECT_EQ(steps[3].offset, 8u);
    // 2 (+ wait states) for the literal, 3 for the load through its result, 1 pipelined, 1.
    EXPECT_EQ(steps[1].cycles_before, 2u);
    EXPECT_EQ(steps[1].lits_before, 1u);
    EXPECT_EQ(steps[2].cycles_before, 5u);
    EXPECT_EQ(steps[3].cycles_before, 6u);
    EXPECT_EQ(b.cycles, 7u);
    EXPECT_EQ(b.at(2), 9u);
}

// A taken branch's refill: 1, one more for an indirect branch, one more for a 32-bit target that
// straddles a word.
TEST(ChipTimingRefill, DependsOnTheBranchAndItsTarget) {
    EXPECT_EQ(vb::chiptiming::branch_refill(Exit::Direct, kBase, 0x3001), 1u);
    EXPECT_EQ(vb::chiptiming::branch_refill(Exit::Indirect, kBase, 0x3001), 2u);
    EXPECT_EQ(vb::chiptiming::branch_refill(Exit::Direct, kBase + 2, 0xF8D3), 2u);
    EXPECT_EQ(vb::chiptiming::branch_refill(Exit::Direct, kBase + 4, 0xF8D3), 1u);
    EXPECT_EQ(vb::chiptiming::branch_refill(Exit::Indirect, kBase + 2, 0xF8D3), 3u);
}

} // namespace
