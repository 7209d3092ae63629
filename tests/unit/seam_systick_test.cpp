// The SysTick taken on the firmware's side of the seam: a main loop that polls a GPIO input
// gives the same times, exceptions, cycle counts and handler observations whether the seam takes
// the common SysTick itself or every one goes to the board.
#include "vboard/board.h"

#include "mmio_port.h"
#include "stm32f10x_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kIdrA = GPIOA_BASE + GPIO_IDR_OFS;
constexpr uint32_t kApb2Enr = RCC_BASE + RCC_APB2ENR_OFS;
constexpr uint32_t kStCtrl = SysTick_CTRL_ADDR, kStLoad = SysTick_LOAD_ADDR,
                   kStVal = SysTick_VAL_ADDR;
constexpr uint32_t kIcsr = SCB_ICSR_ADDR, kShpr3 = SCB_SHPR3_ADDR;
constexpr uint32_t kIser0 = NVIC_ISER_ADDR, kIspr0 = NVIC_ISPR_ADDR, kIpr = NVIC_IPR_ADDR;
constexpr unsigned kTim2 = unsigned(vb::layout::kTim2.irq);

vb::Board *g_board = nullptr;
std::vector<std::string> g_seen; // what the handlers saw, with the time
unsigned g_ticks = 0;

void note(const std::string &what) {
    g_seen.push_back(std::to_string(g_board->now()) + " " + what);
}

// SysTick handlers, from the one that touches nothing to ones that reach the board.
void lean() {
    ++g_ticks;
}
void reads_vectactive() {
    ++g_ticks;
    note("vectactive " + std::to_string(mmio_read32(kIcsr) & 0x1FFu));
}
void reads_input() {
    ++g_ticks;
    if (g_ticks % 7 == 0)
        note("idr " + std::to_string(mmio_read32(kIdrA) & 1u));
}
void pends_tim2() {
    ++g_ticks;
    if (g_ticks % 50 == 0)
        mmio_write32(kIspr0 + 4 * (kTim2 / 32), 1u << (kTim2 % 32));
}
void stops_itself() {
    if (++g_ticks == 300)
        mmio_write32(kStCtrl, 0);
}
void tim2_handler() {
    note("tim2 from " + std::to_string(mmio_read32(kIcsr) & 0x1FFu));
}
// TIM2 pre-empts the SysTick and polls the input for longer than a SysTick period: no SysTick
// may be taken inside it.
void tim2_polls() {
    const vb::Tick until = g_board->now() + vb::from_us(40);
    const unsigned ticks_before = g_ticks;
    while (g_board->now() < until)
        (void)mmio_read32(kIdrA);
    note("tim2 ticks inside " + std::to_string(g_ticks - ticks_before));
}

struct Case {
    const char *name;
    void (*systick)();
    void (*tim2)();
    uint8_t tim2_prio; // NVIC priority field; the SysTick's is 0x80
    bool main_pends_tim2;
    bool leaves_the_board_alone = true; // most of its SysTicks touch nothing but memory
    // Cycles of a GPIO input read (0: the board's own): a slow one brings reads close enough to
    // the next wrap that the exception no longer fits before it.
    uint32_t gpio_read = 0;
};

struct Outcome {
    std::vector<std::string> seen;
    std::vector<std::string> slices; // after each run: time and counts
    unsigned ticks = 0;
    uint32_t board_reads = 0; // input reads the seam left to the board
};

// The board's seam with the input-read entry counted, and with or without its clock: without
// it, every read that reaches a check point goes to the board.
platform_seam_ops g_ops;
uint32_t g_board_reads = 0;
uint32_t counted_read_input(void *ctx, uint32_t port) {
    ++g_board_reads;
    return vb::Board::seam_ops().read_input(ctx, port);
}

