// HD44780 character display controller on a 16x2 module, attached to the board's pins: RS PB13,
// RW PB14, EN PB15 and D4..D7 on PA0..PA3. D0..D3 are not wired; the controller's pull-ups hold
// them high, so an 8-bit write from this bus has 0xF in its low four bits.
//
// The model follows the controller's datasheet, not any driver: at power-on it is in 8-bit
// mode, one line, display off, address increment, and busy for its internal reset. It takes
// instructions and data on EN's falling edge, pairs nibbles in 4-bit mode (high nibble first),
// drives D4..D7 itself while EN is high in a read, answers status reads with the busy flag and
// the address counter (updated a short time after the busy flag clears), and stays busy for each
// instruction's execution time; whatever arrives while it is busy is ignored. Misuse it can see on
// the lines (short EN pulses, lines changing while EN is high, writes while busy or before the
// power-on time, two drivers on a data line) goes to the board's misuse log under the source "LCD".
#pragma once
#include "vboard/gpio.h"
#include "vboard/ports.h"
#include "vboard/time.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace vb {

class Board;

class Hd44780 {
  public:
    struct Options {
        Tick power_on_busy = from_ms(10); // busy flag held by the internal reset
        Tick power_on_time = from_ms(15); // no instruction before this, counted from power-on
        // Execution times at the datasheet's 270 kHz oscillator; they scale with 270 kHz /
        // osc_hz, as the datasheet's execution times do.
        Tick exec_time = from_us(37);        // most instructions, data writes and reads
        Tick exec_time_long = from_us(1520); // clear display, return home
        // After the busy flag clears, status reads still show the address counter as it was
        // before the instruction for this long (the datasheet's instruction table: 4 us).
        Tick address_update = from_us(4);
        // The controller's oscillator: 270 kHz typical, 190 to 350 kHz with the module's 91 kOhm
        // resistor at 5 V. The constructor throws std::invalid_argument outside that range.
        uint32_t osc_hz = kOscTypicalHz;
        // Initialisation by instruction: the datasheet asks for more than 4.1 ms between the
        // first and the second 8-bit function set, and more than 100 us between the second and
        // the third. A shorter wait is logged.
        Tick init_wait_first = from_us(4100);
        Tick init_wait_second = from_us(100);
    };
    static constexpr uint32_t kOscTypicalHz = 270'000, kOscMinHz = 190'000, kOscMaxHz = 350'000;

    // What the controller did with a byte it took from the bus (status reads are not kept).
    struct Op {
        enum class Kind : uint8_t { Instruction, DataWrite, DataRead };
        Tick time; // EN falling edge that completed the byte
        Kind kind;
        uint8_t value; // the byte written, or the byte handed out by a data read
        bool ignored;  // arrived while busy
    };

    // Powers the controller on at the board's present time and attaches it to the pins.
    explicit Hd44780(Board &board);
    Hd44780(Board &board, Options opt);
    ~Hd44780();
    Hd44780(const Hd44780 &) = delete;
    Hd44780 &operator=(const Hd44780 &) = delete;

    // --- mode ---
    bool four_bit() const { return !eight_bit_; }
    bool two_line() const { return two_line_; }
    bool font_5x10() const { return font_5x10_; }
    bool display_on() const { return display_on_; }
    bool cursor_on() const { return cursor_on_; } // underline cursor
    bool blink_on() const { return blink_on_; }
    bool increment() const { return increment_; }     // entry mode I/D
    bool entry_shift() const { return entry_shift_; } // entry mode S
    unsigned display_shift() const { return shift_; } // positions the display is shifted left

    // --- memory and status ---
    uint8_t address_counter() const { return ac_; }
    bool address_in_cgram() const { return ac_cgram_; }
    bool busy() const;
    // What a status read shows at this moment: the busy flag and the address counter, which
    // lags the counter itself for a short time after the busy flag clears.
    uint8_t status() const;
    // Display memory at a controller address (0x00..0x27 and 0x40..0x67 in two-line mode,
    // 0x00..0x4F in one-line mode); 0 for an address that does not exist.
    uint8_t ddram(uint8_t address) const;
    uint8_t cgram(uint8_t address) const { return cgram_[address & 0x3Fu]; }
    // True when the 4-bit bus holds the first nibble of a byte and waits for the second.
    bool half_byte_pending() const { return have_high_; }

