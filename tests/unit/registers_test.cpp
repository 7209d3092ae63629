// The register bank the models declare their registers with: masks, the sub-word merge, bits a
// written 0 clears, holes, the log of bits the model does not implement, and the system control
// space's kinds: set/clear pairs, bits a read clears, computed registers, a span past 1 KiB.
#include "vboard/registers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The enumerators index both the spec table and the bank, so they must keep the table's order;
// kRegs, the last, is the number of registers.
enum : size_t { kCtl, kStatus, kData, kRegs };
// After name and offset come the reset value, the writable bits, the bits a written 0 clears and
// the bits the model does not implement. Offset 0x08 is left out on purpose as the hole.
constexpr std::array<vb::RegSpec, kRegs> kSpecs{{
    {"CTL", 0x00, 0x0000'0010, 0x0000'FFFF, 0, 0x0000'F000},
    {"STATUS", 0x04, 0x0000'00C0, 0x0000'0001, 0x0000'00F0},
    {"DATA", 0x0C, 0xFFFF'FFFF, 0x00FF'FFFF},
}};

struct Bank : ::testing::Test {
    // The bank reports through a plain function and a context pointer, so this is static and gets
    // the fixture back from the pointer that wr passes.
    static void log(void *ctx, const char *message) {
        static_cast<Bank *>(ctx)->logged.emplace_back(message);
    }
    vb::RegWrite wr(uint32_t offset, uint32_t value, unsigned size = 4) {
        return regs.write(offset, value, size, log, this);
    }
    vb::RegisterBank<kRegs> regs{kSpecs};
    std::vector<std::string> logged;
};

TEST_F(Bank, WritesKeepToTheWritableBitsAndTheBytesTheyCover) {
    struct Case {
        const char *what;
        uint32_t offset, value;
        unsigned size;
        size_t reg;
        uint32_t after;
    } cases[] = {
        {"word, masked", 0x00, 0xFFFF'0123, 4, kCtl, 0x0000'0123},
        {"low byte", 0x00, 0xAB, 1, kCtl, 0x0000'00AB},
        {"second byte", 0x01, 0xCD, 1, kCtl, 0x0000'CD10},
        {"upper half beyond the mask", 0x02, 0xFFFF, 2, kCtl, 0x0000'0010},
        {"read-only bits stay", 0x0C, 0x0000'0000, 4, kData, 0xFF00'0000},
        {"top byte alone", 0x0F, 0x12, 1, kData, 0xFFFF'FFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the reset values; the check of the old value below depends on it.
        regs.reset();
        const vb::RegWrite w = wr(c.offset, c.value, c.size);
        EXPECT_EQ(w.reg, c.reg);
        EXPECT_EQ(w.old, kSpecs[c.reg].reset);
        // In the second byte case 0xCD lands as 0xCD00 and the low byte keeps its reset value
        // 0x10, giving 0xCD10. Bits in the unmodelled mask 0xF000 are therefore stored, even
        // though they are logged.
        EXPECT_EQ(regs[c.reg], c.after);
    }
}

TEST_F(Bank, AWrittenZeroClearsFlagsAndAOneLeavesThem) {
    // Indexing the bank bypasses the write masks, which is how flags get set here; a bus write can
    // only clear them.
    regs[kStatus] = 0x30;
    // The low byte 0x5F has bits 5 and 7 at 0, so the flags go from 0x30 to 0x10, and bit 0 makes
    // it 0x11.
    wr(0x04, 0xFFFF'FF5F); // clears bit 5, leaves 4, cannot set 6; writes bit 0 as 1
    EXPECT_EQ(regs[kStatus], 0x11u);
    wr(0x04, 0x00, 1); // the low byte: every flag and bit 0 cleared
    EXPECT_EQ(regs[kStatus], 0x00u);
    regs[kStatus] = 0xF0;
    // Bytes outside the access must not count as written zeros, or this write would clear all four
    // flags.
    wr(0x05, 0x00, 1); // a byte above the flags leaves them
    EXPECT_EQ(regs[kStatus], 0xF0u);
}

TEST_F(Bank, HolesReadZeroAndIgnoreWrites) {
    EXPECT_EQ(wr(0x08, 0xFFFF'FFFF).reg, vb::RegWrite::kNoReg);
    EXPECT_EQ(regs.read(0x08, 4), 0u);
    // The default span is 0x400 bytes: 0x3FC is its last word, and 0x400 is already outside.
    EXPECT_EQ(regs.read(0x3FC, 4), 0u);
    EXPECT_EQ(regs.find(0x400), vb::RegWrite::kNoReg) << "past the block";
    EXPECT_EQ(regs.read(0x0E, 2), 0xFFFFu) << "a half-word read of the upper half";
    EXPECT_EQ(regs.read(0x05, 1), 0x00u);
    EXPECT_EQ(regs.read(0x04, 1), 0xC0u);
}

TEST_F(Bank, UnmodelledBitsAreLoggedOncePerRegisterUntilReset) {
    wr(0x00, 0x0FFF);
    EXPECT_TRUE(logged.empty()) << "the modelled bits alone";
    wr(0x00, 0x1000);
    // Bit 13 is new in this write, yet nothing more is logged: the limit is per register, not per
    // bit.
    wr(0x00, 0x3000);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "CTL bits the model does not implement were set (0x00001000)");
    // A reset restores the values and arms the message again. The fixture's list keeps its first
    // entry, so the next one makes two.
    regs.reset();
    EXPECT_EQ(regs[kCtl], 0x10u);
    wr(0x00, 0x8000);
    EXPECT_EQ(logged.size(), 2u) << "logged again after a reset";
}

// A wide block: an enable register with its clear address, a status whose flag a read clears, a
// counter computed when read, and a register past the first KiB.
enum : size_t { kSet, kClr, kFlags, kCount, kFar, kWide };
// CLR has no value of its own: its alias sends writes and reads to SET. The flag at bit 16 lies
// outside the writable bits 0x7. The entries are not in offset order, so the lookup must not count
// on one.
constexpr std::array<vb::RegSpec, kWide> kWideSpecs{{
    {.name = "SET", .offset = 0x100, .set_w1 = 0x0000'00FF},
    {.name = "CLR", .offset = 0x180, .clear_w1 = 0x0000'00FF, .alias = kSet},
    {.name = "FLAGS", .offset = 0x010, .writable = 0x7, .clear_r = 0x1'0000},
    {.name = "COUNT", .offset = 0x018, .computed = true},
    {.name = "FAR", .offset = 0xF00, .writable = 0xFFFF'FFFF},
}};

struct WideBank : ::testing::Test {
    vb::RegRead rd(uint32_t offset, unsigned size = 4) {
        // The hook supplies the value of computed registers. It can ignore the index because COUNT
        // is the only one.
        return regs.read(offset, size, [this](size_t) { return counter; });
    }
    // Being const, this also requires that a peek can be made on a bank that must not change.
    vb::RegRead peek(uint32_t offset, unsigned size = 4) const {
        return regs.peek(offset, size, [this](size_t) { return counter; });
    }
    // The second argument widens the span to 4 KiB, without which FAR at 0xF00 would lie outside
    // the block.
    vb::RegisterBank<kWide, 0x1000> regs{kWideSpecs};
    uint32_t counter = 0x1234'5678;
};

TEST_F(WideBank, SetAndClearAddressesShareOneValueAndTouchOnlyTheOnesWritten) {
    struct Case {
        const char *what;
        uint32_t before, offset, value;
        unsigned size;
        uint32_t after;
    } cases[] = {
        {"a set leaves the bits written 0", 0x11, 0x100, 0x06, 4, 0x17},
        {"a clear leaves the bits written 0", 0x17, 0x180, 0x05, 4, 0x12},
        {"bits without an interrupt stay 0", 0x00, 0x100, 0xFFFF'FF00, 4, 0x00},
        {"a byte write clears in its byte only", 0xFF, 0x180, 0x01, 1, 0xFE},
        {"a byte above the bits clears nothing", 0xFF, 0x181, 0xFF, 1, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        regs[kSet] = c.before;
        const vb::RegWrite w = regs.write(c.offset, c.value, c.size);
        // The old value is that of SET even when the write goes to the clear address. For example,
        // 0x17 with 0x05 written to CLR reports 0x17 and leaves 0x12.
        EXPECT_EQ(w.old, c.before);
        EXPECT_EQ(regs[kSet], c.after);
        EXPECT_EQ(rd(0x100).value, c.after);
        EXPECT_EQ(rd(0x180).value, c.after) << "the clear address reads the enables";
    }
    // The written value is reported shifted to its byte but before masking: 0xAB at the second
    // byte is 0xAB00, although none of those bits can clear anything.
    EXPECT_EQ(regs.write(0x181, 0xAB, 1).written, 0xAB00u) << "the bytes written, in place";
}

TEST_F(WideBank, AReadClearsItsFlagAndAPeekDoesNot) {
    regs[kFlags] = 0x1'0003;
    EXPECT_EQ(peek(0x010).value, 0x1'0003u);
    // The upper half-word holds the flag's bit 16 as bit 0, and peeking at it must leave it set
    // for the read that follows.
    EXPECT_EQ(peek(0x012, 2).value, 0x1u);
    // The read returns the flag and clears it afterwards, so the caller still sees it once; the
    // writable bits 0x3 stay.
    EXPECT_EQ(rd(0x010).value, 0x1'0003u);
    EXPECT_EQ(rd(0x010).value, 0x3u) << "cleared by the first read";
    regs.write(0x010, 0xFFFF'FFFF, 4);
    EXPECT_EQ(regs[kFlags], 0x7u) << "a write does not set the flag";
}

TEST_F(WideBank, ComputedRegistersReadThroughTheHookAndTheSpanReachesPastOneKiB) {
    EXPECT_EQ(rd(0x018).reg, kCount);
    EXPECT_EQ(rd(0x018).value, 0x1234'5678u);
    // The hook returns the whole word and the bank cuts out the half asked for.
    EXPECT_EQ(rd(0x01A, 2).value, 0x1234u);
    // Changing the source between two accesses shows that the value is fetched each time and not
    // kept in the bank.
    counter = 7;
    EXPECT_EQ(peek(0x018).value, 7u);
    regs.write(0xF00, 0xCAFE, 4);
    EXPECT_EQ(rd(0xF00).value, 0xCAFEu);
    // 0xF04 is a hole inside the span, while 0x1000 is the first offset beyond it; both report no
    // register.
    EXPECT_EQ(rd(0xF04).reg, vb::RegWrite::kNoReg);
    EXPECT_EQ(rd(0x1000).reg, vb::RegWrite::kNoReg) << "past the block";
}

} // namespace
