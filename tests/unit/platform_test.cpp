// The chip-support layer on the virtual board: clock set-up, the serial port's divisor and bit
// timing, the tick timer's period, SysTick, NVIC priorities and pin configuration.
#include "vboard/board.h"
#include "vboard/serial_line.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUsart3Brr = USART3_BASE + USART_BRR_OFS;
constexpr uint32_t kUsart3Cr1 = USART3_BASE + USART_CR1_OFS;
constexpr unsigned kTim2Exception = vb::kIrqBase + TIM2_IRQn;

vb::Board *g_board = nullptr;
std::vector<vb::Tick> g_interrupts; // entry times of the handler under test

void tim2_handler() {
    g_interrupts.push_back(g_board->now());
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
}

void systick_handler() {
    g_interrupts.push_back(g_board->now());
}

vb::Board::Options board_options(bool crystal) {
    vb::Board::Options o;
    o.rcc.crystal = crystal;
    return o;
}

// A board with the layer attached; `crystal` selects whether the 8 MHz crystal starts.
class Platform : public ::testing::Test {
  protected:
    explicit Platform(bool crystal = true) : board(board_options(crystal)) {}
    void SetUp() override {
        g_board = &board;
        g_interrupts.clear();
        platform_seam_attach(&vb::Board::seam_ops(), &board);
    }
    void TearDown() override { g_board = nullptr; }

    void exec(const std::function<void()> &fn) { board.exec(fn, vb::from_seconds(5)); }

    // The serial port as the firmware opens it: pins, enable, then 9600 8N1 with Rx and Tx.
    void open_usart3() {
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART3, ENABLE);
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB | RCC_APB2Periph_AFIO, ENABLE);
        GPIO_InitTypeDef pins{GPIO_Pin_10, GPIO_Speed_10MHz, GPIO_Mode_AF_PP};
        GPIO_Init(GPIOB, &pins);
        pins.GPIO_Pin = GPIO_Pin_11;
        pins.GPIO_Mode = GPIO_Mode_IN_FLOATING;
        GPIO_Init(GPIOB, &pins);
        USART_Cmd(USART3, ENABLE);
        USART_InitTypeDef u;
        USART_StructInit(&u);
        USART_Init(USART3, &u);
    }

    // TIM2 as the firmware's tick sets it up: 72 MHz / 36000 / 500 = 4 Hz.
    void start_tim2() {
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
        TIM_TimeBaseInitTypeDef tb{35999, TIM_CounterMode_Up, 499, TIM_CKD_DIV1, 0};
        TIM_TimeBaseInit(TIM2, &tb);
        TIM_Cmd(TIM2, ENABLE);
        TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
    }

    vb::Board board;
};

class PlatformNoCrystal : public Platform {
  protected:
    PlatformNoCrystal() : Platform(false) {}
};

// --- clock set-up -----------------------------------------------------------------------------

