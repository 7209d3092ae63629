// The display driver on the virtual board, judged by the HD44780 model's own state and its misuse
// log; and the model itself, driven at pin level.
#include "vboard/board.h"
#include "vboard/hd44780.h"

#include "delay.h"
#include "lcd16x2.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kBlank(16, ' ');

std::string padded(std::string s) {
    s.resize(16, ' ');
    return s;
}

// A crystal that starts well within the clock set-up's polling limit, so that SystemInit reaches
// 72 MHz.
vb::Board::Options board_options() {
    vb::Board::Options o;
    o.rcc.hse_start = vb::from_us(500);
    return o;
}

// A board with the firmware's seam and SysTick handler, and a display module on its pins unless
// it is left unplugged.
struct Rig {
    explicit Rig(bool display = true) : Rig(display, vb::Hd44780::Options{}) {}
    explicit Rig(const vb::Hd44780::Options &opt) : Rig(true, opt) {}
    Rig(bool display, const vb::Hd44780::Options &opt) : board(board_options()) {
        board.set_handler(vb::kSysTickException, SysTick_Handler);
        if (display)
            lcd.emplace(board, opt); // powered on with the board
    }

    // Runs firmware on the board's main context and returns the virtual time it took; a call
    // that does not come back within `limit` fails the test.
    vb::Tick run(const std::function<void()> &fn, vb::Tick limit = vb::from_ms(500)) {
        platform_seam_attach(&vb::Board::seam_ops(), &board);
        bool done = false;
        const vb::Tick took = board.exec(
            [&] {
                fn();
                done = true;
            },
            limit);
        EXPECT_TRUE(done) << "firmware still running after " << vb::to_us(limit) << " us";
        return took;
    }

    // Start-up as the node does it: clocks to 72 MHz, then the display's own set-up.
    void init(uint8_t attr = LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF) {
        run([&] {
            SystemInit();
            init_start = board.now();
            lcd16x2_init(attr);
        });
    }

    vb::Board board;
    std::optional<vb::Hd44780> lcd;
    vb::Tick init_start = 0;
};

class LcdTest : public ::testing::Test {
  protected:
    vb::Tick run(const std::function<void()> &fn, vb::Tick limit = vb::from_ms(500)) {
        return rig.run(fn, limit);
    }
    void init(uint8_t attr = LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF) { rig.init(attr); }
    void expect_no_misuse() { EXPECT_TRUE(board.log().entries().empty()) << board.log().dump(); }

    Rig rig;
    vb::Board &board = rig.board;
    vb::Hd44780 &lcd = *rig.lcd;
};

// --- set-up ------------------------------------------------------------------------------------

struct AttrCase {
    uint8_t attr;
    bool display, cursor, blink;
};

class LcdInitTest : public LcdTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(LcdInitTest, LeavesFourBitTwoLineModeWithAClearScreen) {
    const AttrCase &c = GetParam();
    init(c.attr);

    EXPECT_TRUE(lcd.four_bit());
    EXPECT_TRUE(lcd.two_line());
    EXPECT_FALSE(lcd.font_5x10());
    EXPECT_EQ(lcd.display_on(), c.display);
    EXPECT_EQ(lcd.cursor_on(), c.cursor);
    EXPECT_EQ(lcd.blink_on(), c.blink);
    EXPECT_TRUE(lcd.increment());
    EXPECT_FALSE(lcd.entry_shift());
    EXPECT_EQ(lcd.display_shift(), 0u);
    EXPECT_EQ(lcd.address_counter(), 0x00);
    EXPECT_FALSE(lcd.address_in_cgram());
    EXPECT_FALSE(lcd.half_byte_pending());
    EXPECT_EQ(lcd.window(0), kBlank);
    EXPECT_EQ(lcd.window(1), kBlank);
    EXPECT_EQ(lcd.cursor_visible(), c.display && c.cursor);
    expect_no_misuse();