Outcome run(const Case &c, bool seam_clock) {
    vb::Board::Options opt;
    if (c.gpio_read != 0)
        opt.costs.gpio_read = opt.costs.gpio_read_8mhz = c.gpio_read;
    vb::Board board(opt);
    g_board = &board;
    g_seen.clear();
    g_ticks = 0;
    g_board_reads = 0;
    g_ops = vb::Board::seam_ops();
    g_ops.read_input = counted_read_input;
    if (!seam_clock)
        g_ops.clock = nullptr;
    platform_seam_attach(&g_ops, &board);
    board.set_handler(vb::kSysTickException, c.systick);
    board.set_handler(vb::kIrqBase + kTim2, c.tim2);
    // A button on PA0 that changes now and then, as events in the board's queue.
    for (int k = 1; k < 12; ++k)
        board.events().at(vb::from_us(400 * k + 3), [&board, k] {
            board.gpio('A').set_external(0, k % 2 ? vb::Drive::High : vb::Drive::Low);
        });
    board.start([&c] {
        mmio_write32(kApb2Enr, vb::layout::kGpioA.enable);
        mmio_write8(kIpr + kTim2, c.tim2_prio);
        mmio_write32(kIser0 + 4 * (kTim2 / 32), 1u << (kTim2 % 32));
        mmio_write8(kShpr3 + 3, 0x80);
        mmio_write32(kStLoad, 71);
        mmio_write32(kStVal, 0);
        mmio_write32(kStCtrl, 7);
        for (unsigned seen = 0;;) {
            (void)mmio_read32(kIdrA);
            // Right after every 50th SysTick, with the next one a whole period away.
            if (c.main_pends_tim2 && g_ticks != seen && g_ticks % 50 == 0)
                mmio_write32(kIspr0 + 4 * (kTim2 / 32), 1u << (kTim2 % 32));
            seen = g_ticks;
        }
    });
    Outcome o;
    // Stops at odd times, some inside the seam's window, as a ring's rounds fall; then long runs.
    for (vb::Tick t = 0; t < vb::from_ms(12);) {
        t += t < vb::from_ms(6) ? vb::from_us(4) + 321 : vb::from_us(500);
        board.run_until(t);
        o.slices.push_back(std::to_string(board.now()) + " exceptions " +
                           std::to_string(board.exceptions_taken()) + " main " +
                           std::to_string(board.main_cycles()) + " cpu " +
                           std::to_string(board.cpu_cycles()));
    }
    // The counter itself: its value and its flag where the board left them.
    o.slices.push_back("val " + std::to_string(board.bus_read(kStVal, 4)) + " ctrl " +
                       std::to_string(board.bus_read(kStCtrl, 4)));
    o.seen = g_seen;
    o.ticks = g_ticks;
    o.board_reads = g_board_reads;
    platform_seam_attach(nullptr, nullptr);
    return o;
}

class SeamSysTick : public ::testing::TestWithParam<Case> {};

TEST_P(SeamSysTick, TakesWhatTheBoardWouldTake) {
    const Case &c = GetParam();
    const Outcome board = run(c, false);
    const Outcome seam = run(c, true);
    ASSERT_GE(board.ticks, 300u);
    EXPECT_EQ(seam.ticks, board.ticks);
    EXPECT_EQ(seam.seen, board.seen);
    EXPECT_EQ(seam.slices, board.slices);
    // The common SysTick stays on the firmware's side: the board sees far fewer input reads.
    if (c.leaves_the_board_alone) {
        EXPECT_LT(seam.board_reads * 2, board.board_reads)
            << seam.board_reads << " of " << board.board_reads;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, SeamSysTick,
    ::testing::Values(Case{"lean", lean, tim2_handler, 0x40, false},
                      Case{"reads_vectactive", reads_vectactive, tim2_handler, 0x40, false, false},
                      Case{"reads_input", reads_input, tim2_handler, 0x40, false},
                      Case{"pends_higher_irq", pends_tim2, tim2_handler, 0x40, false},
                      Case{"pends_lower_irq", pends_tim2, tim2_handler, 0xC0, false},
                      Case{"stops_itself", stops_itself, tim2_handler, 0x40, false},
                      Case{"irq_handler_polls", lean, tim2_polls, 0x40, true},
                      // At the reset clock a period is 72 cycles and the exception 30: of
                      // reads 50 cycles apart, some end too close to the next wrap for it.
                      Case{"slow_reads", lean, tim2_handler, 0x40, false, false, 50}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(SeamSysTickHandlers, SeeTheirOwnException) {
    const Outcome o =
        run(Case{"reads_vectactive", reads_vectactive, tim2_handler, 0x40, false}, true);
    ASSERT_FALSE(o.seen.empty());
    for (const std::string &s : o.seen)
        EXPECT_NE(s.find("vectactive 15"), std::string::npos) << s;
}

} // namespace