TEST_F(Platform, SystemInitRunsTheChipAt72MHzFromTheCrystal) {
    RCC_ClocksTypeDef clocks{};
    exec([&] {
        SystemInit();
        SystemCoreClock = 0;
        SystemCoreClockUpdate();
        RCC_GetClocksFreq(&clocks);
    });
    EXPECT_EQ(board.rcc().sysclk_hz(), 72000000u);
    EXPECT_EQ(board.rcc().hclk_hz(), 72000000u);
    EXPECT_EQ(board.rcc().pclk2_hz(), 72000000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 36000000u);
    EXPECT_EQ(board.rcc().tim_apb1_hz(), 72000000u);
    EXPECT_EQ(board.flash().latency(), 2u);
    EXPECT_EQ(board.scs().vtor(), FLASH_BASE);
    EXPECT_EQ(SystemCoreClock, 72000000u);
    EXPECT_EQ(clocks.SYSCLK_Frequency, 72000000u);
    EXPECT_EQ(clocks.HCLK_Frequency, 72000000u);
    EXPECT_EQ(clocks.PCLK1_Frequency, 36000000u);
    EXPECT_EQ(clocks.PCLK2_Frequency, 72000000u);
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

TEST_F(PlatformNoCrystal, SystemInitStaysOnTheInternal8MHzOscillator) {
    vb::Tick took = 0;
    exec([&] {
        const vb::Tick t0 = board.now();
        SystemInit();
        took = board.now() - t0;
        SystemCoreClock = 72000000u;
        SystemCoreClockUpdate();
    });
    EXPECT_EQ(board.rcc().sysclk_hz(), 8000000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 8000000u);
    EXPECT_EQ(board.rcc().tim_apb1_hz(), 8000000u);
    EXPECT_EQ(SystemCoreClock, 8000000u);
    EXPECT_EQ(board.scs().vtor(), FLASH_BASE);
    // The crystal wait is bounded by its poll count, not by time.
    EXPECT_LT(took, vb::from_ms(50));
}

// A seam in front of the board's that counts the polls of the crystal's ready flag: the reads
// of the clock control register from the write that starts the crystal to the one that starts
// the PLL (or the end).
struct PollCountingSeam {
    vb::Board *board;
    bool waiting = false;
    uint32_t polls = 0;

    static PollCountingSeam &of(void *ctx) { return *static_cast<PollCountingSeam *>(ctx); }
    static uint32_t read(void *ctx, uint32_t addr, uint32_t size) {
        PollCountingSeam &s = of(ctx);
        if (addr == RCC_BASE + RCC_CR_OFS && s.waiting)
            ++s.polls;
        return vb::Board::seam_ops().read(s.board, addr, size);
    }
    static void write(void *ctx, uint32_t addr, uint32_t value, uint32_t size) {
        PollCountingSeam &s = of(ctx);
        if (addr == RCC_BASE + RCC_CR_OFS)
            s.waiting = (value & RCC_CR_HSEON) != 0 && (value & RCC_CR_PLLON) == 0;
        vb::Board::seam_ops().write(s.board, addr, value, size);
    }
    static void spin(void *ctx) { vb::Board::seam_ops().spin(of(ctx).board); }
    static void set_primask(void *ctx, uint32_t v) {
        vb::Board::seam_ops().set_primask(of(ctx).board, v);
    }
    static uint32_t get_primask(void *ctx) {
        return vb::Board::seam_ops().get_primask(of(ctx).board);
    }
    // No inline reads and no input-read entry: every poll comes here to be counted.
    static constexpr platform_seam_ops ops{read,    write,   spin,    set_primask, get_primask,
                                           nullptr, nullptr, nullptr, nullptr};
};

// The crystal's ready flag is polled HSE_STARTUP_TIMEOUT times at most, which at the internal
// oscillator's 8 MHz lasts at least 10 ms (five times the 2 ms an 8 MHz crystal typically
// takes): a crystal that is up within the wait is used, one that is not leaves the chip on the
// internal 8 MHz oscillator. A poll costs 12 cycles on this board (1.5 us), more than on the
// chip, so the whole wait lasts about 20 ms here.
TEST(SystemInitCrystalWait, WaitsAtLeastTenMillisecondsForTheCrystal) {
    struct Case {
        const char *name;
        bool crystal;
        vb::Tick hse_start;
        uint32_t sysclk;
    };
    for (const Case c : {Case{"crystal up after 0.5 ms", true, vb::from_us(500), 72000000u},
                         Case{"crystal up after 2 ms", true, vb::from_ms(2), 72000000u},
                         Case{"crystal up after 3 ms", true, vb::from_ms(3), 72000000u},
                         Case{"crystal up after 10 ms", true, vb::from_ms(10), 72000000u},
                         Case{"crystal up after 25 ms", true, vb::from_ms(25), 8000000u},
                         Case{"no crystal", false, 0, 8000000u}}) {
        SCOPED_TRACE(c.name);
        vb::Board::Options o = board_options(c.crystal);
        if (c.crystal)
            o.rcc.hse_start = c.hse_start;
        vb::Board board(o);
        PollCountingSeam seam{&board};
        platform_seam_attach(&PollCountingSeam::ops, &seam);
        vb::Tick took = 0;
        board.exec([&] {
            const vb::Tick t0 = board.now();
            SystemInit();
            took = board.now() - t0;
            SystemCoreClockUpdate();
        });
        EXPECT_EQ(board.rcc().sysclk_hz(), c.sysclk);
        EXPECT_EQ(SystemCoreClock, c.sysclk);
        EXPECT_GE(seam.polls, 1u);
        EXPECT_LE(seam.polls, HSE_STARTUP_TIMEOUT);
        if (c.sysclk == 8000000u) {
            EXPECT_EQ(seam.polls, HSE_STARTUP_TIMEOUT) << "the wait runs its whole count";
            // Six cycles a poll is the least the loop can take on the chip.
            EXPECT_GE(uint64_t{HSE_STARTUP_TIMEOUT} * 6u * 1000u / 8u, 10'000'000u)
                << "ns the wait lasts at least on the chip";
            EXPECT_GE(took, vb::from_ms(10));
        }
        EXPECT_EQ(board.scs().vtor(), FLASH_BASE);
    }
}

TEST_F(Platform, SystemInitRestoresTheResetClockConfigurationFirst) {
    // A clock set-up left over from before a soft restart: HSE, PLL x16 from HSE/2, MCO on.
    exec([] {
        mmio_write32(RCC_BASE + RCC_CR_OFS, mmio_read32(RCC_BASE + RCC_CR_OFS) | RCC_CR_HSEON);
        mmio_write32(RCC_BASE + RCC_CFGR_OFS,
                     RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLSRC | (0xEu << 18) | (0x4u << 24));
        SystemInit();
    });
    exec([] {
        const uint32_t cfgr = mmio_read32(RCC_BASE + RCC_CFGR_OFS);
        EXPECT_EQ(cfgr & (RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_MCO | RCC_CFGR_USBPRE),
                  RCC_CFGR_PLLMULL9);
    });
    EXPECT_EQ(board.rcc().sysclk_hz(), 72000000u);
}

// --- serial port ------------------------------------------------------------------------------

struct BaudCase {
    bool crystal;
    uint32_t brr;
    vb::Tick bit_ticks; // BRR / PCLK1 in 72 MHz ticks
};

class UsartBaud : public Platform, public ::testing::WithParamInterface<BaudCase> {
  protected:
    UsartBaud() : Platform(GetParam().crystal) {}
};

TEST_P(UsartBaud, NinetySixHundredBaudFromTheBusClockAtTheCall) {
    struct Sent {
        vb::Tick start;
        uint8_t byte;
        vb::Tick bit;
    };
    std::vector<Sent> sent;
    board.usart3().on_tx_byte = [&](vb::Tick start, uint8_t byte, vb::Tick bit) {
        sent.push_back({start, byte, bit});
    };
    uint32_t brr = 0, cr1 = 0;
    exec([&] {
        SystemInit();
        open_usart3();
        brr = mmio_read32(kUsart3Brr);
        cr1 = mmio_read32(kUsart3Cr1);
        USART_SendData(USART3, 0x5A);
        while (USART_GetFlagStatus(USART3, USART_FLAG_TXE) == RESET)
            platform_spin_hint();
        USART_SendData(USART3, 0x1A5); // 9-bit value: only the low 8 bits go out in 8N1
        while (USART_GetFlagStatus(USART3, USART_FLAG_TC) == RESET)
            platform_spin_hint();
    });
    EXPECT_EQ(brr, GetParam().brr);
    // The port stayed enabled through USART_Init; 8 bits, no parity, both directions.
    EXPECT_EQ(cr1 & (USART_CR1_UE | USART_CR1_M | USART_CR1_PCE | USART_CR1_TE | USART_CR1_RE),
              USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
    EXPECT_EQ(board.usart3().bit_ticks(), GetParam().bit_ticks);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].byte, 0x5A);
    EXPECT_EQ(sent[1].byte, 0xA5);
    EXPECT_EQ(sent[0].bit, GetParam().bit_ticks);
    // Back to back: the second character starts as the first one's stop bit ends.
    EXPECT_EQ(sent[1].start - sent[0].start, 10 * GetParam().bit_ticks);
}