    // The wake-up: four single transfers in 8-bit mode, 0x3, 0x3, 0x3, 0x2 on D7..D4, each
    // after its wait; the controller took every byte it was sent.
    const auto &h = lcd.history();
    ASSERT_GE(h.size(), 5u);
    const uint8_t nibbles[4] = {0x3, 0x3, 0x3, 0x2};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h[i].kind, vb::Hd44780::Op::Kind::Instruction) << i;
        EXPECT_EQ(h[i].value >> 4, nibbles[i]) << i;
    }
    // The controller's datasheet: more than 15 ms after power-on, more than 4.1 ms after the
    // first 0x3 and more than 100 us after the second.
    EXPECT_GE(h[0].time - rig.init_start, vb::from_us(16000));
    EXPECT_GT(h[1].time - h[0].time, vb::from_us(4100));
    EXPECT_GT(h[2].time - h[1].time, vb::from_us(100));
    EXPECT_GE(h[3].time - h[2].time, vb::from_us(64));
    EXPECT_GE(h[4].time - h[3].time, vb::from_us(64));
    for (const auto &op : h)
        EXPECT_FALSE(op.ignored) << "byte " << int(op.value) << " at " << vb::to_us(op.time);
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, LcdInitTest,
    ::testing::Values(AttrCase{LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF, true, true, false},
                      AttrCase{LCD16X2_DISPLAY_ON_CURSOR_OFF_BLINK_OFF, true, false, false},
                      AttrCase{LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_ON, true, true, true},
                      AttrCase{LCD16X2_DISPLAY_OFF_CURSOR_OFF_BLINK_OFF, false, false, false}));

TEST_F(LcdTest, ClearBlanksTheScreenAndHomesTheCursor) {
    init();
    run([] {
        lcd16x2_gotoxy(4, 1);
        lcd16x2_puts("text");
        lcd16x2_write_command(LCD16X2_CHARACTER_ENTRY_MODE | LCD16X2_DECREMENT);
        lcd16x2_clrscr();
        lcd16x2_putc('A'); // after the clear the address goes up again
    });
    EXPECT_EQ(lcd.line(0), padded("A"));
    EXPECT_EQ(lcd.line(1), kBlank);
    EXPECT_EQ(lcd.address_counter(), 0x01);
    expect_no_misuse();
}

// --- status reads and the busy wait ------------------------------------------------------------

TEST_F(LcdTest, StatusReadGivesBusyFlagAndAddressCounter) {
    init();
    uint8_t ready = 0, during_clear = 0, after_clear = 0;
    run([&] {
        lcd16x2_gotoxy(5, 1);
        ready = lcd16x2_wait_busy();
        lcd16x2_write(LCD16X2_CLEAR_DISPLAY, 0); // no wait: the controller is busy for 1.52 ms
        during_clear = lcd16x2_read(0);
        DelayUs(1600);
        after_clear = lcd16x2_read(0);
    });
    EXPECT_EQ(ready, 0x45);
    EXPECT_NE(during_clear & LCD16X2_BUSY_FLAG, 0); // the address is not valid while busy
    EXPECT_EQ(after_clear, 0x00);
    expect_no_misuse();
}

TEST_F(LcdTest, BusyWaitLastsOutAClear) {
    init();
    uint8_t status = 0xFF;
    vb::Tick waited = 0;
    run([&] {
        DelayUs(100); // the last command of the set-up has been executed
        lcd16x2_write(LCD16X2_CLEAR_DISPLAY, 0);
        const vb::Tick t0 = board.now();
        status = lcd16x2_wait_busy();
        waited = board.now() - t0;
        lcd16x2_write_data('x'); // taken: the controller is ready
    });
    EXPECT_EQ(status, 0x00);
    EXPECT_GT(waited, vb::from_us(1500));
    EXPECT_LT(waited, vb::from_us(1600));
    EXPECT_EQ(lcd.window(0), padded("x"));
    expect_no_misuse();
}

