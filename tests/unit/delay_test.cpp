// The microsecond time base on the virtual board: SysTick programming at both core clocks and
// the length of DelayUs/DelayMs in virtual time.
#include "vboard/board.h"

#include "delay.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

vb::Board *g_board = nullptr;
std::vector<vb::Tick> g_systicks; // entry time of every SysTick interrupt

// The firmware's handler, with the time of each interrupt noted.
void timed_systick() {
    g_systicks.push_back(g_board->now());
    SysTick_Handler();
}

// A crystal that starts well within the clock set-up's polling limit, so that SystemInit reaches
// 72 MHz. The delay's own timing counts from the store of its count: the call before it costs
// nothing here but where a test says so.
vb::Board::Options board_options(bool crystal = true, uint32_t delay_call = 0) {
    vb::Board::Options o;
    o.rcc.crystal = crystal;
    o.rcc.hse_start = vb::from_us(500);
    o.costs.delay_call = o.costs.delay_call_8mhz = delay_call;
    return o;
}

class DelayTest : public ::testing::Test {
  protected:
    explicit DelayTest(vb::Board::Options opt = board_options()) : board(opt) {}
    void SetUp() override {
        g_board = &board;
        g_systicks.clear();
        platform_seam_attach(&vb::Board::seam_ops(), &board);
        board.set_handler(vb::kSysTickException, timed_systick);
    }

    // Runs DelayUs(n) and returns its start time and the time it returned.
    struct Span {
        vb::Tick start, end;
        size_t first_tick; // index into g_systicks of the first interrupt after the start
    };
    Span timed(void (*delay)(uint32_t), uint32_t n) {
        Span s{};
        board.exec([&] {
            s.first_tick = g_systicks.size();
            s.start = board.now();
            delay(n);
            s.end = board.now();
        });
        return s;
    }

    vb::Board board;
};

TEST_F(DelayTest, DelayUsEndsAtTheNthSysTickWhateverThePhase) {
    board.exec([] {
        SystemInit();
        DelayInit();
    });
    const vb::CpuCosts costs{};
    const vb::Tick entry_latency =
        vb::Tick(costs.exception_entry + costs.handler_body) * board.cycle_ticks();
    // The delay may start anywhere in the running 1 us period.
    for (const vb::Tick phase : {0u, 1u, 17u, 36u, 71u}) {
        for (const uint32_t n : {1u, 2u, 10u, 250u}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", phase " + std::to_string(phase));
            board.run_for(phase + 1);
            const Span s = timed(DelayUs, n);
            const size_t ticks = g_systicks.size() - s.first_tick;
            ASSERT_EQ(ticks, n) << "interrupts taken during the delay";
            // The handler is entered a fixed latency after the counter wraps.
            const vb::Tick wrap = g_systicks[s.first_tick + n - 1] - entry_latency;
            EXPECT_GT(wrap - s.start, vb::from_us(n - 1));
            EXPECT_LE(wrap - s.start, vb::from_us(n));
            // It returns right after that interrupt, before the next one.
            EXPECT_LT(s.end - wrap, vb::from_us(1));
        }
    }
}

// The delay's call and set-up (charged at its hint) come before the store of its count: a SysTick
// that falls inside them is taken before the store and so does not count, and the delay ends one
// interrupt later than one whose call the interrupt does not reach.
class DelayCallTest : public DelayTest {
  protected:
    static constexpr uint32_t kCall = 30; // cycles
    DelayCallTest() : DelayTest(board_options(true, kCall)) {}
};

TEST_F(DelayCallTest, ASysTickInsideTheCallIsTakenBeforeTheCountIsStored) {
    board.exec([] {
        SystemInit();
        DelayInit();
    });
    const vb::Tick call = vb::Tick(kCall) * board.cycle_ticks();
    unsigned inside = 0, outside = 0;
    for (unsigned phase = 0; phase < 72; ++phase) {
        for (const uint32_t n : {1u, 3u}) {
            board.run_for(board.cycle_ticks());
            vb::Tick to_wrap = 0;
            size_t first = 0, ticks = 0;
            board.exec([&] {
                to_wrap = board.scs().systick_next() - board.now();
                first = g_systicks.size();
                DelayUs(n);
                ticks = g_systicks.size() - first;
            });
            SCOPED_TRACE("n " + std::to_string(n) + ", " + std::to_string(to_wrap) +
                         " ticks to the wrap");
            const bool in_call = to_wrap <= call;
            (in_call ? inside : outside) += 1;
            EXPECT_EQ(ticks, n + (in_call ? 1u : 0u));
        }
    }
    EXPECT_GT(inside, 0u);
    EXPECT_GT(outside, 0u);
}

TEST_F(DelayTest, ZeroDelaysReturnAtOnce) {
    board.exec([] {
        SystemInit();
        DelayInit();
    });
    for (auto delay : {DelayUs, DelayMs}) {
        const Span s = timed(delay, 0);
        EXPECT_LT(s.end - s.start, vb::from_us(1));
        EXPECT_EQ(g_systicks.size(), s.first_tick);
    }
}

