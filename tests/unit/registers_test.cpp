// The register bank the models declare their registers with: masks, the sub-word merge, bits a
// written 0 clears, holes, and the log of bits the model does not implement.
#include "vboard/registers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : size_t { kCtl, kStatus, kData, kRegs };
constexpr std::array<vb::RegSpec, kRegs> kSpecs{{
    {"CTL", 0x00, 0x0000'0010, 0x0000'FFFF, 0, 0x0000'F000},
    {"STATUS", 0x04, 0x0000'00C0, 0x0000'0001, 0x0000'00F0},
    {"DATA", 0x0C, 0xFFFF'FFFF, 0x00FF'FFFF},
}};

struct Bank : ::testing::Test {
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
        regs.reset();
        const vb::RegWrite w = wr(c.offset, c.value, c.size);
        EXPECT_EQ(w.reg, c.reg);
        EXPECT_EQ(w.old, kSpecs[c.reg].reset);
        EXPECT_EQ(regs[c.reg], c.after);
    }
}

TEST_F(Bank, AWrittenZeroClearsFlagsAndAOneLeavesThem) {
    regs[kStatus] = 0x30;
    wr(0x04, 0xFFFF'FF5F); // clears bit 5, leaves 4, cannot set 6; writes bit 0 as 1
    EXPECT_EQ(regs[kStatus], 0x11u);
    wr(0x04, 0x00, 1); // the low byte: every flag and bit 0 cleared
    EXPECT_EQ(regs[kStatus], 0x00u);
    regs[kStatus] = 0xF0;
    wr(0x05, 0x00, 1); // a byte above the flags leaves them
    EXPECT_EQ(regs[kStatus], 0xF0u);
}

TEST_F(Bank, HolesReadZeroAndIgnoreWrites) {
    EXPECT_EQ(wr(0x08, 0xFFFF'FFFF).reg, vb::RegWrite::kNoReg);
    EXPECT_EQ(regs.read(0x08, 4), 0u);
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
    wr(0x00, 0x3000);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "CTL bits the model does not implement were set (0x00001000)");
    regs.reset();
    EXPECT_EQ(regs[kCtl], 0x10u);
    wr(0x00, 0x8000);
    EXPECT_EQ(logged.size(), 2u) << "logged again after a reset";
}

} // namespace