// The address counter settles a few microseconds after the busy flag clears: the wait must
// return the read it makes after its pause, not the poll that saw the flag clear, wherever the
// polls fall against the end of the instruction. The driver's own waits keep its polls in step
// with SysTick, so the phase is varied through the controller's execution time.
// At the controller's slowest, typical and fastest oscillator: its execution times and its
// address-counter update delay scale with 270 kHz / f.
TEST(LcdTiming, BusyWaitReturnsTheSettledAddressWhateverThePhase) {
    for (const uint32_t osc : {190'000u, 270'000u, 350'000u})
        // Steps of 0.5 us across more than one poll (about 8 us).
        for (int step = 0; step < 20; ++step) {
            SCOPED_TRACE("oscillator " + std::to_string(osc) + " Hz, execution time 37 us + " +
                         std::to_string(step * 500) + " ns");
            vb::Hd44780::Options opt;
            opt.exec_time = vb::from_us(37) + vb::Tick(step) * 36;
            opt.osc_hz = osc;
            Rig rig(opt);
            rig.init();
            std::vector<uint8_t> reported;
            rig.run([&] {
                // Across 0x10, where the upper address bits change too.
                lcd16x2_gotoxy(12, 0);
                for (int i = 0; i < 8; ++i) {
                    lcd16x2_write_data(static_cast<uint8_t>('a' + i));
                    reported.push_back(lcd16x2_wait_busy());
                }
            });
            for (size_t i = 0; i < reported.size(); ++i)
                EXPECT_EQ(reported[i], 13 + i) << "after character " << i;
            EXPECT_TRUE(rig.board.log().entries().empty()) << rig.board.log().dump();
        }
}

TEST_F(LcdTest, BusyWaitGivesUpOnAControllerThatStaysBusy) {
    init();
    lcd.set_stuck_busy(true);
    uint8_t status = 0;
    const vb::Tick took = run([&] { status = lcd16x2_wait_busy(); });
    EXPECT_NE(status & LCD16X2_BUSY_FLAG, 0);
    // Well above the longest instruction (1.52 ms), and bounded.
    EXPECT_GT(took, vb::from_us(3000));
    EXPECT_LT(took, vb::from_ms(20));
}

TEST(LcdUnplugged, DriverCarriesOnWithNoDisplayFitted) {
    // Nothing on the lines: the pulled-up data lines read busy for ever.
    Rig rig(false);
    const vb::Tick took = rig.run(
        [&] {
            SystemInit();
            lcd16x2_init(LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF);
            lcd16x2_gotoxy(2, 0);
            lcd16x2_puts("BEM-VINDO AO");
        },
        vb::from_seconds(2));
    // Every command waits out the bounded busy-flag poll (about half a second for these).
    EXPECT_LT(took, vb::from_seconds(1));
}

// --- bytes across the bus ----------------------------------------------------------------------

TEST_F(LcdTest, DataReadsBackEveryBitOfAByte) {
    init();
    uint8_t first = 0, second = 0;
    run([&] {
        lcd16x2_write_data(0xA5);
        lcd16x2_write_data(0x3C);
        lcd16x2_gotoxy(0, 0);
        (void)lcd16x2_wait_busy();
        first = lcd16x2_read(1);
        (void)lcd16x2_wait_busy();
        second = lcd16x2_read(1);
    });
    EXPECT_EQ(lcd.ddram(0x00), 0xA5);
    EXPECT_EQ(lcd.ddram(0x01), 0x3C);
    EXPECT_EQ(first, 0xA5);
    EXPECT_EQ(second, 0x3C);
    EXPECT_EQ(lcd.address_counter(), 0x02);
    expect_no_misuse();
}

// What each operation leaves on the lines: EN low always, RS and RW as the operation selected,
// the data lines high outputs after a write and pulled-up inputs after a read.
TEST_F(LcdTest, EachOperationLeavesTheLinesAsItSelected) {
    struct Case {
        const char *name;
        std::function<void()> op;
        bool rs, rw, data_out;
    };
    const std::vector<Case> cases = {
        {"write data", [] { lcd16x2_write(0xA5, 1); }, true, false, true},
        {"write instruction", [] { lcd16x2_write(0x80, 0); }, false, false, true},
        {"read status", [] { (void)lcd16x2_read(0); }, false, true, false},
        {"read data", [] { (void)lcd16x2_read(1); }, true, true, false},
        {"wait busy", [] { (void)lcd16x2_wait_busy(); }, false, true, false},
        {"write_data", [] { lcd16x2_write_data('q'); }, true, false, true},
        {"write_command", [] { lcd16x2_write_command(0xC3); }, false, false, true},
    };
    init();
    vb::GpioPort &ctl = board.gpio('B');
    vb::GpioPort &data = board.gpio('A');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            DelayUs(100); // whatever came before has been executed
            c.op();
        });
        EXPECT_EQ(ctl.level(13), c.rs);
        EXPECT_EQ(ctl.level(14), c.rw);
        EXPECT_FALSE(ctl.level(15));
        for (unsigned pin = 0; pin < 4; ++pin) {
            EXPECT_EQ(data.mode(pin),
                      c.data_out ? vb::PinMode::OutPushPull : vb::PinMode::PullUpIn);
            EXPECT_TRUE(data.level(pin)) << "D" << pin + 4;
        }
    }
    expect_no_misuse();
}

