/*
 * Simulates a character display controller on a four-wire data bus and reports breaches of its
 * protocol and timing. Pin changes on two GPIO ports arrive in on_control() and on_data(); the
 * fall of EN latches a nibble, nibbles are joined into a byte, and take_byte() refuses it or
 * carries it out. In a read the controller drives the data lines itself while EN is high. Busy
 * times are end points compared with the scheduler's clock, so nothing has to run when they pass.
 * The memory, address counter and display shift together decide what window(), line() and render()
 * show.
 */
#include "vboard/hd44780.h"

#include "vboard/board.h"

#include <cstdio>
#include <stdexcept>

namespace vb {

namespace {
// Pins of the module on the board.
// The controller's pins on the board: RS, R/W and E on one port, D4..D7 on consecutive pins of
// another.
constexpr unsigned kRsPin = layout::kLcdRs.pin, kRwPin = layout::kLcdRw.pin,
                   kEnPin = layout::kLcdEn.pin;
constexpr char kControlPort = layout::kLcdRs.port, kDataPort = layout::kLcdData[0].port;
constexpr unsigned kD4Pin = layout::kLcdData[0].pin;
constexpr uint16_t kControlMask =
    layout::kLcdRs.mask() | layout::kLcdRw.mask() | layout::kLcdEn.mask();
constexpr uint16_t kDataMask = 0x000Fu << kD4Pin;
// The constructor takes one port for control and registers a single listener there, which needs
// this to hold.
static_assert(layout::kLcdRw.port == kControlPort && layout::kLcdEn.port == kControlPort,
              "the control lines share a port");
// data_nibble() and start_driving() move a whole nibble by one shift of kD4Pin, which is right
// only while this holds.
static_assert(layout::kLcdData[3].port == kDataPort && layout::kLcdData[3].pin == kD4Pin + 3,
              "D4..D7 are consecutive pins of one port");

// Bus timing limits of the controller, in nanoseconds.
constexpr uint64_t kEnHighMinNs = 450;
constexpr uint64_t kEnCycleMinNs = 1000;

// DB0..DB3 are not wired on a 4-bit module; the controller's pull-ups hold them high.
constexpr uint8_t kUnwiredLowNibble = 0x0F;

// Multiplying first keeps fractions of a microsecond: at 72 ticks per microsecond, 32 ticks give
// 444 ns. The result is rounded down.
uint64_t to_ns(Tick t) {
    return t * 1000u / kTicksPerUs;
}

std::string hex8(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}
} // namespace

Hd44780::Hd44780(Board &board) : Hd44780(board, Options{}) {}

Hd44780::Hd44780(Board &board, Options opt)
    : scheduler_(board.scheduler()), log_(board.misuse_log()), ctl_(board.gpio(kControlPort)),
      data_(board.gpio(kDataPort)), opt_(opt), power_on_at_(board.now()) {
    // Checked before scaled() divides by the frequency and before any listener is registered on
    // the ports.
    if (opt_.osc_hz < kOscMinHz || opt_.osc_hz > kOscMaxHz)
        throw std::invalid_argument("display oscillator " + std::to_string(opt_.osc_hz) +
                                    " Hz is outside the controller's 190 to 350 kHz");
    address_update_ = scaled(opt_.address_update);
    ddram_.fill(0x20);
    busy_until_ = power_on_at_ + opt_.power_on_busy;
    GpioPort &ctl = ctl_;
    // The ports report only changes, so the levels already present have to be read once here.
    rs_ = ctl.level(kRsPin);
    rw_ = ctl.level(kRwPin);
    en_ = ctl.level(kEnPin);
    // A port offers no way to remove a listener, so it may call this one after the display is
    // gone. The listener holds its own copy of alive_, through which it sees the destructor's
    // false and leaves the dead object alone.
    ctl.on_change(kControlMask, [alive = alive_, this](unsigned pin, bool level) {
        if (*alive)
            on_control(pin, level);
    });
    data_.on_change(kDataMask, [alive = alive_, this](unsigned pin, bool level) {
        if (*alive)
            on_data(pin, level);
    });
}

Hd44780::~Hd44780() {
    *alive_ = false;
}

// --- state -------------------------------------------------------------------------------------

bool Hd44780::busy() const {
    // stuck_busy_ keeps the controller busy whatever the time.
    return stuck_busy_ || scheduler_.now() < busy_until_;
}

// Maps an address to its place in ddram_, or to -1 where no memory exists. In two-line mode the
// second line follows the first without a gap: 0x27 is index 39, 0x40 is 40 and 0x67 is 79.
int Hd44780::ddram_index(uint8_t address) const {
    if (two_line_) {
        if (address < 0x28)
            return address;
        if (address >= 0x40 && address < 0x68)
            return 40 + (address - 0x40);
        return -1;
    }
    return address < 0x50 ? address : -1;
}

uint8_t Hd44780::ddram(uint8_t address) const {
    const int i = ddram_index(address);
    return i < 0 ? 0 : ddram_[static_cast<size_t>(i)];
}

uint8_t Hd44780::step_address(uint8_t a, bool up) const {
    // Character generator memory has 64 bytes, so stepping up from 0x3F gives 0x00 and stepping
    // down from 0x00 gives 0x3F.
    if (ac_cgram_)
        return static_cast<uint8_t>((up ? a + 1 : a - 1) & 0x3F);
    if (two_line_) {
        // The two lines' ranges follow each other: 0x27 -> 0x40 and 0x67 -> 0x00.
        if (up && a == 0x27)
            return 0x40;
        if (up && a == 0x67)
            return 0x00;
        if (!up && a == 0x40)
            return 0x27;
        if (!up && a == 0x00)
            return 0x67;
    } else {
        if (up && a == 0x4F)
            return 0x00;
        if (!up && a == 0x00)
            return 0x4F;
    }
    // An address in a gap simply steps on within seven bits until it reaches memory again.
    return static_cast<uint8_t>((up ? a + 1 : a - 1) & 0x7F);
}

uint8_t Hd44780::read_ram() const {
    return ac_cgram_ ? cgram_[ac_ & 0x3Fu] : ddram(ac_);
}

// --- what the module shows ---------------------------------------------------------------------

std::string Hd44780::window(unsigned row) const {
    std::string s(16, ' ');
    // The second row stays blank in one-line mode.
    if (row > 1 || (row == 1 && !two_line_))
        return s;
    const unsigned len = line_length();
    const unsigned start = row == 0 ? 0x00 : 0x40;
    // The shift moves the window along the line and wraps at its end: with 40 characters and a
    // shift of 38, columns 0 and 1 show positions 38 and 39, and column 2 shows position 0.
    for (unsigned c = 0; c < 16; ++c)
        s[c] = static_cast<char>(ddram(static_cast<uint8_t>(start + (c + shift_) % len)));
    return s;
}

std::string Hd44780::line(unsigned row) const {
    // Switching the display off blanks only this view; window() still gives the text held in
    // memory.
    return display_on_ ? window(row) : std::string(16, ' ');
}

int Hd44780::cursor_row() const {
    // There is no cursor position while the address counter points into character generator memory
    // or at an address that does not exist.
    if (ac_cgram_ || !address_exists(ac_))
        return -1;
    return two_line_ && ac_ >= 0x40 ? 1 : 0;
}

int Hd44780::cursor_column() const {
    const int row = cursor_row();
    if (row < 0)
        return -1;
    const unsigned len = line_length();
    const unsigned in_line = ac_ - (row == 1 ? 0x40u : 0x00u);
    // This inverts the mapping in window(). Adding len first keeps the unsigned subtraction from
    // wrapping: position 2 with a shift of 5 on a 40-character line is column 37, outside the 16
    // visible ones.
    return static_cast<int>((in_line + len - shift_ % len) % len);
}

bool Hd44780::cursor_visible() const {
    const int col = cursor_column();
    return display_on_ && cursor_on_ && col >= 0 && col < 16;
}

std::string Hd44780::render() const {
    std::string out = "+----------------+\n";
    for (unsigned row = 0; row < 2; ++row) {
        std::string l = line(row);
        for (char &ch : l) {
            const auto u = static_cast<unsigned char>(ch);
            // Custom characters and codes outside printable ASCII become a question mark, so the
            // frame keeps its width.
            if (u < 0x20 || u > 0x7E)
                ch = '?';
        }
        out += "|" + l + "|\n";
    }
    out += "+----------------+\n";
    if (cursor_visible())
        out += "cursor row " + std::to_string(cursor_row()) + " column " +
               std::to_string(cursor_column()) + "\n";
    return out;
}

// --- the bus -----------------------------------------------------------------------------------

void Hd44780::misuse(std::string message) {
    log_("LCD", std::move(message));
}

void Hd44780::on_control(unsigned pin, bool level) {
    switch (pin) {
    case kRsPin:
        if (en_)
            misuse(std::string("RS changed while EN is high"));
        rs_ = level;
        break;
    case kRwPin:
        if (en_)
            misuse(std::string("RW changed while EN is high"));
        rw_ = level;
        // The direction can turn while EN is high: raising RW then starts a read at once, and
        // lowering it takes the controller off the lines.
        if (en_ && rw_ && !driving_)
            start_driving();
        else if (!rw_ && driving_)
            stop_driving();
        break;
    case kEnPin:
        // Comparing with en_ lets only real edges through, so one pulse counts as one transfer.
        if (level && !en_) {
            en_ = true;
            en_rise();
        } else if (!level && en_) {
            en_ = false;
            en_fall();
        }
        break;
    default:
        break;
    }
}

void Hd44780::on_data(unsigned pin, bool) {
    // In a read the controller itself moves the lines; in a write they must hold still while
    // EN is high, since they are latched on its falling edge.
    if (en_ && !rw_ && !driving_)
        misuse("D" + std::to_string(pin - kD4Pin + 4) + " changed while EN is high");
}

void Hd44780::en_rise() {
    const Tick now = scheduler_.now();
    // The first pulse has no earlier rise to be measured against, which en_rose_ marks.
    if (en_rose_ && to_ns(now - en_rise_at_) < kEnCycleMinNs)
        misuse("EN cycle of " + std::to_string(to_ns(now - en_rise_at_)) +
               " ns, shorter than 1000 ns");
    en_rise_at_ = now;
    en_rose_ = true;
    if (rw_)
        start_driving();
}

void Hd44780::en_fall() {
    const Tick high = scheduler_.now() - en_rise_at_;
    // A pulse that is too short is logged, but its nibble is still taken.
    if (to_ns(high) < kEnHighMinNs)
        misuse("EN high for " + std::to_string(to_ns(high)) + " ns, shorter than 450 ns");
    ++transfers_;
    const bool rs = rs_, rw = rw_;
    const uint8_t nibble = rw ? 0 : data_nibble();
    if (driving_)
        stop_driving();
    // In 8-bit mode one pulse is a whole byte: nibble 3 arrives as 0x3F and nibble 2 as 0x2F, the
    // function set that changes to 4-bit mode.
    if (eight_bit_) {
        take_byte(rs, rw, static_cast<uint8_t>(nibble << 4 | kUnwiredLowNibble));
        return;
    }
    // The upper half is kept with its RS and RW levels until the next pulse. Reads go through the
    // same pairing, so a read of only one nibble leaves the halves out of step.
    if (!have_high_) {
        have_high_ = true;
        high_ = nibble;
        high_rs_ = rs;
        high_rw_ = rw;
        return;
    }
    have_high_ = false;
    // have_high_ is already cleared here, so after a mismatch both halves are gone and the next
    // nibble starts a new byte.
    if (rw != high_rw_ || rs != high_rs_) {
        misuse(std::string("the two nibbles of a byte differ in ") +
               (rw != high_rw_ ? "RW (a read and a write)" : "RS") + "; byte dropped");
        return;
    }
    // The halves 4 and 8 make 0x48.
    take_byte(rs, rw, static_cast<uint8_t>(high_ << 4 | nibble));
}

uint8_t Hd44780::data_nibble() const {
    const uint16_t levels = data_.levels();
    return static_cast<uint8_t>((levels >> kD4Pin) & 0x0Fu);
}

uint8_t Hd44780::output_byte() const {
    // RS chooses between the data register and the busy flag with the address counter.
    return rs_ ? dr_ : status();
}

uint8_t Hd44780::status() const {
    // The new address shows only some time after the busy flag falls; until then a status read
    // returns ac_before_, the address from before the last operation.
    const bool updated = !stuck_busy_ && scheduler_.now() >= busy_until_ + address_update_;
    return static_cast<uint8_t>((busy() ? 0x80u : 0x00u) | ((updated ? ac_ : ac_before_) & 0x7Fu));
}

void Hd44780::start_driving() {
    const uint8_t byte = output_byte();
    // 8-bit mode and the first half of a 4-bit read put out the upper four bits.
    const uint8_t nibble = (eight_bit_ || !have_high_) ? static_cast<uint8_t>(byte >> 4)
                                                       : static_cast<uint8_t>(byte & 0x0Fu);
    driving_ = true;
    GpioPort &data = data_;
    bool fight = false;
    for (unsigned i = 0; i < 4; ++i)
        fight = fight || data.is_output(kD4Pin + i);
    // With no output of the MCU in the way, the four lines change in one step and the port updates
    // its levels once.
    if (!fight) {
        data.drive_external(kDataMask, static_cast<uint16_t>(nibble << kD4Pin));
        return;
    }
    // Line by line, so that each fight is logged beside the port's own report of it.
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned pin = kD4Pin + i;
        if (data.is_output(pin))
            misuse("two drivers on D" + std::to_string(i + 4) + " (P" +
                   std::string(1, data.letter()) + std::to_string(pin) +
                   "): the controller drives it for a read while the MCU drives it as an output");
        data.set_external(pin, (nibble >> i) & 1u ? Drive::High : Drive::Low);
    }
}

