// Exceptions on the virtual board: ordering and pre-emption, PRIMASK, SysTick timing,
// the suspendable main context and the CPU cost of interrupts.
#include "late_arrival_cases.h"
#include "vboard/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kIser0 = NVIC_ISER_ADDR, kIspr0 = NVIC_ISPR_ADDR, kIpr = NVIC_IPR_ADDR;
constexpr uint32_t kIcpr0 = NVIC_ICPR_ADDR, kIcsr = SCB_ICSR_ADDR;
constexpr uint32_t kStCtrl = SysTick_CTRL_ADDR, kStLoad = SysTick_LOAD_ADDR,
                   kStVal = SysTick_VAL_ADDR;
constexpr uint32_t kShpr3 = SCB_SHPR3_ADDR, kAircr = SCB_AIRCR_ADDR;
constexpr uint32_t kGpioAIdr = vb::layout::kGpioA.base + GPIO_IDR_OFS;
constexpr unsigned kTim2 = unsigned(vb::layout::kTim2.irq),
                   kUsart3 = unsigned(vb::layout::kUsart3.irq), kIrq5 = 5;

vb::Board *g_board = nullptr;
std::vector<std::string> g_trace;

void pend(unsigned irq) {
    g_board->bus_write(kIspr0 + 4 * (irq / 32), 1u << (irq % 32), 4);
}
void enable(unsigned irq) {
    g_board->bus_write(kIser0 + 4 * (irq / 32), 1u << (irq % 32), 4);
}

void tim2_handler() {
    g_trace.push_back("tim2 in");
    pend(kUsart3); // same priority: must wait for this handler to finish
    g_trace.push_back("tim2 out");
}
void usart3_handler() {
    g_trace.push_back("usart3");
}
void irq5_handler() {
    g_trace.push_back("irq5");
}
int g_systicks = 0;
void systick_handler() {
    ++g_systicks;
    if (g_trace.size() < 64)
        g_trace.push_back("systick");
}
void systick_pends_tim2() {
    g_trace.push_back("systick in");
    pend(kTim2); // higher priority: pre-empts at once
    g_trace.push_back("systick out");
}

class ExceptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_board = &board;
        g_trace.clear();
        g_systicks = 0;
        board.set_handler(vb::kIrqBase + kTim2, tim2_handler);
        board.set_handler(vb::kIrqBase + kUsart3, usart3_handler);
        board.set_handler(vb::kIrqBase + kIrq5, irq5_handler);
    }
    void start_systick(uint32_t reload, uint8_t prio) {
        board.bus_write(kShpr3 + 3, prio, 1);
        board.bus_write(kStLoad, reload, 4);
        board.bus_write(kStVal, 0, 4);
        board.bus_write(kStCtrl, 7, 4);
    }
    vb::Board board;
};

TEST_F(ExceptionTest, EqualPrioritiesRunLowerNumberFirstAndDoNotPreemptEachOther) {
    board.exec([] {
        g_board->set_primask(true);
        pend(kUsart3);
        pend(kTim2);
        enable(kUsart3);
        enable(kTim2);
        g_board->set_primask(false); // both pending at priority 0
        g_trace.push_back("main");
    });
    // TIM2 (28) goes before USART3 (39); the USART3 pending raised again inside TIM2 merges with
    // the one already pending and does not pre-empt: USART3 runs once, after TIM2 returns.
    const std::vector<std::string> want{"tim2 in", "tim2 out", "usart3", "main"};
    EXPECT_EQ(g_trace, want);
}

TEST_F(ExceptionTest, PriorityOrderBeatsExceptionNumber) {
    board.exec([] {
        g_board->set_primask(true);
        g_board->bus_write(kIpr + kIrq5, 0x10, 1); // IRQ 5 at priority 1
        pend(kIrq5);
        pend(kUsart3); // priority 0
        enable(kIrq5);
        enable(kUsart3);
        g_board->set_primask(false);
    });
    ASSERT_EQ(g_trace.size(), 2u);
    EXPECT_EQ(g_trace[0], "usart3");
    EXPECT_EQ(g_trace[1], "irq5");
}

TEST_F(ExceptionTest, PriorityZeroInterruptsPreemptSysTick) {
    board.set_handler(vb::kSysTickException, systick_pends_tim2);
    board.exec([&] {
        enable(kTim2);
        enable(kUsart3);
        start_systick(799, 0xF0);
        while (g_trace.size() < 3)
            g_board->spin();
        g_board->bus_write(kStCtrl, 0, 4);
    });
    ASSERT_GE(g_trace.size(), 4u);
    EXPECT_EQ(g_trace[0], "systick in");
    EXPECT_EQ(g_trace[1], "tim2 in");
    EXPECT_EQ(g_trace[2], "tim2 out");
    EXPECT_EQ(g_trace[3], "usart3"); // pended by TIM2, still above SysTick
}