// --- cursor placement --------------------------------------------------------------------------

TEST_F(LcdTest, GotoxyPlacesTheAddressCounter) {
    struct Case {
        uint8_t x, y, address;
        int row, column;
    };
    const Case cases[] = {
        {0, 0, 0x00, 0, 0}, {15, 0, 0x0F, 0, 15}, {0, 1, 0x40, 1, 0},   {15, 1, 0x4F, 1, 15},
        {3, 7, 0x43, 1, 3}, {12, 1, 0x4C, 1, 12}, {20, 0, 0x14, 0, 20}, {39, 0, 0x27, 0, 39},
    };
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE("gotoxy(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
        uint8_t reported = 0xFF;
        run([&] {
            lcd16x2_clrscr();
            lcd16x2_gotoxy(c.x, c.y);
            reported = lcd16x2_getxy();
        });
        EXPECT_EQ(lcd.address_counter(), c.address);
        EXPECT_EQ(reported, c.address);
        EXPECT_EQ(lcd.cursor_row(), c.row);
        EXPECT_EQ(lcd.cursor_column(), c.column);
        EXPECT_EQ(lcd.cursor_visible(), c.column < 16);
        run([] { lcd16x2_putc('#'); });
        EXPECT_EQ(lcd.ddram(c.address), '#');
        if (c.column < 16) {
            EXPECT_EQ(lcd.line(static_cast<unsigned>(c.row))[c.x], '#');
        }
    }
    expect_no_misuse();
}

// --- text output: wrap and line feed -----------------------------------------------------------

TEST_F(LcdTest, TextWrapsLazilyAndLineFeedsSwitchLines) {
    struct Step {
        uint8_t x, y;
        const char *text;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string line0, line1;
        uint8_t address;
    };
    const std::vector<Case> cases = {
        {"seventeen characters continue on line 2",
         {{0, 0, "ABCDEFGHIJKLMNOPQ"}},
         "ABCDEFGHIJKLMNOP",
         "Q",
         0x41},
        {"seventeen characters on line 2 overwrite line 1",
         {{0, 0, "0123456789abcdef"}, {0, 1, "ABCDEFGHIJKLMNOPQ"}},
         "Q123456789abcdef",
         "ABCDEFGHIJKLMNOP",
         0x01},
        {"sixteen characters leave the cursor past the window",
         {{0, 1, "ABCDEFGHIJKLMNOP"}},
         "",
         "ABCDEFGHIJKLMNOP",
         0x50},
        {"a character at column 20 does not wrap", {{20, 0, "Z"}}, "", "", 0x15},
        {"a character at column 17 does not wrap", {{17, 1, "Z"}}, "", "", 0x52},
        {"line feed on line 1", {{5, 0, "\n"}}, "", "", 0x40},
        {"line feed on line 2", {{5, 1, "\n"}}, "", "", 0x00},
        {"line feed just past line 1", {{16, 0, "\n"}}, "", "", 0x40},
        {"line feed just past line 2", {{16, 1, "\n"}}, "", "", 0x00},
        {"line feed between characters", {{0, 0, "AB\nCD"}}, "AB", "CD", 0x42},
        {"line feed keeps what the other line shows",
         {{0, 1, "wxyz"}, {0, 0, "AB\nC"}},
         "AB",
         "Cxyz",
         0x41},
        {"carriage return is a character code", {{0, 0, "A\rB"}}, "A\rB", "", 0x03},
    };
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            lcd16x2_clrscr();
            for (const Step &s : c.steps) {
                lcd16x2_gotoxy(s.x, s.y);
                lcd16x2_puts(s.text);
            }
        });
        EXPECT_EQ(lcd.line(0), padded(c.line0)) << lcd.render();
        EXPECT_EQ(lcd.line(1), padded(c.line1)) << lcd.render();
        EXPECT_EQ(lcd.address_counter(), c.address);
    }
    expect_no_misuse();
}