// 36 MHz: 234 6/16 = 3750 bus clocks a bit, exactly 9600 baud. 8 MHz: 52 1/16 = 833 clocks.
INSTANTIATE_TEST_SUITE_P(
    Clocks, UsartBaud, ::testing::Values(BaudCase{true, 0xEA6, 7500}, BaudCase{false, 0x341, 7497}),
    [](const auto &p) { return std::string(p.param.crystal ? "Crystal36MHz" : "Hsi8MHz"); });

TEST_F(Platform, ReceiveInterruptStatusNeedsBothTheFlagAndItsEnable) {
    exec([&] { open_usart3(); });
    vb::UartSender peer(board.usart3().rx_line(), board.usart3().bit_ticks());
    peer.send(board.now() + vb::from_us(100), 0x3C);
    board.run_until(peer.busy_until() + vb::from_us(200));

    exec([] {
        EXPECT_EQ(USART_GetFlagStatus(USART3, USART_FLAG_RXNE), SET);
        EXPECT_EQ(USART_GetITStatus(USART3, USART_IT_RXNE), RESET); // RXNEIE still off
        USART_ITConfig(USART3, USART_IT_RXNE, ENABLE);
        EXPECT_EQ(USART_GetITStatus(USART3, USART_IT_RXNE), SET);
        EXPECT_EQ(USART_GetITStatus(USART3, USART_IT_TXE), RESET); // TXE set, TXEIE off
        EXPECT_EQ(USART_ReceiveData(USART3), 0x3C);
        EXPECT_EQ(USART_GetITStatus(USART3, USART_IT_RXNE), RESET); // the read took the byte
        // The receive enable is bit 5 of CR1 and nothing else changed there.
        EXPECT_EQ(mmio_read32(kUsart3Cr1) & 0x1F0u, 0x020u);
    });
}