// ICSR's VECTACTIVE names the exception being handled, the innermost of nested ones.
std::vector<unsigned> g_vectactive;
void note_vectactive() {
    g_vectactive.push_back(g_board->bus_read(kIcsr, 4) & 0x1FFu);
}
TEST_F(ExceptionTest, VectActiveIsTheExceptionBeingHandled) {
    g_vectactive.clear();
    board.set_handler(vb::kSysTickException, [] {
        note_vectactive();
        pend(kTim2); // pre-empts at once
        note_vectactive();
    });
    board.set_handler(vb::kIrqBase + kTim2, note_vectactive);
    board.exec([&] {
        note_vectactive();
        enable(kTim2);
        start_systick(799, 0xF0);
        while (g_vectactive.size() < 4)
            g_board->spin();
        g_board->bus_write(kStCtrl, 0, 4);
    });
    ASSERT_GE(g_vectactive.size(), 4u);
    const std::vector<unsigned> want{0, 15, vb::kIrqBase + kTim2, 15};
    EXPECT_EQ(std::vector<unsigned>(g_vectactive.begin(), g_vectactive.begin() + 4), want);
}

// Late arrival: an interrupt of higher priority that becomes pending while the core is still
// stacking for a lower one, up to the end of the entry, is taken first; the lower one follows by
// tail-chaining. Once the handler has begun, the interrupt pre-empts it instead; one of no higher
// group priority waits for it. SysTick is made pending with PRIMASK set and entered as PRIMASK
// is cleared; USART3's line pulses at the case's cycle. The SysTick handler reads a register:
// the check point where the host face can pre-empt it.
TEST_F(ExceptionTest, InterruptArrivingDuringAnEntryIsTakenByItsPriorityAndMoment) {
    using latecases::Order;
    ASSERT_EQ(vb::CpuCosts{}.exception_entry, unsigned(latecases::kEntry));
    // The cases are timed for 72 MHz with two wait states; this board stays on its reset clock,
    // so it is given those figures there.
    vb::Board::Options at72;
    at72.costs.exception_entry_8mhz = at72.costs.exception_entry;
    at72.costs.exception_return_8mhz = at72.costs.exception_return;
    at72.costs.tail_chain_8mhz = at72.costs.tail_chain;
    at72.costs.handler_body_8mhz = at72.costs.handler_body;
    for (const latecases::Case &c : latecases::kCases) {
        SCOPED_TRACE(c.what);
        vb::Board b(at72);
        g_board = &b;
        g_trace.clear();
        b.set_handler(vb::kSysTickException, [] {
            g_trace.push_back("systick in");
            (void)g_board->bus_read(kGpioAIdr, 4);
            g_trace.push_back("systick out");
        });
        static vb::Tick usart3_at;
        b.set_handler(vb::kIrqBase + kUsart3, [] {
            usart3_at = g_board->now();
            g_trace.push_back("usart3");
        });
        vb::Tick t0 = 0;
        b.exec([&] {
            enable(kUsart3);
            g_board->bus_write(kAircr, 0x05FA0000u | (c.prigroup << 8), 4);
            g_board->bus_write(kIpr + kUsart3, c.usart3_prio, 1);
            g_board->set_primask(true);
            g_board->bus_write(kShpr3 + 3, c.systick_prio, 1);
            g_board->bus_write(kStLoad, 0xFFFFFF, 4);
            g_board->bus_write(kStCtrl, 7, 4);
            g_board->bus_write(kIcsr, 1u << 26, 4); // SysTick pending
            // Clearing PRIMASK takes a cycle; the entry starts after it.
            const vb::Tick ct = g_board->cycle_ticks();
            t0 = g_board->now() + ct;
            g_board->events().at(t0 + vb::Tick(latecases::kEntry + c.at) * ct, [] {
                g_board->scs().set_irq_line(kUsart3, true);
                g_board->scs().set_irq_line(kUsart3, false);
            });
            g_board->set_primask(false);
            g_trace.push_back("main");
        });
        const std::vector<std::string> want =
            c.order == Order::Late
                ? std::vector<std::string>{"usart3", "systick in", "systick out", "main"}
            : c.order == Order::Nested
                ? std::vector<std::string>{"systick in", "usart3", "systick out", "main"}
                : std::vector<std::string>{"systick in", "systick out", "usart3", "main"};
        EXPECT_EQ(g_trace, want);
        if (c.order == Order::Late) {
            const vb::CpuCosts &k = b.costs();
            EXPECT_EQ(usart3_at, t0 + (k.exception_entry + k.handler_body) * b.cycle_ticks())
                << "USART3 entered in SysTick's place, after one entry";
        }
    }
    g_board = &board;
}