TEST_F(LcdTest, EmptyStringMakesNoBusTraffic) {
    init();
    const uint64_t before = lcd.transfers();
    const vb::Tick took = run([] { lcd16x2_puts(""); });
    EXPECT_EQ(lcd.transfers(), before);
    EXPECT_LT(took, vb::from_us(1));
}

// --- the controller model itself ---------------------------------------------------------------

TEST(Hd44780Model, PowersOnInEightBitModeAndBusy) {
    Rig rig;
    const vb::Hd44780 &lcd = *rig.lcd;
    EXPECT_FALSE(lcd.four_bit());
    EXPECT_FALSE(lcd.two_line());
    EXPECT_FALSE(lcd.display_on());
    EXPECT_TRUE(lcd.increment());
    EXPECT_EQ(lcd.address_counter(), 0x00);
    EXPECT_TRUE(lcd.busy());
    EXPECT_EQ(lcd.line(0), kBlank);
    rig.board.run_for(vb::from_ms(10));
    EXPECT_FALSE(lcd.busy());
}

// How long the controller stays busy after a byte, from the EN edge that completed it: about
// 37 us for most instructions and for data, 1.52 ms for clear and return home.
TEST(Hd44780Model, StaysBusyForEachInstructionsExecutionTime) {
    struct Case {
        const char *name;
        uint8_t value, rs;
        vb::Tick busy_for;
    };
    const Case cases[] = {
        {"data write", 'A', 1, vb::from_us(37)},
        {"set address", LCD16X2_SET_DDRAM_ADDRESS | 0x45, 0, vb::from_us(37)},
        {"entry mode", 0x06, 0, vb::from_us(37)},
        {"display control", 0x0C, 0, vb::from_us(37)},
        {"function set", 0x28, 0, vb::from_us(37)},
        {"clear", LCD16X2_CLEAR_DISPLAY, 0, vb::from_us(1520)},
        {"return home", 0x02, 0, vb::from_us(1520)},
    };
    Rig rig;
    rig.init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.run([&] {
            DelayUs(2000); // whatever came before has been executed
            lcd16x2_write(c.value, c.rs);
        });
        const vb::Hd44780 &lcd = *rig.lcd;
        ASSERT_FALSE(lcd.history().empty());
        const vb::Hd44780::Op &op = lcd.history().back();
        EXPECT_EQ(op.value, c.value);
        EXPECT_FALSE(op.ignored);
        rig.board.run_until(op.time + c.busy_for - vb::from_us(1));
        EXPECT_TRUE(lcd.busy());
        rig.board.run_until(op.time + c.busy_for + vb::from_us(1));
        EXPECT_FALSE(lcd.busy());
    }
    EXPECT_TRUE(rig.board.log().entries().empty()) << rig.board.log().dump();
}

