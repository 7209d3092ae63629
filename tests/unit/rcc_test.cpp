// The RCC and the blocks it clocks and resets, through the bus: reset values, clock gating,
// reset bits, the crystal and PLL start-up and the clock limits.
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modeltest;

// --- reset values and clock gating ------------------------------------------------------------

TEST_F(ModelTest, RegistersComeOutOfResetWithTheChipsValues) {
    // The clocks go on first because a block whose clock is off reads 0 and logs writes to it,
    // which would hide reset values such as 0x44444444.
    wr(kRccApb2Enr, kApb2IopA | kApb2IopB | kApb2Afio);
    wr(kRccApb1Enr, kApb1Tim2 | kApb1Usart3);
    struct Row {
        const char *name;
        uint32_t addr, value;
    } rows[] = {
        {"RCC_CR", kRccCr, 0x00000083},
        {"RCC_CFGR", kRccCfgr, 0},
        {"RCC_AHBENR", kRcc + 0x14, 0x14},
        {"RCC_CSR", kRcc + 0x24, 0x0C000000},
        {"FLASH_ACR", kFlashAcr, 0x30},
        {"GPIOA_CRL", kGpioA + kCrl, 0x44444444},
        {"GPIOB_CRH", kGpioB + kCrh, 0x44444444},
        {"GPIOA_ODR", kGpioA + kOdr, 0},
        {"USART3_SR", kSr, 0x00C0},
        {"USART3_CR1", kCr1, 0},
        {"TIM2_ARR", kTimArr, 0xFFFF},
        {"TIM2_SR", kTimSr, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rd(r.addr), r.value) << r.name;
    // RCC_CFGR is 0 here, so the system runs undivided from the internal 8 MHz oscillator and APB1
    // has the same rate.
    EXPECT_EQ(board.rcc().sysclk_hz(), 8'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 8'000'000u);
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

// Each row goes through two clock-off episodes. Repeated writes within one episode add a single
// log entry, and switching the clock on and off again arms the message once more.
TEST_F(ModelTest, UnclockedBlocksIgnoreWritesReadZeroAndLogOncePerEpisode) {
    struct Row {
        const char *name;
        uint32_t reg, value, enable_reg, enable_bit, reset_value;
    } rows[] = {
        {"GPIOA", kGpioA + kCrl, 0x11111111, kRccApb2Enr, kApb2IopA, 0x44444444},
        {"USART3", kBrrReg, 0x341, kRccApb1Enr, kApb1Usart3, 0},
        {"TIM2", kTimArr, 0x1234, kRccApb1Enr, kApb1Tim2, 0xFFFF},
        {"AFIO", kAfio + 0x08, 0x1, kRccApb2Enr, kApb2Afio, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        board.log().clear();
        const std::string msg = std::string("write to ") + r.name + " while its clock is off";
        wr(r.reg, r.value);
        wr(r.reg, r.value);
        EXPECT_EQ(logged(msg.c_str()), 1u) << board.log().dump();
        // The GPIOA and TIM2 rows tell a gated read from an ordinary one, since their reset values
        // are not 0.
        EXPECT_EQ(rd(r.reg), 0u);
        set_bits(r.enable_reg, r.enable_bit);
        EXPECT_EQ(rd(r.reg), r.reset_value) << "the unclocked write must not land";
        // This clears the whole enable register, not just the row's bit. Nothing else on that bus
        // is needed, as each row switches on its own block.
        wr(r.enable_reg, 0);
        wr(r.reg, r.value);
        // The log is not cleared between the episodes, so the count is cumulative: one entry from
        // the first and one from the second.
        EXPECT_EQ(logged(msg.c_str()), 2u) << "a new clock-off episode is logged again";
    }
}

TEST_F(ModelTest, RccResetBitsPutEachBlockBackToItsResetState) {
    // With the clocks off the values written below would not land and the read back before the
    // reset would fail.
    wr(kRccApb2Enr, kApb2IopA | kApb2IopB | kApb2Afio);
    wr(kRccApb1Enr, kApb1Tim2 | kApb1Usart3);
    const uint32_t apb2rstr = kRcc + RCC_APB2RSTR_OFS, apb1rstr = kRcc + RCC_APB1RSTR_OFS;
    struct Row {
        const char *name;
        uint32_t reg, value, reset_reg, reset_bit, reset_value;
    } rows[] = {
        {"GPIOA", kGpioA + kCrl, 0x11111111, apb2rstr, 1u << 2, 0x44444444},
        {"GPIOB", kGpioB + kOdr, 0x00F0, apb2rstr, 1u << 3, 0},
        {"AFIO", kAfio + 0x08, 0x1, apb2rstr, 1u << 0, 0},
        {"USART3", kBrrReg, 0x341, apb1rstr, 1u << 18, 0},
        {"TIM2", kTimArr, 0x1234, apb1rstr, 1u << 0, 0xFFFF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        wr(r.reg, r.value);
        // This proves that the register has left its reset value. Without it, a row whose reset
        // value is 0 could pass although its write never landed.
        ASSERT_EQ(rd(r.reg), r.value);
        // Software both sets and releases a reset bit; the hardware does not clear it by itself,
        // hence the second write of 0.
        wr(r.reset_reg, r.reset_bit);
        wr(r.reset_reg, 0);
        // Reading 0x44444444 or 0xFFFF, and not 0, also shows that resetting a block leaves its
        // clock enable on.
        EXPECT_EQ(rd(r.reg), r.reset_value);
    }
    // A reset bit of a block the board does not model resets none of the others.
    wr(kGpioA + kCrl, 0x11111111);
    wr(apb2rstr, 1u << 5); // port D
    wr(apb2rstr, 0);
    // Port A was moved off its reset value 0x44444444 just before, so a stray reset would show
    // here.
    EXPECT_EQ(rd(kGpioA + kCrl), 0x11111111u);
}

// --- clocks -----------------------------------------------------------------------------------

TEST_F(ModelTest, CrystalThenPllStartAfterTheirStartUpTimesAndTheSwitchFollows) {
    // The PLL lock time is taken from default options, so the test relies on the fixture's board
    // using the same one. The crystal's 2 ms is written out below and pins that default.
    const vb::Rcc::Options times{};
    // The crystal: the chip datasheet's typical start-up time of an 8 MHz crystal, 2 ms.
    const Tick t0 = board.now();
    set_bits(kRccCr, kHseOn);
    // The two checks bracket the ready flag: still clear at 1.99 ms, set at 2.01 ms.
    run_to(t0 + vb::from_ms(2) - vb::from_us(10));
    EXPECT_FALSE(rd(kRccCr) & kHseRdy);
    run_to(t0 + vb::from_ms(2) + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kHseRdy);

    // The wait states must be in place before the switch to 72 MHz, or the model logs them as too
    // few and the empty log check at the end fails.
    wr(kFlashAcr, 0x12); // prefetch, 2 wait states
    // Source and factor are chosen while the PLL is still off, because the chip does not let them
    // change once it runs. 8 MHz x 9 gives 72 MHz, and the divider keeps APB1 at 36 MHz.
    wr(kRccCfgr, kPllSrcHse | pll_mul(9) | kPpre1Div2);
    const Tick t1 = board.now();
    set_bits(kRccCr, kPllOn);
    run_to(t1 + times.pll_lock - vb::from_us(10));
    EXPECT_FALSE(rd(kRccCr) & kPllRdy);
    run_to(t1 + times.pll_lock + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kPllRdy);

    set_bits(kRccCfgr, kSwPll);
    // Bits 2 and 3 report the clock really in use, as opposed to the one requested in the switch
    // bits.
    EXPECT_EQ(rd(kRccCfgr) & (3u << 2), kSwsPll);
    EXPECT_EQ(board.rcc().sysclk_hz(), 72'000'000u);
    EXPECT_EQ(board.rcc().hclk_hz(), 72'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 36'000'000u);
    EXPECT_EQ(board.rcc().pclk2_hz(), 72'000'000u);
    // The chip doubles the timer clock whenever APB1 is divided: 72 / 2 = 36 MHz for the bus, 2 x
    // 36 = 72 MHz for the timers.
    EXPECT_EQ(board.rcc().tim_apb1_hz(), 72'000'000u);
    EXPECT_EQ(board.cycle_ticks(), 1u);
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

TEST_F(ModelTest, PllStartedWithTheCrystalLocksOnlyAfterTheCrystalIsReady) {
    const vb::Rcc::Options times{};
    wr(kRccCfgr, kPllSrcHse | pll_mul(9));
    const Tick t0 = board.now();
    set_bits(kRccCr, kHseOn | kPllOn);
    // The longer of the two times would be enough for both if they ran side by side. The PLL still
    // being unlocked shows that its lock time starts counting only when the crystal is ready.
    run_to(t0 + std::max(times.hse_start, times.pll_lock) + vb::from_us(10));
    EXPECT_EQ(rd(kRccCr) & (kHseRdy | kPllRdy), kHseRdy);
    run_to(t0 + times.hse_start + times.pll_lock + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kPllRdy);
}

class NoCrystalTest : public ModelTest {
  protected:
    // Static, because its result is passed to the base class constructor before the derived object
    // exists. It starts from the common options so that only the crystal differs.
    static vb::Board::Options no_crystal() {
        vb::Board::Options o = model_options();
        o.rcc.crystal = false;
        return o;
    }
    NoCrystalTest() : ModelTest(no_crystal()) {}
};

TEST_F(NoCrystalTest, CrystalNeverReadyAndTheSystemStaysOnTheInternalOscillator) {
    wr(kRccCfgr, kPllSrcHse | pll_mul(9));
    set_bits(kRccCr, kHseOn | kPllOn);
    // The request is made although the PLL can never lock; the status bits must then stay at 0,
    // the internal oscillator.
    set_bits(kRccCfgr, kSwPll);
    // 100 ms is fifty times the crystal's usual 2 ms start-up, so a late start is ruled out.
    run_to(board.now() + vb::from_ms(100));
    EXPECT_EQ(rd(kRccCr) & (kHseRdy | kPllRdy), 0u);
    EXPECT_EQ(rd(kRccCfgr) & (3u << 2), 0u);
    EXPECT_EQ(board.rcc().sysclk_hz(), 8'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 8'000'000u);
}

TEST_F(ModelTest, ClockSettingsBeyondTheChipsLimitsAreLogged) {
    struct Row {
        unsigned mul;
        uint32_t ppre1, latency;
        const char *expected; // nullptr: nothing logged
    } rows[] = {
        {9, kPpre1Div2, 2, nullptr},
        {6, kPpre1Div2, 1, nullptr},       // 48 MHz needs only one wait state
        {9, 0, 2, "APB1 clock of 72 MHz"}, // APB1 undivided
        {9, kPpre1Div2, 1, "flash wait states"},
        {4, 0, 0, "flash wait states"}, // 32 MHz with none
        {16, kPpre1Div2, 2, "above the 72 MHz limit"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("PLL x" + std::to_string(r.mul));
        // Every row gets its own board, so clocks and log entries from one row cannot leak into
        // the next.
        vb::Board b(model_options());
        auto w = [&](uint32_t a, uint32_t v) { b.bus_write(a, v, 4); };
        w(kFlashAcr, 0x10 | r.latency);
        // 0x83 is the reset value of RCC_CR. These are whole-word writes, so it is repeated to
        // keep the internal oscillator running until the switch.
        w(kRccCr, 0x83 | kHseOn);
        w(kRccCfgr, kPllSrcHse | pll_mul(r.mul) | r.ppre1);
        w(kRccCr, 0x83 | kHseOn | kPllOn);
        // The switch is requested before the PLL is ready and takes effect by itself once it
        // locks.
        w(kRccCfgr, kPllSrcHse | pll_mul(r.mul) | r.ppre1 | kSwPll);
        b.run_for(vb::from_ms(3));
        // The limits matter only at the PLL's clock, so a row that never switched must stop here;
        // otherwise an empty log would prove nothing.
        ASSERT_EQ(b.bus_read(kRccCfgr, 4) & (3u << 2), kSwsPll);
        // Only the row's own message is counted. The x16 row runs at 128 MHz with APB1 at 64 MHz,
        // so other messages may appear beside it.
        if (r.expected)
            EXPECT_EQ(b.log().count(r.expected), 1u) << b.log().dump();
        else
            EXPECT_EQ(b.log().entries().size(), 0u) << b.log().dump();
    }
}

} // namespace