    // --- what the module shows ---
    // The 16 visible character codes of row 0 or 1, with the display shift; spaces while the
    // display is off, and for row 1 in one-line mode.
    std::string line(unsigned row) const;
    // The same window regardless of the display being on.
    std::string window(unsigned row) const;
    // Position of the address counter relative to the visible window: row 0 or 1, column 0..15
    // on screen, 16 and up right of the window. -1 for both while the counter points into
    // character memory or at an address that does not exist.
    int cursor_row() const;
    int cursor_column() const;
    // The underline cursor is shown: display on, cursor on, and the address inside the window.
    bool cursor_visible() const;
    // Both rows in a frame, with a caret under the cursor when it is visible; for test messages.
    std::string render() const;

    // --- bus statistics and history ---
    uint64_t transfers() const { return transfers_; } // EN pulses, reads and writes alike
    const std::deque<Op> &history() const { return history_; }
    void clear_history() { history_.clear(); }
    static constexpr size_t kHistoryLimit = 4096; // the oldest entries are dropped beyond it

    // --- faults ---
    // A controller whose busy flag never clears.
    void set_stuck_busy(bool stuck) { stuck_busy_ = stuck; }

  private:
    void on_control(unsigned pin, bool level);
    void on_data(unsigned pin, bool level);
    void en_rise();
    void en_fall();
    void start_driving();
    void stop_driving();
    uint8_t output_byte() const;
    uint8_t data_nibble() const;
    void take_byte(bool rs, bool rw, uint8_t value);
    void write_instruction(uint8_t cmd);
    void write_data(uint8_t value);
    void read_data();
    void set_busy(Tick duration); // `duration` at 270 kHz, scaled to the oscillator
    Tick scaled(Tick at_typical) const;
    void check_wake_up(uint8_t cmd);
    void record(Op::Kind kind, uint8_t value, bool ignored);
    int ddram_index(uint8_t address) const;
    bool address_exists(uint8_t address) const { return ddram_index(address) >= 0; }
    uint8_t step_address(uint8_t address, bool up) const;
    uint8_t read_ram() const;
    unsigned line_length() const { return two_line_ ? 40u : 80u; }
    void misuse(std::string message);

    // Of the board, the display sees the time, the misuse log and its two ports' lines.
    Scheduler scheduler_;
    MisuseLog log_;
    GpioPort &ctl_, &data_;
    Options opt_;
    Tick power_on_at_;
    // The pin listeners outlive the model on the board; they check this before calling in.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Instruction state.
    bool eight_bit_ = true, two_line_ = false, font_5x10_ = false;
    bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
    bool increment_ = true, entry_shift_ = false;
    unsigned shift_ = 0;
    uint8_t ac_ = 0;
    uint8_t ac_before_ = 0; // shown by status reads until the address update time has passed
    bool ac_cgram_ = false;
    uint8_t dr_ = 0x20; // data register: what the next data read hands out
    std::array<uint8_t, 80> ddram_{};
    std::array<uint8_t, 64> cgram_{};
    Tick busy_until_ = 0;
    Tick address_update_ = 0; // opt_.address_update scaled to the oscillator
    // Initialisation by instruction: 8-bit function sets seen since power-on (up to 3), and when
    // the last of them came; 3 once any other instruction has come.
    unsigned wake_ups_ = 0;
    Tick wake_up_at_ = 0;
    bool stuck_busy_ = false;

    // Bus state.
    bool rs_ = false, rw_ = false, en_ = false;
    Tick en_rise_at_ = 0;
    bool en_rose_ = false;
    bool driving_ = false;
    bool have_high_ = false; // 4-bit mode: first nibble taken
    uint8_t high_ = 0;
    bool high_rs_ = false, high_rw_ = false;

    uint64_t transfers_ = 0;
    std::deque<Op> history_;
};

} // namespace vb
