// The board's description (vboard/layout.h) against the reference manual.
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modeltest;

// The board's description against the reference manual's memory map, vector table and RCC bits,
// written out here independently of the register map the description is built from.
TEST(BoardLayout, BlocksSitWhereTheReferenceManualPutsThem) {
    namespace lay = vb::layout;
    struct Row {
        const lay::Block &block;
        uint32_t base;
        lay::Bus bus;
        uint32_t enable;
        int irq;
    } rows[] = {
        {lay::kTim2, 0x40000000, lay::Bus::apb1, 1u << 0, 28},
        {lay::kUsart3, 0x40004800, lay::Bus::apb1, 1u << 18, 39},
        {lay::kAfio, 0x40010000, lay::Bus::apb2, 1u << 0, lay::kNoIrq},
        {lay::kGpioA, 0x40010800, lay::Bus::apb2, 1u << 2, lay::kNoIrq},
        {lay::kGpioB, 0x40010C00, lay::Bus::apb2, 1u << 3, lay::kNoIrq},
        {lay::kGpioC, 0x40011000, lay::Bus::apb2, 1u << 4, lay::kNoIrq},
        {lay::kRcc, 0x40021000, lay::Bus::ahb, 0, lay::kNoIrq},
        {lay::kFlashIf, 0x40022000, lay::Bus::ahb, 0, lay::kNoIrq},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block.name);
        EXPECT_EQ(r.block.base, r.base);
        EXPECT_EQ(r.block.bus, r.bus);
        EXPECT_EQ(r.block.enable, r.enable);
        EXPECT_EQ(r.block.reset, r.enable) << "reset bits sit where the enable bits do";
        EXPECT_EQ(r.block.irq, r.irq);
        EXPECT_TRUE(lay::kPeripherals.contains(r.block.base + r.block.size - 1));
    }
    EXPECT_EQ(lay::kBlocks.size(), std::size(rows));
    EXPECT_EQ(lay::kFlash.base, 0x08000000u);
    EXPECT_EQ(lay::kFlash.size, 64u << 10);
    EXPECT_EQ(lay::kRam.base, 0x20000000u);
    EXPECT_EQ(lay::kRam.size, 20u << 10);
    EXPECT_EQ(lay::kScs.base, 0xE000E000u);
}

} // namespace