// --- tick timer -------------------------------------------------------------------------------

struct TickCase {
    bool crystal;
    vb::Tick period;
};

class TimerPeriod : public Platform, public ::testing::WithParamInterface<TickCase> {
  protected:
    TimerPeriod() : Platform(GetParam().crystal) {}
};

TEST_P(TimerPeriod, UpdatePendingAtOnceThenEveryPeriod) {
    board.set_handler(kTim2Exception, tim2_handler);
    vb::Tick started = 0;
    exec([&] {
        SystemInit();
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
        TIM_TimeBaseInitTypeDef tb{35999, TIM_CounterMode_Up, 499, TIM_CKD_DIV1, 0};
        TIM_TimeBaseInit(TIM2, &tb);
        // The update generated by the set-up is flagged, but not an interrupt source yet.
        EXPECT_EQ(TIM_GetFlagStatus(TIM2, TIM_FLAG_Update), SET);
        EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), RESET);
        TIM_Cmd(TIM2, ENABLE);
        started = board.now();
        TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
        EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), SET);
        EXPECT_TRUE(g_interrupts.empty()); // the channel is still off in the NVIC
        NVIC_InitTypeDef nv{TIM2_IRQn, 0, 1, ENABLE};
        NVIC_Init(&nv);
        EXPECT_EQ(g_interrupts.size(), 1u); // taken right after the channel is enabled
    });
    board.run_until(started + 4 * GetParam().period + GetParam().period / 2);
    ASSERT_EQ(g_interrupts.size(), 5u);
    for (size_t i = 1; i < g_interrupts.size(); ++i) {
        // Each update is taken a few core cycles after the overflow.
        const vb::Tick due = started + i * GetParam().period;
        EXPECT_GE(g_interrupts[i], due) << i;
        EXPECT_LT(g_interrupts[i], due + vb::from_us(5)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, TimerPeriod,
                         ::testing::Values(TickCase{true, vb::from_ms(250)},
                                           TickCase{false, vb::from_ms(2250)}),
                         [](const auto &p) {
                             return std::string(p.param.crystal ? "Crystal72MHz" : "Hsi8MHz");
                         });

TEST_F(Platform, ClearingTheUpdateFlagLeavesTheOtherTimerFlags) {
    exec([&] {
        start_tim2();
        mmio_write32(TIM2_BASE + TIM_EGR_OFS, 0x1Eu); // capture/compare events 1..4
        const uint32_t before = mmio_read32(TIM2_BASE + TIM_SR_OFS);
        TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
        const uint32_t after = mmio_read32(TIM2_BASE + TIM_SR_OFS);
        EXPECT_EQ(before & 0x1Fu, 0x1Fu);
        EXPECT_EQ(after, before & ~TIM_SR_UIF);
    });
}

// --- SysTick ----------------------------------------------------------------------------------

TEST_F(Platform, SysTickConfigGivesA1usInterruptAtTheLowestPriority) {
    board.set_handler(vb::kSysTickException, systick_handler);
    uint32_t result = 99;
    vb::Tick started = 0;
    exec([&] {
        SystemInit();
        result = SysTick_Config(72);
        started = board.now();
        EXPECT_EQ(mmio_read32(SysTick_LOAD_ADDR), 71u);
        EXPECT_EQ(mmio_read32(SysTick_CTRL_ADDR) & 0x7u, 0x7u);
        EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 15u);
        EXPECT_EQ(mmio_read32(SCB_SHPR3_ADDR) >> 24, 0xF0u);
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(board.scs().systick_period_cycles(), 72u);
    board.run_until(started + vb::from_us(100));
    // One interrupt per microsecond: 100 in 100 us, give or take the one in progress.
    EXPECT_GE(g_interrupts.size(), 99u);
    EXPECT_LE(g_interrupts.size(), 101u);
    for (size_t i = 1; i < g_interrupts.size(); ++i)
        EXPECT_EQ(g_interrupts[i] - g_interrupts[i - 1], vb::from_us(1)) << i;
}

TEST_F(Platform, SysTickConfigRefusesAReloadBeyond24BitsAndChangesNothing) {
    exec([] {
        ASSERT_EQ(SysTick_Config(1000), 0u);
        NVIC_SetPriority(SysTick_IRQn, 3);
        const uint32_t load = mmio_read32(SysTick_LOAD_ADDR);
        const uint32_t ctrl = mmio_read32(SysTick_CTRL_ADDR) & 0x7u;
        for (uint32_t ticks : {0x1000000u, 0x1000001u, 0xFFFFFFFFu, 0u}) {
            EXPECT_EQ(SysTick_Config(ticks), 1u) << ticks;
            EXPECT_EQ(mmio_read32(SysTick_LOAD_ADDR), load) << ticks;
            EXPECT_EQ(mmio_read32(SysTick_CTRL_ADDR) & 0x7u, ctrl) << ticks;
            EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 3u) << ticks;
        }
        // The largest reload that fits is accepted.
        EXPECT_EQ(SysTick_Config(0xFFFFFF), 0u);
        EXPECT_EQ(mmio_read32(SysTick_LOAD_ADDR), 0xFFFFFEu);
    });
}

// --- NVIC -------------------------------------------------------------------------------------

struct PriorityCase {
    uint32_t group; // 0: leave AIRCR at its reset value
    uint8_t preemption, sub;
    uint32_t priority; // resulting 4-bit priority
};

class NvicPriority : public Platform, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(NvicPriority, InitDerivesThePriorityFromTheGrouping) {
    const PriorityCase c = GetParam();
    exec([&] {
        if (c.group != 0)
            NVIC_PriorityGroupConfig(c.group);
        NVIC_InitTypeDef nv{USART3_IRQn, c.preemption, c.sub, ENABLE};
        NVIC_Init(&nv);
        EXPECT_EQ(NVIC_GetPriority(USART3_IRQn), c.priority);
    });
    EXPECT_TRUE(board.scs().irq_enabled(USART3_IRQn));
    EXPECT_EQ(board.scs().priority_field(vb::kIrqBase + USART3_IRQn), c.priority << 4);
}

INSTANTIATE_TEST_SUITE_P(
    Groupings, NvicPriority,
    ::testing::Values(PriorityCase{0, 0, 1, 0},   // the firmware's call, reset grouping
                      PriorityCase{0, 15, 15, 0}, // reset grouping: 0 whatever is passed
                      PriorityCase{NVIC_PriorityGroup_4, 5, 3, 5},
                      PriorityCase{NVIC_PriorityGroup_2, 2, 3, 11},
                      PriorityCase{NVIC_PriorityGroup_0, 9, 6, 6},
                      PriorityCase{NVIC_PriorityGroup_1, 1, 9, 9})); // sub masked to 3 bits: 8|1

TEST_F(Platform, NvicInitWithDisableTurnsTheChannelOff) {
    exec([] {
        NVIC_EnableIRQ(TIM2_IRQn);
        NVIC_InitTypeDef nv{TIM2_IRQn, 0, 0, DISABLE};
        NVIC_Init(&nv);
    });
    EXPECT_FALSE(board.scs().irq_enabled(TIM2_IRQn));
}

TEST_F(Platform, NvicChannelsAboveThirtyOneUseTheSecondRegister) {
    exec([] {
        NVIC_EnableIRQ(USART3_IRQn);
        NVIC_SetPendingIRQ(EXTI15_10_IRQn); // disabled: stays pending, not taken
        EXPECT_EQ(NVIC_GetPendingIRQ(EXTI15_10_IRQn), 1u);
        EXPECT_EQ(NVIC_GetPendingIRQ(USART3_IRQn), 0u);
        NVIC_ClearPendingIRQ(EXTI15_10_IRQn);
        EXPECT_EQ(NVIC_GetPendingIRQ(EXTI15_10_IRQn), 0u);
    });
    EXPECT_TRUE(board.scs().irq_enabled(USART3_IRQn));
    EXPECT_FALSE(board.scs().irq_enabled(USART3_IRQn - 32));
}

// --- interrupt order as the firmware configures it ---------------------------------------------

// TIM2 through NVIC_Init with pre-emption 0 and sub-priority 1 at the reset grouping, USART3
// through NVIC_EnableIRQ, SysTick through SysTick_Config: the two device interrupts end level at
// 0 and SysTick at 15. Handlers note their entry and exit and can pend other interrupts.
std::vector<std::string> g_order;
std::vector<IRQn_Type> g_pend_in_tim2, g_pend_in_usart3, g_pend_in_systick;

void pend_all(std::vector<IRQn_Type> &list) {
    for (IRQn_Type irq : list)
        NVIC_SetPendingIRQ(irq);
    list.clear();
}
void order_tim2() {
    g_order.push_back("tim2 in");
    pend_all(g_pend_in_tim2);
    g_order.push_back("tim2 out");
}
void order_usart3() {
    g_order.push_back("usart3 in");
    pend_all(g_pend_in_usart3);
    g_order.push_back("usart3 out");
}
void order_systick() {
    if (g_pend_in_systick.empty())
        return;
    g_order.push_back("systick in");
    mmio_write32(SysTick_CTRL_ADDR, 0); // once is enough
    pend_all(g_pend_in_systick);
    g_order.push_back("systick out");
}

TEST_F(Platform, InterruptsAtTheFirmwaresPrioritiesTakeTurnsAndPreemptSysTick) {
    board.set_handler(kTim2Exception, order_tim2);
    board.set_handler(vb::kIrqBase + USART3_IRQn, order_usart3);
    board.set_handler(vb::kSysTickException, order_systick);
    struct Case {
        const char *name;
        std::vector<IRQn_Type> masked, in_tim2, in_usart3, in_systick;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"both pending together: lower number first",
         {USART3_IRQn, TIM2_IRQn},
         {},
         {},
         {},
         {"tim2 in", "tim2 out", "usart3 in", "usart3 out", "main"}},
        {"USART3 pended inside TIM2 waits for it",
         {TIM2_IRQn},
         {USART3_IRQn},
         {},
         {},
         {"tim2 in", "tim2 out", "usart3 in", "usart3 out", "main"}},
        {"TIM2 pended inside USART3 waits for it",
         {USART3_IRQn},
         {},
         {TIM2_IRQn},
         {},
         {"usart3 in", "usart3 out", "tim2 in", "tim2 out", "main"}},
        // Each one pre-empts SysTick as soon as it is pended.
        {"both pre-empt SysTick",
         {},
         {},
         {},
         {USART3_IRQn, TIM2_IRQn},
         {"systick in", "usart3 in", "usart3 out", "tim2 in", "tim2 out", "systick out", "main"}},
    };
    exec([] {
        SystemInit();
        NVIC_InitTypeDef nv{TIM2_IRQn, 0, 1, ENABLE};
        NVIC_Init(&nv);
        NVIC_EnableIRQ(USART3_IRQn);
        EXPECT_EQ(NVIC_GetPriority(TIM2_IRQn), 0u);
        EXPECT_EQ(NVIC_GetPriority(USART3_IRQn), 0u);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_order.clear();
        g_pend_in_tim2 = c.in_tim2;
        g_pend_in_usart3 = c.in_usart3;
        g_pend_in_systick = c.in_systick;
        exec([&] {
            // Pended inside a masked section: held off until the mask is lifted, then taken
            // before the main context goes on.
            irq_disable();
            for (IRQn_Type irq : c.masked)
                NVIC_SetPendingIRQ(irq);
            g_order.push_back("masked");
            irq_enable();
            if (!c.in_systick.empty()) {
                (void)SysTick_Config(72);
                while (!g_pend_in_systick.empty())
                    platform_spin_hint();
            }
            g_order.push_back("main");
        });
        std::vector<std::string> want{"masked"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(g_order, want);
    }
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

// --- GPIO -------------------------------------------------------------------------------------

TEST_F(Platform, PinsTakeTheirModeAndLevels) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB, ENABLE);
        GPIO_InitTypeDef out{GPIO_Pin_0 | GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3, GPIO_Speed_2MHz,
                             GPIO_Mode_Out_PP};
        GPIO_Init(GPIOA, &out);
        GPIO_ResetBits(GPIOA, GPIO_Pin_0 | GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3);
        GPIO_SetBits(GPIOA, GPIO_Pin_1);
        GPIO_InitTypeDef in{GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10, GPIO_Speed_50MHz, GPIO_Mode_IPU};
        GPIO_Init(GPIOA, &in);
        GPIO_InitTypeDef down{GPIO_Pin_15, GPIO_Speed_50MHz, GPIO_Mode_IPD};
        GPIO_Init(GPIOA, &down);

        // A pull-up input with nothing attached reads 1, a pull-down one 0.
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_8), Bit_SET);
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_10), Bit_SET);
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_15), Bit_RESET);
        // Outputs read back their own levels, on both the direct and the library reads.
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1), Bit_SET);
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_0), Bit_RESET);
        EXPECT_EQ(GPIO_ReadIDR(GPIOA) & 0x000Fu, 0x0002u);
        GPIO_WriteBSRR(GPIOA, GPIO_Pin_3 | (GPIO_Pin_1 << 16));
        EXPECT_EQ(GPIO_ReadInputData(GPIOA) & 0x000Fu, 0x0008u);
        GPIO_WriteBRR(GPIOA, GPIO_Pin_3);
        GPIO_WriteBit(GPIOA, GPIO_Pin_2, Bit_SET);
        EXPECT_EQ(GPIO_ReadIDR(GPIOA) & 0x000Fu, 0x0004u);
        EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOA, GPIO_Pin_2), Bit_SET);
    });
    vb::GpioPort &a = board.gpio('A');
    for (unsigned pin : {0u, 1u, 2u, 3u})
        EXPECT_EQ(a.mode(pin), vb::PinMode::OutPushPull) << pin;
    for (unsigned pin : {8u, 9u, 10u})
        EXPECT_EQ(a.mode(pin), vb::PinMode::PullUpIn) << pin;
    EXPECT_EQ(a.mode(15), vb::PinMode::PullDownIn);
    // Pins named in no call keep their reset mode.
    for (unsigned pin : {4u, 7u, 11u, 14u})
        EXPECT_EQ(a.mode(pin), vb::PinMode::FloatingIn) << pin;
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