// A pending interrupt whose priority is raised above the running handler's pre-empts it at once.
TEST_F(ExceptionTest, RaisingAPendingInterruptsPriorityPreemptsTheHandler) {
    board.set_handler(vb::kSysTickException, [] {
        g_trace.push_back("systick in");
        enable(kTim2);
        g_board->bus_write(kIpr + kTim2, 0xF0, 1);
        pend(kTim2); // the SysTick's priority: waits
        g_trace.push_back("raising");
        g_board->bus_write(kIpr + kTim2, 0x00, 1);
        g_trace.push_back("systick out");
        g_board->bus_write(kStCtrl, 0, 4);
    });
    board.set_handler(vb::kIrqBase + kTim2, [] { g_trace.push_back("tim2"); });
    board.exec([&] {
        start_systick(999, 0xF0);
        while (g_trace.size() < 4)
            g_board->spin();
    });
    const std::vector<std::string> want{"systick in", "raising", "tim2", "systick out"};
    EXPECT_EQ(g_trace, want);
}

// A level interrupt whose line is still high stays pending when its pending bit is cleared.
TEST_F(ExceptionTest, ClearingThePendingBitOfAnAssertedLineLeavesItPending) {
    vb::Scs &core = board.scs();
    core.set_irq_line(kIrq5, true);
    ASSERT_TRUE(core.irq_pending(kIrq5));
    board.bus_write(kIcpr0, 1u << kIrq5, 4);
    EXPECT_TRUE(core.irq_pending(kIrq5));
    core.set_irq_line(kIrq5, false);
    EXPECT_TRUE(core.irq_pending(kIrq5)) << "the pending state outlasts the line";
    board.bus_write(kIcpr0, 1u << kIrq5, 4);
    EXPECT_FALSE(core.irq_pending(kIrq5));
}

// Stopping SysTick holds its counter; starting it again counts on from there.
TEST_F(ExceptionTest, SysTickCounterHoldsItsValueWhileStopped) {
    board.set_handler(vb::kSysTickException, systick_handler);
    vb::Tick restarted = 0;
    uint32_t held = 0, later = 0;
    board.exec([&] {
        start_systick(999, 0xF0);
        for (int i = 0; i < 30; ++i)
            g_board->spin();
        g_board->bus_write(kStCtrl, 0, 4);
        held = g_board->bus_read(kStVal, 4);
        for (int i = 0; i < 300; ++i) // time passes (a spin would wait for the next event)
            g_board->bus_read(kStLoad, 4);
        later = g_board->bus_read(kStVal, 4);
        g_board->bus_write(kStCtrl, 7, 4);
        restarted = g_board->now();
        while (g_systicks == 0)
            g_board->spin();
    });
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, 999u);
    EXPECT_EQ(later, held);
    // The first wrap comes `held` cycles after the restart, not a whole period.
    const vb::Tick wrap_by = restarted + vb::Tick(held + 40) * board.cycle_ticks();
    EXPECT_LT(board.now(), wrap_by);
}

TEST_F(ExceptionTest, MaskedSectionHoldsInterruptOffUntilUnmasked) {
    std::vector<std::string> seen;
    board.exec([&] {
        enable(kUsart3);
        g_board->set_primask(true);
        pend(kUsart3);
        g_trace.push_back("masked work");
        g_board->bus_read(kGpioAIdr, 4); // more register traffic: still held off
        g_trace.push_back("unmasking");
        g_board->set_primask(false);
        g_trace.push_back("after");
    });
    const std::vector<std::string> want{"masked work", "unmasking", "usart3", "after"};
    EXPECT_EQ(g_trace, want);
}

TEST_F(ExceptionTest, SysTickPeriodIsReloadPlusOneCoreCycles) {
    board.set_handler(vb::kSysTickException, systick_handler);
    // At reset the core runs at 8 MHz: reload 79 gives 80 cycles = 10 us per wrap, the first
    // one 80 cycles after the counter starts.
    vb::Tick started = 0;
    const vb::Tick t0 = board.now();
    board.exec([&] {
        start_systick(79, 0xF0);
        started = g_board->now();
        while (g_systicks < 10)
            g_board->spin();
    });
    const vb::Tick took = board.now() - started;
    EXPECT_GE(took, vb::from_us(100));
    EXPECT_LT(took, vb::from_us(107)); // plus the last handler's entry, body and return
    EXPECT_LT(started - t0, vb::from_us(10));
}