TEST_F(DelayTest, DelayMsIsWholeMillisecondsOfSysTicks) {
    board.exec([] {
        SystemInit();
        DelayInit();
    });
    for (const uint32_t ms : {1u, 3u}) {
        SCOPED_TRACE("ms " + std::to_string(ms));
        board.run_for(29);
        const Span s = timed(DelayMs, ms);
        EXPECT_EQ(g_systicks.size() - s.first_tick, 1000u * ms);
        EXPECT_GT(s.end - s.start, vb::from_us(999u * ms));
        EXPECT_LE(s.end - s.start, vb::from_us(1000u * ms) + vb::from_us(1));
    }
}

TEST_F(DelayTest, SecondInitKeepsInterruptsOneMicrosecondApart) {
    board.exec([] {
        SystemInit();
        DelayInit();
    });
    board.run_for(vb::from_us(2) + 40); // the second init restarts the period mid-way
    board.exec([] { DelayInit(); });
    g_systicks.clear();
    board.run_for(vb::from_us(50));
    ASSERT_GE(g_systicks.size(), 49u);
    for (size_t i = 1; i < g_systicks.size(); ++i)
        EXPECT_EQ(g_systicks[i] - g_systicks[i - 1], vb::from_us(1));
}

// SysTick programming: reload from the core clock and the lowest priority: one interrupt per
// microsecond at 72 MHz, one every 9 us (72 cycles) on the 8 MHz internal oscillator, where a
// 1 us period of 8 cycles would be shorter than taking the interrupt.
struct ClockCase {
    const char *name;
    bool system_init; // false: the core stays on the 8 MHz internal oscillator of reset
    bool crystal;
    uint32_t reload;
    uint32_t period_us;
};

class DelayClockTest : public DelayTest, public ::testing::WithParamInterface<ClockCase> {
  protected:
    DelayClockTest() : DelayTest(board_options(GetParam().crystal)) {}
    void start() {
        bool done = false;
        board.exec(
            [&] {
                if (GetParam().system_init)
                    SystemInit();
                DelayInit();
                done = true;
            },
            vb::from_ms(30));
        ASSERT_TRUE(done);
    }
};

TEST_P(DelayClockTest, SysTickPeriodFromTheCoreClock) {
    start();
    vb::Scs &core = board.scs();
    EXPECT_EQ(core.systick_period_cycles(), GetParam().reload + 1);
    EXPECT_EQ(core.systick_period_cycles() * board.cycle_ticks(),
              vb::from_us(GetParam().period_us));
    EXPECT_EQ(core.priority_field(vb::kSysTickException), 0xF0) << "priority 15";
    EXPECT_EQ(board.log().count("starved"), 0u) << board.log().dump();
}

// Every delay lasts at least as long as asked once the period is longer than 1 us, whatever the
// phase of the running period, and not much more than two periods longer (the handler and the
// return out of the loop cost some microseconds at 8 MHz); DelayMs(n) is n such waits of
// 1000 us. (The 1 us period keeps its own bounds: DelayUsEndsAtTheNthSysTickWhateverThePhase.)
TEST_P(DelayClockTest, DelaysAreNeverShorterThanAsked) {
    if (GetParam().period_us == 1)
        GTEST_SKIP() << "1 us period";
    start();
    const vb::Tick period = vb::from_us(GetParam().period_us);
    for (const vb::Tick phase : {vb::Tick(0), vb::from_us(1), vb::from_us(4) + 3, period - 1}) {
        for (const uint32_t n : {1u, 2u, 8u, 9u, 10u, 18u, 100u, 4500u}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", phase " + std::to_string(phase));
            board.run_for(phase + 1);
            const Span s = timed(DelayUs, n);
            EXPECT_GE(s.end - s.start, vb::from_us(n));
            EXPECT_LT(s.end - s.start, vb::from_us(n) + 2 * period + vb::from_us(5));
        }
        const Span s = timed(DelayMs, 2);
        EXPECT_GE(s.end - s.start, vb::from_ms(2));
        EXPECT_LT(s.end - s.start, vb::from_ms(2) + 4 * period + vb::from_us(10));
    }
    const Span zero = timed(DelayUs, 0);
    EXPECT_EQ(g_systicks.size(), zero.first_tick) << "DelayUs(0) returns at once";
}

INSTANTIATE_TEST_SUITE_P(Clocks, DelayClockTest,
                         ::testing::Values(ClockCase{"pll_72MHz", true, true, 71, 1},
                                           ClockCase{"reset_8MHz", false, true, 71, 9},
                                           ClockCase{"no_crystal_8MHz", true, false, 71, 9}),
                         [](const ::testing::TestParamInfo<ClockCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
