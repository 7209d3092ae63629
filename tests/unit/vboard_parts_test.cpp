// Push-buttons and pin probes on the virtual board: presses and releases at scripted times, the
// contact bounce, and the recorded level history.
#include "vboard/board.h"
#include "vboard/parts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vb::from_ms;
using vb::from_us;
using vb::LedProbe;
using Change = LedProbe::Change;

constexpr uint32_t kRccApb2enr = vb::layout::kRcc.base + RCC_APB2ENR_OFS,
                   kGpioaCrh = vb::layout::kGpioA.base + GPIO_CRH_OFS,
                   kGpioaBsrr = vb::layout::kGpioA.base + GPIO_BSRR_OFS;

// PA8 as the firmware sets a button pin: port clocked, input with pull-up.
void pull_up_pa8(vb::Board &board) {
    // On the STM32F1 a port's registers take no writes until its clock is on, so the clock enable
    // has to come before the two writes below.
    board.bus_write(kRccApb2enr, 1u << 2, 4);
    // CRH holds four bits for each of pins 8 to 15, pin 8 lowest. The 8 makes PA8 an input with a
    // pull resistor; each 4 leaves one of PA9 to PA15 a floating input.
    board.bus_write(kGpioaCrh, 0x44444448, 4);
    // For a pulled input the output latch picks the direction of the pull: setting bit 8 selects
    // up, while a clear bit would pull the pin down.
    board.bus_write(kGpioaBsrr, 1u << 8, 4);
}

TEST(PushButton, PullsItsPinLowWhilePressedAndChattersWhenBouncing) {
    vb::Board board;
    pull_up_pa8(board);
    vb::PushButton button(board, 'A', 8);
    LedProbe probe(board, 'A', 8);
    ASSERT_TRUE(probe.level()) << "pull-up not in effect";

    button.press(from_ms(1));
    button.release(from_ms(3));
    button.press(from_ms(10), true);
    button.release(from_ms(20), true);
    board.run_until(from_ms(5));
    EXPECT_FALSE(button.pressed());
    // 15 ms lies after the last bounce edge at 11.1 ms, so the press has settled.
    board.run_until(from_ms(15));
    EXPECT_TRUE(button.pressed());
    board.run_until(from_ms(30));

    const std::vector<Change> want{
        {from_ms(1), false},
        {from_ms(3), true},
        // Bouncing press: low, high, low, high, low, settled low after 1.1 ms.
        {from_ms(10), false},
        {from_ms(10) + from_us(150), true},
        {from_ms(10) + from_us(400), false},
        {from_ms(10) + from_us(700), true},
        {from_ms(10) + from_us(1100), false},
        // Bouncing release: the mirror image, settled high.
        {from_ms(20), true},
        {from_ms(20) + from_us(150), false},
        {from_ms(20) + from_us(400), true},
        {from_ms(20) + from_us(700), false},
        {from_ms(20) + from_us(1100), true},
    };
    const auto &h = probe.history();
    // The extra entry is the level the history starts with, ahead of the first edge. Asserting the
    // size first also keeps front() and begin() + 1 below valid.
    ASSERT_EQ(h.size(), want.size() + 1);
    EXPECT_TRUE(h.front().level);
    EXPECT_EQ(std::vector<Change>(h.begin() + 1, h.end()), want);
    EXPECT_FALSE(button.pressed());
    EXPECT_TRUE(probe.level());
}

TEST(LedProbe, AnswersLevelAtAnyTimeAndFindsChanges) {
    vb::Board board;
    pull_up_pa8(board);
    vb::PushButton button(board, 'A', 8);
    LedProbe probe(board, 'A', 8);
    button.press(from_ms(2));
    button.release(from_ms(4));
    button.press(from_ms(6));
    board.run_until(from_ms(8));

    EXPECT_TRUE(probe.level_at(0));
    // A change counts from its own instant on: one tick before 2 ms the pin still reads high, at 2
    // ms low.
    EXPECT_TRUE(probe.level_at(from_ms(2) - 1));
    EXPECT_FALSE(probe.level_at(from_ms(2)));
    EXPECT_TRUE(probe.level_at(from_ms(5)));
    EXPECT_FALSE(probe.level_at(from_ms(100)));
    EXPECT_EQ(probe.first_change_to(false), from_ms(2));
    EXPECT_EQ(probe.first_change_to(false, from_ms(3)), from_ms(6));
    // After 5 ms the only edge is the fall at 6 ms, so there is no rise to find.
    EXPECT_EQ(probe.first_change_to(true, from_ms(5)), vb::kNever);
    // The edges are at 2, 4 and 6 ms. Only two count here, so just one end of the window is
    // inclusive; 3 to 7 ms holds those at 4 and 6.
    EXPECT_EQ(probe.changes_between(from_ms(2), from_ms(6)), 2u);
    EXPECT_EQ(probe.changes_between(from_ms(3), from_ms(7)), 2u);
}

TEST(PushButton, RejectsAPinThatDoesNotExist) {
    vb::Board board;
    // A port has pins 0 to 15, so 16 is the first number past the end.
    EXPECT_THROW(vb::PushButton(board, 'A', 16), std::invalid_argument);
    EXPECT_THROW(vb::PushButton(board, 'D', 0), std::invalid_argument);
    EXPECT_THROW(LedProbe(board, 'C', 99), std::invalid_argument);
}

} // namespace