TEST_F(Platform, PinConfigurationLeavesTheOtherPinsOfThePortAlone) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
        GPIO_InitTypeDef leds{GPIO_Pin_5 | GPIO_Pin_6 | GPIO_Pin_7 | GPIO_Pin_8, GPIO_Speed_50MHz,
                              GPIO_Mode_Out_PP};
        GPIO_Init(GPIOB, &leds);
        GPIO_SetBits(GPIOB, GPIO_Pin_5 | GPIO_Pin_8);
        // Reconfiguring the display's data-direction-like group on pins 13..15 and the
        // serial pins must not move the LEDs.
        GPIO_InitTypeDef ctrl{GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15, GPIO_Speed_50MHz,
                              GPIO_Mode_IPU};
        GPIO_Init(GPIOB, &ctrl);
        GPIO_InitTypeDef tx{GPIO_Pin_10, GPIO_Speed_10MHz, GPIO_Mode_AF_PP};
        GPIO_Init(GPIOB, &tx);
    });
    vb::GpioPort &b = board.gpio('B');
    for (unsigned pin : {5u, 6u, 7u, 8u})
        EXPECT_EQ(b.mode(pin), vb::PinMode::OutPushPull) << pin;
    EXPECT_TRUE(b.level(5));
    EXPECT_FALSE(b.level(6));
    EXPECT_FALSE(b.level(7));
    EXPECT_TRUE(b.level(8));
    EXPECT_EQ(b.mode(10), vb::PinMode::AltPushPull);
    EXPECT_EQ(b.mode(13), vb::PinMode::PullUpIn);
    EXPECT_EQ(b.mode(9), vb::PinMode::FloatingIn);
    EXPECT_EQ(b.mode(11), vb::PinMode::FloatingIn);
}

