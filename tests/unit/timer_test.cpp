// TIM2 through the bus: its update timing, prescaler and auto-reload, the update flag and its
// interrupt line, and a clock switch while it counts.
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modeltest;

// --- TIM2 -------------------------------------------------------------------------------------

class TimerTest : public ModelTest {
  protected:
    // Turns on TIM2's clock before any test touches its registers. Tests that build a board of
    // their own must repeat this.
    void SetUp() override { wr(kRccApb1Enr, kApb1Tim2); }
    // Timer clock 8 MHz: PSC 7 counts at 1 MHz, ARR 99 overflows every 100 us.
    static constexpr Tick kPeriod = vb::from_us(100);
    // The last write generates an update, which loads the prescaler at once and restarts the
    // counter. It also raises the update flag, so a test that waits for an overflow must clear the
    // flag first.
    void init(uint32_t psc = 7, uint32_t arr = 99) {
        wr(kTimPsc, psc);
        wr(kTimArr, arr);
        wr(kTimEgr, 1);
    }
    // Sets only the enable bit and keeps the rest of the register. The returned time, taken after
    // the write, is where the count begins.
    Tick start() {
        wr(kTimCr1, rd(kTimCr1) | 1);
        return board.now();
    }
    bool uif() { return rd(kTimSr) & 1u; }
};

TEST_F(TimerTest, UpdateGenerationRestartsAndRaisesTheFlagThenOverflowsEveryPeriod) {
    init();
    EXPECT_TRUE(uif());
    EXPECT_EQ(rd(kTimCnt), 0u);
    wr(kTimSr, 0);
    const Tick t0 = start();
    EXPECT_EQ(board.tim2().next_update(), t0 + kPeriod);
    run_to(t0 + kPeriod / 2);
    const uint32_t cnt = rd(kTimCnt);
    // One count lasts one microsecond, so the count equals the whole microseconds since the start.
    EXPECT_EQ(cnt, (board.now() - t0) / vb::kTicksPerUs);
    run_to(t0 + kPeriod - 100);
    EXPECT_FALSE(uif());
    run_to(t0 + kPeriod + 20);
    EXPECT_TRUE(uif());
    wr(kTimSr, 0);
    // Passes the overflows at two and three periods. The next one must still be an exact multiple
    // of the period from the start.
    run_to(t0 + 3 * kPeriod + 20);
    EXPECT_TRUE(uif());
    EXPECT_EQ(board.tim2().next_update(), t0 + 4 * kPeriod) << "no drift over periods";
}

TEST_F(TimerTest, PrescalerTakesEffectAtTheNextUpdate) {
    init();
    const Tick t0 = start();
    run_to(t0 + kPeriod / 2);
    wr(kTimPsc, 15);
    EXPECT_EQ(board.tim2().next_update(), t0 + kPeriod) << "this period keeps its prescaler";
    run_to(t0 + kPeriod + 10);
    // Prescaler 15 divides by 16, so 100 counts take 200 us. That period starts at the first
    // update and ends three periods after t0.
    EXPECT_EQ(board.tim2().next_update(), t0 + 3 * kPeriod) << "the next one is twice as long";
}

TEST_F(TimerTest, AutoReloadIsImmediateWithoutPreloadAndAtTheUpdateWithIt) {
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "ARPE" : "no ARPE");
        vb::Board b(model_options());
        b.bus_write(kRccApb1Enr, kApb1Tim2, 4);
        b.bus_write(kTimPsc, 7, 4);
        b.bus_write(kTimArr, 99, 4);
        b.bus_write(kTimEgr, 1, 4);
        // 0x80 turns on the preload of the auto-reload value, and 0x01 starts the counter.
        b.bus_write(kTimCr1, preload ? 0x81 : 0x01, 4);
        const Tick t0 = b.now();
        b.run_until(t0 + kPeriod / 2);
        // Written halfway, at about count 50. Without preload the running count goes on to 199,
        // making 200 us in all; with it, this period still ends at 99.
        b.bus_write(kTimArr, 199, 4);
        if (preload)
            EXPECT_EQ(b.tim2().next_update(), t0 + kPeriod);
        else
            EXPECT_EQ(b.tim2().next_update(), t0 + 2 * kPeriod);
    }
}