void Hd44780::stop_driving() {
    driving_ = false;
    data_.release_external(kDataMask);
}

// --- execution ---------------------------------------------------------------------------------

Tick Hd44780::scaled(Tick at_typical) const {
    // Durations are given for the typical oscillator, so a slower one lengthens them. Adding
    // osc_hz - 1 rounds up, and the busy time is never cut short by the division.
    return (at_typical * kOscTypicalHz + opt_.osc_hz - 1) / opt_.osc_hz;
}

void Hd44780::set_busy(Tick duration) {
    busy_until_ = scheduler_.now() + scaled(duration);
}

void Hd44780::check_wake_up(uint8_t cmd) {
    // wake_ups_ counts the 8-bit function sets of the start-up sequence; 3 means there is nothing
    // more to check.
    if (wake_ups_ >= 3)
        return;
    // eight_bit_ must still be the mode from before this command, which is why take_byte() calls
    // this ahead of write_instruction().
    if (!eight_bit_ || (cmd & 0xF0) != 0x30) {
        wake_ups_ = 3; // the sequence is over, or was never used
        return;
    }
    const Tick now = scheduler_.now();
    if (wake_ups_ > 0) {
        const Tick need = wake_ups_ == 1 ? opt_.init_wait_first : opt_.init_wait_second;
        // A wait of exactly the required time is logged too, since it must be exceeded. The
        // function set counts either way.
        if (now - wake_up_at_ <= need)
            misuse(std::string("initialisation: the ") + (wake_ups_ == 1 ? "second" : "third") +
                   " 8-bit function set came " + std::to_string(to_ns(now - wake_up_at_) / 1000) +
                   " us after the " + (wake_ups_ == 1 ? "first" : "second") + ", not more than " +
                   std::to_string(to_ns(need) / 1000) + " us");
    }
    ++wake_ups_;
    wake_up_at_ = now;
}