TEST_F(Platform, APressedButtonReadsLow) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
        GPIO_InitTypeDef in{GPIO_Pin_9, GPIO_Speed_50MHz, GPIO_Mode_IPU};
        GPIO_Init(GPIOA, &in);
    });
    board.gpio('A').set_external(9, vb::Drive::Low);
    exec([] { EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_RESET); });
    board.gpio('A').set_external(9, vb::Drive::None);
    exec([] { EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_SET); });
}

// The firmware's polls of an input register are answered inline by the seam while nothing falls
// due: they cost what a GPIO input read costs, see every change of the pins, and stop at once when
// the port's clock goes off (read 0 and logged, as the bus has it).
TEST_F(Platform, InputPollsCostAnInputReadFollowThePinsAndTheClockGate) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
        GPIO_InitTypeDef in{GPIO_Pin_9, GPIO_Speed_50MHz, GPIO_Mode_IPU};
        GPIO_Init(GPIOA, &in);
    });
    vb::Tick took = 0;
    exec([&] {
        (void)GPIO_ReadInputData(GPIOA); // the first goes through the bus and finds it clocked
        const vb::Tick t0 = g_board->now();
        for (int k = 0; k < 100; ++k)
            EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_SET);
        took = g_board->now() - t0;
    });
    // On the reset clock, the internal oscillator: the figure without wait states.
    EXPECT_EQ(took, 100 * board.costs().gpio_read_8mhz * board.cycle_ticks());
    board.gpio('A').set_external(9, vb::Drive::Low);
    exec([] { EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_RESET); });
    board.gpio('A').set_external(9, vb::Drive::None);
    exec([] {
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_SET);
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, DISABLE);
        EXPECT_EQ(GPIO_ReadInputData(GPIOA), 0u);
        EXPECT_EQ(GPIO_ReadInputData(GPIOA), 0u);
    });
    EXPECT_EQ(board.log().count("GPIOA"), 1u) << board.log().dump();
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
        EXPECT_EQ(GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_9), Bit_SET);
    });
}