// The rendering of the visible window that tests and the terminal view show: both rows framed,
// codes outside printable ASCII as '?', and the cursor position while the cursor is shown.
TEST(Hd44780Model, RendersTheWindowWithTheCursor) {
    struct Case {
        uint8_t attr;
        const char *want;
    };
    const Case cases[] = {
        {LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF, "+----------------+\n"
                                                 "|Hi?             |\n"
                                                 "|   x            |\n"
                                                 "+----------------+\n"
                                                 "cursor row 1 column 4\n"},
        {LCD16X2_DISPLAY_ON_CURSOR_OFF_BLINK_OFF, "+----------------+\n"
                                                  "|Hi?             |\n"
                                                  "|   x            |\n"
                                                  "+----------------+\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.attr));
        Rig rig;
        rig.init(c.attr);
        rig.run([] {
            lcd16x2_puts("Hi\x01");
            lcd16x2_gotoxy(3, 1);
            lcd16x2_putc('x');
        });
        EXPECT_EQ(rig.lcd->render(), c.want);
    }
}

// Pin-level misuse the controller sees: each case runs after a normal set-up.
TEST_F(LcdTest, MisuseOnTheLinesIsLogged) {
    struct Case {
        const char *name;
        std::function<void()> act;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"EN pulse too short",
         [] {
             irq_disable(); // no SysTick stretching the pulse
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
             irq_enable();
         },
         "shorter than 450 ns"},
        {"EN cycle too short",
         [] {
             // Two pulses back to back (each too short as well).
             irq_disable();
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
             irq_enable();
         },
         "shorter than 1000 ns"},
        {"RS moves while EN is high",
         [] {
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             GPIO_SetBits(GPIOB, LCD16X2_PIN_RS);
             DelayUs(2);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
         },
         "RS changed while EN is high"},
        {"RW moves while EN is high",
         [] {
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             DelayUs(2);
             GPIO_SetBits(GPIOB, LCD16X2_PIN_RW);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
         },
         "RW changed while EN is high"},
        {"data moves while EN is high in a write",
         [] {
             GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
             DelayUs(1);
             GPIO_ResetBits(GPIOA, LCD16X2_PIN_D7);
             DelayUs(1);
             GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
         },
         "D7 changed while EN is high"},
        {"read with the data lines still outputs",
         [] {
             GPIO_SetBits(GPIOB, LCD16X2_PIN_RW);
             lcd16x2_toggle_e();
             lcd16x2_toggle_e();
         },
         "two drivers on D"},
        {"byte while busy",
         [] {
             lcd16x2_write(LCD16X2_CLEAR_DISPLAY, 0);
             lcd16x2_write('x', 1);
         },
         "data 0x78 ignored: the controller is busy"},
        {"a write nibble paired with a read nibble",
         [] {
             lcd16x2_toggle_e();
             (void)lcd16x2_read(0);
         },
         "differ in RW"},
        {"address that two-line mode does not have",
         [] { lcd16x2_write_command(LCD16X2_SET_DDRAM_ADDRESS | 0x30); },
         "DDRAM address 0x30 does not exist"},
    };
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            // Start from lines as a finished write leaves them, with the controller idle and
            // waiting for the first nibble of a byte.
            lcd16x2_write_command(LCD16X2_SET_DDRAM_ADDRESS);
            DelayUs(100);
        });
        ASSERT_FALSE(lcd.half_byte_pending());
        board.log().clear();
        run(c.act);
        EXPECT_GE(board.log().count(c.message), 1u) << board.log().dump();
        run([] { DelayUs(2000); });
        if (lcd.half_byte_pending()) // resynchronise the nibble pairing with a harmless nibble
            run([] { lcd16x2_toggle_e(); });
    }
    EXPECT_EQ(lcd.window(0).find('x'), std::string::npos) << "a byte sent while busy was taken";
}