void Hd44780::record(Op::Kind kind, uint8_t value, bool ignored) {
    history_.push_back(Op{scheduler_.now(), kind, value, ignored});
    // Past the limit the oldest entry goes, so the history stays bounded in a long run.
    if (history_.size() > kHistoryLimit)
        history_.pop_front();
}

void Hd44780::take_byte(bool rs, bool rw, uint8_t value) {
    if (rw) {
        if (rs)
            read_data();
        return; // a status read changes nothing
    }
    const Tick now = scheduler_.now();
    const Op::Kind kind = rs ? Op::Kind::DataWrite : Op::Kind::Instruction;
    const std::string what = (rs ? "data " : "instruction ") + hex8(value);
    // busy() is also true during the internal reset, so this test comes first to give the more
    // exact message.
    if (now < power_on_at_ + opt_.power_on_busy) {
        misuse(what + " ignored: written " + std::to_string(to_ns(now - power_on_at_) / 1000) +
               " us after power-on, during the controller's internal reset");
        record(kind, value, true);
        return;
    }
    if (busy()) {
        misuse(what + " ignored: the controller is busy");
        record(kind, value, true);
        return;
    }
    // From the end of the internal reset to the power-on time a byte is reported but still carried
    // out.
    if (now < power_on_at_ + opt_.power_on_time)
        misuse(what + " written " + std::to_string(to_ns(now - power_on_at_) / 1000) +
               " us after power-on, before the " +
               std::to_string(to_ns(opt_.power_on_time) / 1000000) + " ms power-on time");
    record(kind, value, false);
    // Saved before the operation moves ac_, for status reads made while it is in progress.
    ac_before_ = ac_;
    if (rs) {
        // A data write also ends the start-up sequence, so later function sets are not timed.
        wake_ups_ = 3;
        write_data(value);
    } else {
        check_wake_up(value);
        write_instruction(value);
    }
}