// A poll the seam would answer inline takes an interrupt that waits, as a bus access does: one
// that a model raised since the last check point is handled before the poll returns, on every
// port.
TEST_F(Platform, InputPollsTakeAnInterruptThatWaits) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB | RCC_APB2Periph_GPIOC,
                               ENABLE);
        NVIC_EnableIRQ(TIM2_IRQn);
    });
    board.set_handler(kTim2Exception, [] {
        g_interrupts.push_back(g_board->now());
        g_board->scs().set_irq_line(TIM2_IRQn, false);
    });
    for (GPIO_TypeDef *port : {GPIOA, GPIOB, GPIOC}) {
        SCOPED_TRACE(static_cast<unsigned>(periph_base(port)));
        g_interrupts.clear();
        exec([&] {
            (void)GPIO_ReadInputData(port); // through the bus: the port is clocked
            g_board->scs().set_irq_line(TIM2_IRQn, true);
            EXPECT_TRUE(g_interrupts.empty());
            (void)GPIO_ReadInputData(port);
            EXPECT_EQ(g_interrupts.size(), 1u) << "taken at the poll";
        });
    }
}

// --- clock gating -----------------------------------------------------------------------------

TEST_F(Platform, ClockEnablesSetOnlyTheNamedBitsAndRepeatHarmlessly) {
    exec([] {
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC | RCC_APB2Periph_GPIOA, ENABLE);
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB | RCC_APB2Periph_AFIO, ENABLE);
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART3, ENABLE);
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
        RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, DISABLE);
        EXPECT_EQ(mmio_read32(RCC_BASE + RCC_APB2ENR_OFS), 0x1Du);
        EXPECT_EQ(mmio_read32(RCC_BASE + RCC_APB1ENR_OFS), RCC_APB1Periph_USART3);
    });
    EXPECT_TRUE(board.rcc().apb2_enabled(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB |
                                         RCC_APB2Periph_GPIOC | RCC_APB2Periph_AFIO));
    EXPECT_FALSE(board.rcc().apb1_enabled(RCC_APB1Periph_TIM2));
}

} // namespace
