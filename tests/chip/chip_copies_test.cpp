// Runs end at the instruction boundary where their end falls, also inside a block: a loop of one
// block full of PC-relative instructions (literal loads of every width, ldrd, adr) with an IT
// block holding a literal load and two reads of the SysTick counter, run while the SysTick due
// times fall all over the block, and cut into runs of several lengths besides. The loads give
// the literals, the instruction count is the program's own, and the counter reads, the count and
// the end time are the same however the runs are cut.
#include "vboard/chip.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vb::Chip;
using vb::from_us;
using vb::Node;
using vb::Tick;

// At the end of flash, which the image leaves unused:
//   0x00 movs r7, #0; movs r6, #0; ldr r4, =0xE000E018 (SysTick VAL); movs r3, #200; b loop; nop
//   0x0c loop: ldr r0, lit0; ldr.w r1, lit1; ldrb.w r2, lit2; adds r6, r0; adds r6, r1;
//        adds r6, r2; ldrh.w r0, lit3; ldrsb.w r1, lit4; nop; ldrsh.w r2, lit5; adds r6, r0;
//        adds r6, r1; adds r6, r2; ldr r5, [r4]; adds r7, r5; ldrd r0, r1, lit6; adds r6, r0;
//        adds r6, r1; adr r2, lit0; adds r6, r2; adr.w r0, lit3; adds r6, r0; ldr r0, lit1;
//        cmp r3, #100; ite hi; addhi r6, #1; ldrls r0, lit0; adds r6, r0; ldr r5, [r4];
//        adds r7, r5; subs r3, #1; bne loop
//   0x5a done: b .
//   0x5c lit0..lit6, the SysTick VAL address
// The literal loads sit at word-aligned and at halfword-aligned addresses.
constexpr uint32_t kCode = Chip::kFlashBase + Chip::kFlashSize - 0x400;
constexpr uint32_t kDone = kCode + 0x5A, kLit0 = kCode + 0x5C, kLit3 = kCode + 0x68;
constexpr uint16_t kProgram[] = {
    0x2700, 0x2600, 0x4C1D, 0x23C8, 0xE000, 0xBF00, 0x4813, 0xF8DF, 0x1050, 0xF89F, 0x2050,
    0x1836, 0x1876, 0x18B6, 0xF8BF, 0x0048, 0xF99F, 0x1048, 0xBF00, 0xF9BF, 0x2048, 0x1836,
    0x1876, 0x18B6, 0x6825, 0x197F, 0xE9DF, 0x010F, 0x1836, 0x1876, 0xA207, 0x18B6, 0xF20F,
    0x0024, 0x1836, 0x4806, 0x2B64, 0xBF8C, 0x3601, 0x4803, 0x1836, 0x6825, 0x197F, 0x3B01,
    0xD1D8, 0xE7FE, 0x3344, 0x1122, 0x0304, 0x0102, 0x00F7, 0x0000, 0xA5C3, 0x0000, 0x0080,
    0x0000, 0x8001, 0x0000, 0x0001, 0x1000, 0x0002, 0x2000, 0xE018, 0xE000};
constexpr uint64_t kInstructions = 5 + 200 * 32; // up to `done`

// What r6 sums to over the 200 passes.
uint32_t expected_sum() {
    const uint32_t lit0 = 0x11223344, lit1 = 0x01020304;
    uint32_t sum = 0;
    for (unsigned r3 = 200; r3 > 0; --r3) {
        sum += lit0 + lit1 + 0xF7;                         // ldr, ldr.w, ldrb.w
        sum += 0xA5C3 + uint32_t(-128) + uint32_t(-32767); // ldrh.w, ldrsb.w, ldrsh.w
        sum += 0x10000001 + 0x20000002;                    // ldrd
        sum += kLit0 + kLit3;                              // adr, adr.w
        sum += r3 > 100 ? 1 + lit1 : lit0;                 // the IT block
    }
    return sum;
}

struct Outcome {
    uint32_t sum = 0, reads = 0; // r6, r7
    uint64_t instructions = 0;
    Tick end = 0;
    bool operator==(const Outcome &) const = default;
};

// Runs the program from a booted node (SysTick every microsecond) to `done`, in runs of `piece`;
// with `masked`, no exception is taken on the way.
Outcome run(Tick piece, bool masked) {
    Node::Options o;
    o.address = 3;
    o.chip = true;
    auto node = std::make_unique<Node>(o);
    Chip &chip = *node->chip();
    node->start();
    node->run_until(vb::from_ms(20)); // SysTick running
    EXPECT_TRUE(chip.write_memory(kCode, kProgram, sizeof kProgram));
    chip.set_breakpoint(kDone);
    chip.set_reg(Chip::Reg::PRIMASK, masked ? 1 : 0);
    chip.set_reg(Chip::Reg::PC, kCode);
    const uint64_t before = chip.instructions();
    Chip::Stop s;
    for (int k = 0; k < 100000; ++k) {
        s = chip.run_until(node->now() + piece);
        if (s.reason != Chip::Stop::Reason::Time)
            break;
    }
    EXPECT_EQ(s.reason, Chip::Stop::Reason::Breakpoint);
    EXPECT_EQ(s.pc, kDone);
    return Outcome{chip.reg(Chip::Reg::R6), chip.reg(Chip::Reg::R7), chip.instructions() - before,
                   node->now()};
}

TEST(ChipCopies, BoundariesInsideBlocksOfPcRelativeCode) {
    for (const bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "interrupts masked" : "SysTick taken");
        const Outcome whole = run(from_us(1000), masked);
        EXPECT_EQ(whole.sum, expected_sum());
        if (masked) {
            EXPECT_EQ(whole.instructions, kInstructions);
        }
        for (const Tick piece : {from_us(37), from_us(5), from_us(13) / 10}) {
            const Outcome cut = run(piece, masked);
            EXPECT_EQ(cut.sum, whole.sum) << vb::to_seconds(piece);
            EXPECT_EQ(cut.reads, whole.reads) << vb::to_seconds(piece);
            EXPECT_EQ(cut.instructions, whole.instructions) << vb::to_seconds(piece);
            EXPECT_EQ(cut.end, whole.end) << vb::to_seconds(piece);
        }
    }
}

} // namespace