TEST_F(TimerTest, UpdateGenerationUnderUrsAndUdis) {
    struct Row {
        const char *name;
        uint32_t cr1;
        bool uif, reloads;
    } rows[] = {
        {"plain", 0, true, true},
        {"URS: only overflows raise the flag", 1u << 2, false, true},
        {"UDIS: no update event", 1u << 1, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vb::Board b(model_options());
        b.bus_write(kRccApb1Enr, kApb1Tim2, 4);
        b.bus_write(kTimCr1, r.cr1, 4);
        b.bus_write(kTimPsc, 7, 4);
        b.bus_write(kTimArr, 99, 4);
        // A nonzero count makes the restart by the update generation visible.
        b.bus_write(kTimCnt, 40, 4);
        b.bus_write(kTimEgr, 1, 4);
        EXPECT_EQ(bool(b.bus_read(kTimSr, 4) & 1u), r.uif);
        EXPECT_EQ(b.bus_read(kTimCnt, 4), 0u) << "the counter restarts in every case";
        // The row's own bits are written again with the enable bit, so its update mode stays in
        // force.
        b.bus_write(kTimCr1, r.cr1 | 1, 4);
        const Tick t0 = b.now();
        // Reloaded: 100 counts at 1 MHz; not reloaded: the reset prescaler, 100 counts at 8 MHz.
        EXPECT_EQ(b.tim2().next_update(), r.reloads ? t0 + kPeriod : t0 + 9 * 100);
    }
}

TEST_F(TimerTest, StatusFlagsClearOnlyWhereZeroIsWritten) {
    init();
    // Writing ones leaves the flags alone, so ~1u below clears the update flag and no other.
    wr(kTimSr, 0xFFFF);
    EXPECT_TRUE(uif());
    wr(kTimSr, ~1u);
    EXPECT_FALSE(uif());
}

TEST_F(TimerTest, InterruptLineIsTheUpdateFlagAndItsEnable) {
    init();
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq));
    wr(kTimDier, 1);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq)) << "flag already up: interrupts at once";
    // The pending bit cannot stay cleared while the flag holds the line high, so a handler must
    // clear the flag first.
    wr(NVIC_ICPR_ADDR, 1u << kTim2Irq);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq)) << "the line is still high: pending again";
    wr(kTimSr, 0);
    wr(NVIC_ICPR_ADDR, 1u << kTim2Irq);
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq)) << "flag cleared first, then the pending";
    const Tick t0 = start();
    run_to(t0 + kPeriod - 100);
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq));
    run_to(t0 + kPeriod + 10);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq));
}

TEST_F(TimerTest, ClockSwitchRetimesTheRunningCount) {
    // PLL ready but not selected: 72 MHz system, APB1 at 36 MHz, timers at 72 MHz.
    wr(kFlashAcr, 0x12);
    // The PLL's source and factor are set before it is switched on, as they cannot be changed
    // while it runs. The timers run at twice APB1's clock because APB1 is divided.
    wr(kRccCfgr, kPllSrcHse | pll_mul(9) | kPpre1Div2);
    set_bits(kRccCr, kHseOn | kPllOn);
    run_to(board.now() + vb::from_ms(3));
    ASSERT_TRUE(rd(kRccCr) & kPllRdy);

    // The PLL is not yet selected, so this still counts at 1 MHz.
    init();
    const Tick t0 = start();
    run_to(t0 + kPeriod / 2);
    set_bits(kRccCfgr, kSwPll);
    const Tick t_switch = board.now();
    ASSERT_EQ(board.rcc().tim_apb1_hz(), 72'000'000u);
    // About 50 counts of 8 timer clocks left, now at one tick each.
    const Tick left = board.tim2().next_update() - t_switch;
    // 50 counts of 8 clocks make 400 ticks, against 3600 before the switch. The lower bound leaves
    // room for the time that the register accesses take.
    EXPECT_GE(left, 380u);
    EXPECT_LE(left, 400u);
}

} // namespace
