// The flash interface through the bus: the access control register (wait states, half-cycle
// access, prefetch with its status following its enable, sub-word writes) and the programming
// registers, which read as a locked, idle flash and take no writes.
#include "model_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace modeltest;

constexpr uint32_t kFlash = lay::kFlashIf.base;

TEST_F(ModelTest, FlashAccessControlKeepsItsBitsAndThePrefetchStatusFollowsItsEnable) {
    struct Row {
        const char *name;
        uint32_t written, read;
        bool reserved_latency; // logged
    } rows[] = {
        {"prefetch on, two wait states", 0x12, 0x32, false},
        {"prefetch off, one wait state", 0x01, 0x01, false},
        {"half-cycle access", 0x08, 0x08, false},
        // The status is the chip's to set: a write of it alone is not taken.
        {"the prefetch status written alone", 0x20, 0x00, false},
        {"every bit", 0xFFFFFFFF, 0x3F, true},
        {"a reserved latency", 0x13, 0x33, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        board.log().clear();
        wr(kFlashAcr, r.written);
        EXPECT_EQ(rd(kFlashAcr), r.read);
        EXPECT_EQ(logged("reserved flash latency") > 0, r.reserved_latency);
    }
}

TEST_F(ModelTest, AByteWrittenToTheFlashAccessControlLeavesTheOtherBytes) {
    wr(kFlashAcr, 0x12);
    board.bus_write(kFlashAcr + 1, 0xFF, 1); // nothing is stored above bit 5
    EXPECT_EQ(rd(kFlashAcr), 0x32u);
    board.bus_write(kFlashAcr, 0x01, 1); // prefetch off, one wait state
    EXPECT_EQ(rd(kFlashAcr), 0x01u);
}

TEST_F(ModelTest, FlashProgrammingRegistersReadLockedAndIdleAndTakeNoWrites) {
    const uint32_t kKeyr = kFlash + 0x04, kSr = kFlash + 0x0C, kCr = kFlash + 0x10;
    EXPECT_EQ(rd(kCr), 0x80u); // LOCK
    EXPECT_EQ(rd(kSr), 0u);
    wr(kKeyr, 0x45670123); // the unlock sequence
    wr(kKeyr, 0xCDEF89AB);
    EXPECT_EQ(rd(kCr), 0x80u);
    EXPECT_GT(logged("flash programming registers are not modelled"), 0u);
}

} // namespace