// Writes early after power-on: during the internal reset they are ignored, later but before the
// power-on time they are taken and logged. The core stays at its reset clock, and EN is pulsed by
// hand: each register access takes 750 ns at 8 MHz.
// The controller's own clock: 37 us and 1.52 ms at 270 kHz, longer on a slower oscillator; the
// address counter shows its new value 4 us (at 270 kHz) after the busy flag clears.
TEST(Hd44780Model, TimesScaleWithTheOscillator) {
    struct Case {
        uint32_t osc;
        vb::Tick clear, update;
    };
    for (const Case c :
         {Case{190'000, vb::from_us(1520) * 270 / 190, vb::from_us(4) * 270 / 190},
          Case{270'000, vb::from_us(1520), vb::from_us(4)},
          Case{350'000, vb::from_us(1520) * 270 / 350, vb::from_us(4) * 270 / 350}}) {
        SCOPED_TRACE(c.osc);
        vb::Hd44780::Options opt;
        opt.osc_hz = c.osc;
        Rig rig(opt);
        rig.init();
        vb::Hd44780 &lcd = *rig.lcd;
        const vb::Tick exec = vb::from_us(37) * 270'000 / c.osc;
        rig.run([] { lcd16x2_clrscr(); }); // sent; the controller is now busy with it
        vb::Tick t = lcd.history().back().time;
        rig.board.run_until(t + c.clear - vb::from_us(1));
        EXPECT_TRUE(lcd.busy()) << "clear";
        rig.board.run_until(t + c.clear + vb::from_us(1));
        EXPECT_FALSE(lcd.busy()) << "clear";

        rig.run([] { lcd16x2_write_data('A'); }); // address 0 -> 1
        t = lcd.history().back().time;
        rig.board.run_until(t + exec - vb::from_us(1));
        EXPECT_TRUE(lcd.busy()) << "data write";
        rig.board.run_until(t + exec + 36); // half a microsecond after the flag clears
        EXPECT_EQ(lcd.status(), 0x00) << "a status read still shows the old address";
        rig.board.run_until(t + exec + c.update - 36);
        EXPECT_EQ(lcd.status(), 0x00) << "a status read still shows the old address";
        rig.board.run_until(t + exec + c.update + 36);
        EXPECT_EQ(lcd.status(), 0x01) << "the address counter has moved on";
    }
    for (const uint32_t bad : {189'999u, 350'001u}) {
        vb::Board board;
        EXPECT_THROW(vb::Hd44780(board, vb::Hd44780::Options{.osc_hz = bad}),
                     std::invalid_argument);
    }
}

// Initialisation by instruction: more than 4.1 ms between the first and the second 8-bit
// function set, more than 100 us between the second and the third; shorter waits are logged.
TEST(Hd44780Model, WakeUpWaitsAreChecked) {
    struct Case {
        uint32_t first_us, second_us;
        const char *message; // nullptr: nothing logged
    };
    for (const Case c : {Case{5000, 150, nullptr}, Case{4000, 150, "the second 8-bit function set"},
                         Case{5000, 64, "the third 8-bit function set"}}) {
        SCOPED_TRACE(std::to_string(c.first_us) + " us, " + std::to_string(c.second_us) + " us");
        Rig rig;
        rig.run([&] {
            SystemInit();
            DelayInit();
            RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB, ENABLE);
            GPIO_InitTypeDef io{};
            io.GPIO_Pin = LCD16X2_PIN_RS | LCD16X2_PIN_RW | LCD16X2_PIN_EN;
            io.GPIO_Mode = GPIO_Mode_Out_PP;
            io.GPIO_Speed = GPIO_Speed_2MHz;
            GPIO_Init(GPIOB, &io);
            io.GPIO_Pin = LCD16X2_PIN_D4 | LCD16X2_PIN_D5 | LCD16X2_PIN_D6 | LCD16X2_PIN_D7;
            GPIO_Init(GPIOA, &io);
            DelayMs(20);
            GPIO_SetBits(GPIOA, LCD16X2_PIN_D4 | LCD16X2_PIN_D5); // 0x3
            lcd16x2_toggle_e();
            DelayUs(c.first_us);
            lcd16x2_toggle_e();
            DelayUs(c.second_us);
            lcd16x2_toggle_e();
            DelayUs(100);
            lcd16x2_toggle_e(); // a fourth is not part of the sequence
        });
        if (c.message) {
            EXPECT_EQ(rig.board.log().count(c.message), 1u) << rig.board.log().dump();
        } else {
            EXPECT_TRUE(rig.board.log().entries().empty()) << rig.board.log().dump();
        }
    }
}

TEST(Hd44780Model, WritesBeforeThePowerOnTimeAreLogged) {
    struct Case {
        uint32_t at_us;
        const char *message; // nullptr: nothing logged
        bool taken;
    };
    const Case cases[] = {
        {1000, "during the controller's internal reset", false},
        {12000, "before the 15 ms power-on time", true},
        {15100, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at_us);
        Rig rig;
        rig.run([] {
            RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB, ENABLE);
            GPIO_InitTypeDef io{};
            io.GPIO_Pin = LCD16X2_PIN_RS | LCD16X2_PIN_RW | LCD16X2_PIN_EN;
            io.GPIO_Mode = GPIO_Mode_Out_PP;
            io.GPIO_Speed = GPIO_Speed_2MHz;
            GPIO_Init(GPIOB, &io);
            io.GPIO_Pin = LCD16X2_PIN_D4 | LCD16X2_PIN_D5 | LCD16X2_PIN_D6 | LCD16X2_PIN_D7;
            GPIO_Init(GPIOA, &io);
        });
        rig.board.run_until(vb::from_us(c.at_us));
        rig.run([] {
            GPIO_SetBits(GPIOA, LCD16X2_PIN_D5); // function set, 4-bit bus
            GPIO_SetBits(GPIOB, LCD16X2_PIN_EN);
            GPIO_ResetBits(GPIOB, LCD16X2_PIN_EN);
        });
        EXPECT_EQ(rig.lcd->four_bit(), c.taken);
        if (c.message) {
            EXPECT_EQ(rig.board.log().count(c.message), 1u) << rig.board.log().dump();
        } else {
            EXPECT_TRUE(rig.board.log().entries().empty()) << rig.board.log().dump();
        }
    }
}

// Instructions the driver does not use, checked against the datasheet's behaviour.
TEST(Hd44780Model, Instructions) {
    struct Byte {
        bool data;
        uint8_t value;
    };
    auto C = [](uint8_t v) { return Byte{false, v}; };
    auto D = [](uint8_t v) { return Byte{true, v}; };
    struct Case {
        const char *name;
        std::vector<Byte> bytes;
        std::function<void(const vb::Hd44780 &)> check;
    };
    const std::vector<Case> cases = {
        {"address wraps from the end of line 1 to line 2",
         {C(0x80 | 0x27), D('a'), D('b')},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.ddram(0x27), 'a');
             EXPECT_EQ(m.ddram(0x40), 'b');
             EXPECT_EQ(m.address_counter(), 0x41);
         }},
        {"address wraps from the end of line 2 to line 1",
         {C(0x80 | 0x67), D('a'), D('b')},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.ddram(0x67), 'a');
             EXPECT_EQ(m.ddram(0x00), 'b');
             EXPECT_EQ(m.address_counter(), 0x01);
         }},
        {"decrement crosses back from line 2 to line 1",
         {C(0x04), C(0x80 | 0x40), D('a'), D('b')},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.ddram(0x40), 'a');
             EXPECT_EQ(m.ddram(0x27), 'b');
             EXPECT_EQ(m.address_counter(), 0x26);
         }},
        {"display shift left shows later addresses",
         {C(0x80), D('0'), D('1'), D('2'), C(0x18)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.line(0), padded("12"));
             EXPECT_EQ(m.cursor_column(), 2);
             EXPECT_EQ(m.address_counter(), 0x03);
         }},
        {"display shift right brings the end of the line round",
         {C(0x80 | 0x27), D('z'), C(0x80 | 0x67), D('Z'), C(0x1C)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.line(0), padded("z"));
             EXPECT_EQ(m.line(1), padded("Z"));
             EXPECT_EQ(m.cursor_column(), 1); // address 0x00, now in column 1
         }},
        {"entry mode with shift moves the display with each character",
         {C(0x07), C(0x80), D('a'), D('b'), D('c')},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.display_shift(), 3u);
             EXPECT_EQ(m.line(0), padded(""));
             EXPECT_EQ(m.ddram(0x02), 'c');
         }},
        {"return home undoes the shift and keeps the text",
         {C(0x80), D('h'), C(0x18), C(0x18), C(0x02)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.display_shift(), 0u);
             EXPECT_EQ(m.address_counter(), 0x00);
             EXPECT_EQ(m.line(0), padded("h"));
         }},
        {"cursor shift moves the address only",
         {C(0x85), C(0x14), C(0x14), C(0x10)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.address_counter(), 0x06);
             EXPECT_EQ(m.display_shift(), 0u);
         }},
        {"character memory takes data at its own address",
         {C(0x40 | 0x08), D(0x1F), D(0x11)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.cgram(0x08), 0x1F);
             EXPECT_EQ(m.cgram(0x09), 0x11);
             EXPECT_TRUE(m.address_in_cgram());
             EXPECT_EQ(m.address_counter(), 0x0A);
             EXPECT_EQ(m.cursor_row(), -1);
             EXPECT_FALSE(m.cursor_visible());
         }},
        {"display off hides the text but keeps it",
         {C(0x80), D('H'), D('i'), C(0x08)},
         [](const vb::Hd44780 &m) {
             EXPECT_EQ(m.line(0), kBlank);
             EXPECT_EQ(m.window(0), padded("Hi"));
             EXPECT_FALSE(m.cursor_visible());
         }},
        {"one-line mode runs the address through 80 cells",
         {C(0x20), C(0x80 | 0x4F), D('e'), D('s')},
         [](const vb::Hd44780 &m) {
             EXPECT_FALSE(m.two_line());
             EXPECT_EQ(m.ddram(0x4F), 'e');
             EXPECT_EQ(m.ddram(0x00), 's');
             EXPECT_EQ(m.line(1), kBlank);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        fresh.init();
        fresh.run([&] {
            for (const Byte &b : c.bytes) {
                if (b.data)
                    lcd16x2_write_data(b.value);
                else
                    lcd16x2_write_command(b.value);
            }
            (void)lcd16x2_wait_busy();
        });
        c.check(*fresh.lcd);
        EXPECT_TRUE(fresh.board.log().entries().empty()) << fresh.board.log().dump();
    }
}

} // namespace