void Hd44780::write_instruction(uint8_t cmd) {
    // The highest set bit decides the instruction, so the tests must run from bit 7 downwards:
    // 0xC0 sets DDRAM address 0x40, although its bit 6 is set as well.
    if (cmd & 0x80) { // set DDRAM address
        ac_ = cmd & 0x7F;
        ac_cgram_ = false;
        if (!address_exists(ac_))
            misuse("DDRAM address " + hex8(ac_) + " does not exist in " +
                   (two_line_ ? "two-line" : "one-line") + " mode");
        // Setting an address fetches its byte at once, ready to be put out by the next data read.
        dr_ = read_ram();
        set_busy(opt_.exec_time);
    } else if (cmd & 0x40) { // set CGRAM address
        ac_ = cmd & 0x3F;
        ac_cgram_ = true;
        dr_ = read_ram();
        set_busy(opt_.exec_time);
    } else if (cmd & 0x20) { // function set
        eight_bit_ = (cmd & 0x10) != 0;
        two_line_ = (cmd & 0x08) != 0;
        font_5x10_ = (cmd & 0x04) != 0;
        have_high_ = false;
        set_busy(opt_.exec_time);
    } else if (cmd & 0x10) { // cursor or display shift
        const bool right = (cmd & 0x04) != 0;
        if (cmd & 0x08) {
            const unsigned len = line_length();
            // Moving the text right means starting the window one position earlier. Adding len - 1
            // avoids going below zero: from a shift of 0 on a 40-character line it gives 39.
            shift_ = right ? (shift_ + len - 1) % len : (shift_ + 1) % len;
        } else {
            // Without the display bit only the address counter moves; nothing is written and the
            // text stays where it is.
            ac_ = step_address(ac_, right);
            dr_ = read_ram();
        }
        set_busy(opt_.exec_time);
    } else if (cmd & 0x08) { // display on/off control
        display_on_ = (cmd & 0x04) != 0;
        cursor_on_ = (cmd & 0x02) != 0;
        blink_on_ = (cmd & 0x01) != 0;
        set_busy(opt_.exec_time);
    } else if (cmd & 0x04) { // entry mode set
        increment_ = (cmd & 0x02) != 0;
        entry_shift_ = (cmd & 0x01) != 0;
        set_busy(opt_.exec_time);
    } else if (cmd & 0x02) { // return home
        // Unlike a clear, this leaves the text and the entry mode as they are.
        ac_ = 0;
        ac_cgram_ = false;
        shift_ = 0;
        dr_ = read_ram();
        set_busy(opt_.exec_time_long);
    } else if (cmd & 0x01) { // clear display
        ddram_.fill(0x20);
        ac_ = 0;
        ac_cgram_ = false;
        shift_ = 0;
        // A clear also sets the address direction back to counting up, but leaves entry_shift_
        // alone.
        increment_ = true;
        dr_ = 0x20;
        set_busy(opt_.exec_time_long);
    } else {
        // No busy time is set, so the next byte can follow immediately.
        misuse("instruction 0x00 does not exist; ignored");
    }
}

