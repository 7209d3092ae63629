// Display driver figures on the virtual board: bus transfers and virtual time per character
// written, and how fast the board simulates a full-screen redraw against the wall clock.
//
//   lcd_bench [REDRAWS]     REDRAWS: full-screen redraws to time (default 200, 1 to 100000)
#include "vboard/board.h"
#include "vboard/hd44780.h"

#include "lcd16x2.h"
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Runs fn as firmware on the board, with 600 virtual seconds passed to exec. The flag is set only
// after fn returns, so a run that ends before that gives false and main exits with 1.
bool run(vb::Board &board, const std::function<void()> &fn) {
    bool done = false;
    board.exec(
        [&] {
            fn();
            done = true;
        },
        vb::from_seconds(600));
    if (!done)
        std::fprintf(stderr, "lcd_bench: firmware did not return\n");
    return done;
}

} // namespace

int main(int argc, char **argv) {
    unsigned long redraws = 200;
    if (argc > 2) {
        std::fprintf(stderr, "usage: lcd_bench [REDRAWS]\n");
        return 2;
    }
    if (argc == 2) {
        char *end = nullptr;
        redraws = std::strtoul(argv[1], &end, 10);
        // strtoul accepts a minus sign and wraps the value, so a leading one is refused by hand.
        // An end pointer still at the start means no digits, and one short of the terminator means
        // trailing text, as in "20x". A number too large for the type comes back as its maximum
        // and fails the upper limit.
        if (end == argv[1] || *end != '\0' || argv[1][0] == '-' || redraws < 1 ||
            redraws > 100000) {
            std::fprintf(stderr, "lcd_bench: REDRAWS must be a number from 1 to 100000, not '%s'\n",
                         argv[1]);
            return 2;
        }
    }

    vb::Board board;
    vb::Hd44780 lcd(board);
    // The seam and the SysTick handler are in place before the first run, because the start-up
    // code already executes on the board.
    platform_seam_attach(&vb::Board::seam_ops(), &board);
    board.set_handler(vb::kSysTickException, SysTick_Handler);
    if (!run(board, [] {
            SystemInit();
            lcd16x2_init(LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF);
        }))
        return 1;

    // Characters in a row from line 1, column 0: 16 per line, with the wraps between the lines.
    constexpr unsigned kChars = 320;
    // Taken after start-up, so the transfers of the display's initialisation stay out of the
    // figure.
    uint64_t transfers = lcd.transfers();
    vb::Tick took = 0;
    if (!run(board, [&] {
            lcd16x2_gotoxy(0, 0);
            // Read inside the firmware run and after the cursor is placed, so the time covers just
            // the 320 putc calls, equal to ten full screens of 32 characters.
            const vb::Tick t0 = board.now();
            for (unsigned i = 0; i < kChars; ++i)
                lcd16x2_putc(static_cast<char>('A' + i % 26));
            took = board.now() - t0;
        }))
        return 1;
    transfers = lcd.transfers() - transfers;
    std::printf("characters written:             %u\n", kChars);
    std::printf("bus transfers per character:    %.2f\n", double(transfers) / kChars);
    std::printf("virtual us per character:       %.2f\n", vb::to_us(took) / kChars);

    // Full-screen redraws, as the status screen is drawn: place the cursor, write a line, twice.
    static const char *const kScreen[2] = {"T>01 Q>0E C>042 ", "->Mensagem do 01"};
    const uint64_t tr0 = lcd.transfers();
    const vb::Tick v0 = board.now();
    // Wall and virtual clocks are both read just outside the run, so the two spans cover the same
    // redraws.
    const auto w0 = std::chrono::steady_clock::now();
    if (!run(board, [&] {
            for (unsigned long r = 0; r < redraws; ++r) {
                for (uint8_t row = 0; row < 2; ++row) {
                    // Each text is exactly 16 characters, a full display line, so a redraw
                    // overwrites every position without clearing first.
                    lcd16x2_gotoxy(0, row);
                    lcd16x2_puts(kScreen[row]);
                }
            }
        }))
        return 1;
    const auto w1 = std::chrono::steady_clock::now();
    const double wall_us = std::chrono::duration<double, std::micro>(w1 - w0).count();
    const double virt_us = vb::to_us(board.now() - v0);
    std::printf("full-screen redraws:            %lu\n", redraws);
    std::printf("virtual us per redraw:          %.1f\n", virt_us / double(redraws));
    std::printf("bus transfers per redraw:       %.1f\n",
                double(lcd.transfers() - tr0) / double(redraws));
    std::printf("wall us per redraw:             %.1f\n", wall_us / double(redraws));
    // Above 1 the board runs faster than real time: 2000 virtual us in 500 wall us gives 4.000.
    // The test avoids dividing by zero when the clock shows no elapsed time.
    std::printf("virtual us per wall us:         %.3f\n", wall_us > 0 ? virt_us / wall_us : 0.0);
    std::printf("screen after the run:\n%s", lcd.render().c_str());
    // Logged misuse makes the exit status 1 even though the figures have been printed by then.
    if (!board.log().entries().empty()) {
        std::printf("misuse logged:\n%s", board.log().dump().c_str());
        return 1;
    }
    return 0;
}