TEST_F(ExceptionTest, RunUntilSuspendsTheMainContextAndResumesIt) {
    int passes = 0;
    board.start([&] {
        for (;;) {
            ++passes;
            g_board->bus_read(kGpioAIdr, 4);
        }
    });
    board.run_until(vb::from_ms(1));
    const int at_1ms = passes;
    EXPECT_GT(at_1ms, 0);
    EXPECT_GE(board.now(), vb::from_ms(1));
    EXPECT_LT(board.now(), vb::from_ms(1) + vb::from_us(5));
    board.run_until(vb::from_ms(2));
    EXPECT_GT(passes, at_1ms);
}

TEST_F(ExceptionTest, InterruptLoadSlowsTheMainContextAndStarvationIsLogged) {
    board.set_handler(vb::kSysTickException, systick_handler);
    // 8 MHz core: a SysTick every 8 cycles costs more than its period.
    int passes = 0;
    board.start([&] {
        start_systick(7, 0xF0);
        for (;;) {
            ++passes;
            g_board->bus_read(kGpioAIdr, 4);
        }
    });
    board.run_until(vb::from_ms(5));
    EXPECT_LE(passes, 2);
    EXPECT_EQ(board.log().count("starved"), 1u);
    // Every SysTick that fell due was taken or merged: the handler ran about once per its
    // own cost, not once per period.
    EXPECT_GT(g_systicks, 1000);
    EXPECT_LT(g_systicks, 5000);
}

// An interrupt enabled without a handler in the vector table is logged when it is enabled; if
// it is taken all the same, that is logged too and the channel is switched off, where the chip
// would hang in its default handler.
TEST_F(ExceptionTest, InterruptWithoutAHandlerIsLoggedWhenEnabledAndWhenTaken) {
    constexpr unsigned kUsart1 = 37; // no handler set
    board.exec([] {
        enable(kTim2);
        enable(kUsart1);
        enable(kUsart1); // already enabled: nothing new to report
    });
    EXPECT_EQ(board.log().count("IRQ 37 enabled with no handler"), 1u) << board.log().dump();
    EXPECT_EQ(board.log().count("IRQ 28 enabled"), 0u) << board.log().dump();

    board.exec([] {
        pend(kUsart1);
        g_trace.push_back("main");
    });
    EXPECT_EQ(g_trace, std::vector<std::string>{"main"});
    EXPECT_EQ(board.log().count("exception 53 taken with no handler"), 1u) << board.log().dump();
    EXPECT_FALSE(board.scs().irq_enabled(kUsart1));
}

void slow_usart3_handler() {
    g_trace.push_back("slow in");
    for (int i = 0; i < 100; ++i)
        g_board->bus_read(kGpioAIdr, 4);
    g_trace.push_back("slow out");
}

// The board's check points follow the queue's next event time: it names the earliest event
// still to run after every scheduling, run and cancel, and while an event runs.
TEST(EventQueue, NextTimeFollowsEverySchedulingRunAndCancel) {
    vb::EventQueue q;
    std::vector<int> ran;
    vb::Tick seen_while_running = 0;
    EXPECT_EQ(q.next_time(), vb::kNever);
    const vb::EventQueue::Id late = q.at(300, [&] { ran.push_back(300); });
    EXPECT_EQ(q.next_time(), 300u);
    q.at(100, [&] {
        ran.push_back(100);
        q.at(150, [&] {
            ran.push_back(150);
            seen_while_running = q.next_time();
        });
    });
    EXPECT_EQ(q.next_time(), 100u);
    const vb::EventQueue::Id mid = q.at(200, [&] { ran.push_back(200); });
    q.run_due(120);
    EXPECT_EQ(q.next_time(), 150u);
    q.run_due(150);
    EXPECT_EQ(seen_while_running, 200u);
    EXPECT_EQ(q.next_time(), 200u);
    q.cancel(mid); // the first: the next is the one after it
    EXPECT_EQ(q.next_time(), 300u);
    q.cancel(late);
    EXPECT_EQ(q.next_time(), vb::kNever);
    q.run_due(1000);
    EXPECT_EQ(ran, (std::vector<int>{100, 150}));
}

TEST_F(ExceptionTest, ExecAfterAStopInsideAHandlerFinishesTheHandlerFirst) {
    board.set_handler(vb::kIrqBase + kUsart3, slow_usart3_handler);
    board.exec([] { enable(kUsart3); });
    board.events().at(board.now() + vb::from_us(5), [] {
        g_board->scs().set_irq_line(kUsart3, true);
        g_board->scs().set_irq_line(kUsart3, false);
    });
    board.run_for(vb::from_us(20)); // stops in the middle of the handler's 100 accesses
    ASSERT_EQ(g_trace, std::vector<std::string>{"slow in"});
    board.exec([] { pend(kUsart3); });
    const std::vector<std::string> want{"slow in", "slow out", "slow in", "slow out"};
    EXPECT_EQ(g_trace, want);
}

} // namespace