void Hd44780::write_data(uint8_t value) {
    if (ac_cgram_) {
        cgram_[ac_ & 0x3Fu] = value;
    } else {
        const int i = ddram_index(ac_);
        if (i >= 0)
            ddram_[static_cast<size_t>(i)] = value;
        else
            misuse("data " + hex8(value) + " written at DDRAM address " + hex8(ac_) +
                   ", which does not exist; lost");
        // Only writes to display memory shift the window. Moving it along with the address keeps
        // the cursor in the same column while the text slides past.
        if (entry_shift_) {
            const unsigned len = line_length();
            shift_ = increment_ ? (shift_ + 1) % len : (shift_ + len - 1) % len;
        }
    }
    ac_ = step_address(ac_, increment_);
    // The data register keeps the byte just written: a read that follows a write without a new
    // address hands it back, not the memory at the new address.
    dr_ = value;
    set_busy(opt_.exec_time);
}

void Hd44780::read_data() {
    // take_byte() hands reads over before its own busy test, so the test is made here. An ignored
    // read leaves the address and data register unchanged.
    if (busy()) {
        misuse("data read while the controller is busy; ignored");
        record(Op::Kind::DataRead, dr_, true);
        return;
    }
    record(Op::Kind::DataRead, dr_, false);
    ac_before_ = ac_;
    // A read moves the address as a write does, without shifting the display.
    ac_ = step_address(ac_, increment_);
    // Fetched after the address has moved, so successive reads return successive bytes. The byte
    // of this read was already put on the lines from the old dr_.
    dr_ = read_ram();
    set_busy(opt_.exec_time);
}

} // namespace vb
