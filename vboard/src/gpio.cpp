#include "vboard/gpio.h"

#include "vboard/board.h"

namespace vb {

namespace {
constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14,
                   kLckr = 0x18;
constexpr uint32_t kLckk = 1u << 16;
} // namespace

GpioPort::GpioPort(Board &board, char letter)
    : board_(board), letter_(letter), name_(std::string("GPIO") + letter),
      clock_bit_(1u << (2 + unsigned(letter - 'A'))) {
    refresh_modes();
}

void GpioPort::reset() {
    crl_ = crh_ = 0x44444444;
    odr_ = lckr_ = 0;
    lock_step_ = 0;
    refresh_modes();
    update_levels();
}

bool GpioPort::clocked() {
    return board_.rcc().apb2_enabled(clock_bit_);
}

PinMode GpioPort::mode(unsigned pin) const {
    return pin < 16 ? modes_[pin] : PinMode::FloatingIn;
}

void GpioPort::refresh_modes() {
    analog_ = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        modes_[pin] = decode_mode(pin);
        if (modes_[pin] == PinMode::Analog)
            analog_ = static_cast<uint16_t>(analog_ | (1u << pin));
    }
}

PinMode GpioPort::decode_mode(unsigned pin) const {
    const uint32_t cfg = ((pin < 8 ? crl_ : crh_) >> ((pin % 8) * 4)) & 0xFu;
    const uint32_t mode_bits = cfg & 3u, cnf = cfg >> 2;
    if (mode_bits != 0) {
        static constexpr PinMode out[4] = {PinMode::OutPushPull, PinMode::OutOpenDrain,
                                           PinMode::AltPushPull, PinMode::AltOpenDrain};
        return out[cnf];
    }
    switch (cnf) {
    case 0:
        return PinMode::Analog;
    case 2:
        return latch(pin) ? PinMode::PullUpIn : PinMode::PullDownIn;
    default:
        return PinMode::FloatingIn; // 3 is reserved and behaves as no pull here
    }
}

bool GpioPort::is_output(unsigned pin) const {
    switch (mode(pin)) {
    case PinMode::OutPushPull:
    case PinMode::OutOpenDrain:
    case PinMode::AltPushPull:
    case PinMode::AltOpenDrain:
        return true;
    default:
        return false;
    }
}

bool GpioPort::is_alternate(unsigned pin) const {
    const PinMode m = mode(pin);
    return m == PinMode::AltPushPull || m == PinMode::AltOpenDrain;
}

bool GpioPort::latch(unsigned pin) const {
    return pin < 16 && ((odr_ >> pin) & 1u);
}

bool GpioPort::level(unsigned pin) const {
    return pin < 16 && ((levels_ >> pin) & 1u);
}

bool GpioPort::own_driver(unsigned pin, bool &lvl) const {
    const bool alt = (alt_ >> pin) & 1u;
    switch (mode(pin)) {
    case PinMode::OutPushPull:
        lvl = latch(pin);
        return true;
    case PinMode::OutOpenDrain:
        lvl = false;
        return !latch(pin);
    case PinMode::AltPushPull:
        lvl = alt;
        return true;
    case PinMode::AltOpenDrain:
        lvl = false;
        return !alt;
    default:
        return false;
    }
}

void GpioPort::update_levels() {
    uint16_t next = 0, conflicts = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        bool own = false;
        const bool driven = own_driver(pin, own);
        const Drive ext = ext_[pin];
        bool lvl;
        if (driven) {
            lvl = own;
            // An open-drain output pulling low beside another part pulling low is a wired AND,
            // not a fight.
            const bool wired_and =
                !own && ext == Drive::Low &&
                (mode(pin) == PinMode::OutOpenDrain || mode(pin) == PinMode::AltOpenDrain);
            if (ext != Drive::None && !wired_and)
                conflicts = static_cast<uint16_t>(conflicts | (1u << pin));
        } else if (ext != Drive::None) {
            lvl = ext == Drive::High;
        } else {
            lvl = mode(pin) == PinMode::PullUpIn;
        }
        if (lvl)
            next = static_cast<uint16_t>(next | (1u << pin));
    }

    const uint16_t fresh = static_cast<uint16_t>(conflicts & ~conflict_);
    conflict_ = conflicts;
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((fresh >> pin) & 1u)
            board_.misuse(name_.c_str(),
                          std::string("two drivers on P") + letter_ + std::to_string(pin));

    const uint16_t changed = static_cast<uint16_t>(next ^ levels_);
    levels_ = next;
    if (!changed)
        return;
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((changed >> pin) & 1u)
            pending_.push_back(Change{pin, bool((next >> pin) & 1u)});
    if (notifying_)
        return; // the outer call reports these after the changes it is reporting
    notifying_ = true;
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Change c = pending_[i];
        for (size_t w = 0; w < watches_.size(); ++w)
            if ((watches_[w].mask >> c.pin) & 1u)
                watches_[w].fn(c.pin, c.level);
    }
    pending_.clear();
    notifying_ = false;
}

void GpioPort::set_external(unsigned pin, Drive d) {
    if (pin >= 16 || ext_[pin] == d)
        return;
    ext_[pin] = d;
    update_levels();
}

void GpioPort::set_alternate(unsigned pin, bool lvl) {
    if (pin >= 16 || bool((alt_ >> pin) & 1u) == lvl)
        return;
    alt_ = static_cast<uint16_t>(lvl ? alt_ | (1u << pin) : alt_ & ~(1u << pin));
    if (is_alternate(pin))
        update_levels();
}

void GpioPort::on_change(uint16_t mask, Listener fn) {
    watches_.push_back(Watch{mask, std::move(fn)});
}

void GpioPort::write_config(unsigned first_pin, uint32_t &reg, uint32_t value) {
    // Locked pins keep their configuration until the port is reset.
    uint32_t keep = 0;
    if (lckr_ & kLckk)
        for (unsigned i = 0; i < 8; ++i)
            if ((lckr_ >> (first_pin + i)) & 1u)
                keep |= 0xFu << (4 * i);
    if ((value ^ reg) & keep)
        board_.misuse(name_.c_str(), "configuration write to a locked pin ignored");
    reg = (reg & keep) | (value & ~keep);
}

void GpioPort::lock_write(uint32_t value) {
    if (lckr_ & kLckk)
        return; // frozen until reset
    const uint32_t pins = value & 0xFFFFu;
    const bool key = value & kLckk;
    switch (lock_step_) {
    case 1:
        lock_step_ = (!key && pins == (lckr_ & 0xFFFFu)) ? 2 : 0;
        break;
    case 2:
        if (key && pins == (lckr_ & 0xFFFFu)) {
            lckr_ |= kLckk;
            lock_step_ = 0;
            return;
        }
        lock_step_ = 0;
        break;
    default:
        lock_step_ = 0;
        break;
    }
    if (lock_step_ == 0 && key) {
        lock_step_ = 1;
    }
    lckr_ = pins;
}

uint32_t GpioPort::read(uint32_t offset, unsigned size) {
    if (!clocked()) {
        if (!read_off_logged_)
            board_.misuse(name_.c_str(), "read of " + name_ + " while its clock is off");
        read_off_logged_ = true;
        return 0;
    }
    read_off_logged_ = write_off_logged_ = false; // the clock-off episode is over
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    switch (reg) {
    case kCrl:
        v = crl_;
        break;
    case kCrh:
        v = crh_;
        break;
    case kIdr:
        v = levels_ & ~uint32_t(analog_); // analog pins have their input trigger off
        break;
    case kOdr:
        v = odr_;
        break;
    case kLckr:
        v = lckr_;
        break;
    default:
        v = 0; // BSRR and BRR are write-only
        break;
    }
    return extract_subword(v, offset, size);
}

void GpioPort::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!clocked()) {
        if (!write_off_logged_)
            board_.misuse(name_.c_str(), "write to " + name_ + " while its clock is off");
        write_off_logged_ = true;
        return;
    }
    read_off_logged_ = write_off_logged_ = false;
    const uint32_t reg = offset & ~3u;
    if (reg != kLckr)
        lock_step_ = 0;
    switch (reg) {
    case kCrl:
        write_config(0, crl_, merge_subword(crl_, offset, value, size));
        break;
    case kCrh:
        write_config(8, crh_, merge_subword(crh_, offset, value, size));
        break;
    case kOdr:
        odr_ = merge_subword(odr_, offset, value, size) & 0xFFFFu;
        break;
    case kBsrr: {
        const uint32_t v = merge_subword(0, offset, value, size);
        // Where a pin is both set and reset, the set wins.
        odr_ = ((odr_ & ~(v >> 16)) | v) & 0xFFFFu;
        break;
    }
    case kBrr:
        odr_ &= ~merge_subword(0, offset, value, size) & 0xFFFFu;
        break;
    case kLckr:
        lock_write(merge_subword(lckr_, offset, value, size));
        return;
    default:
        return; // IDR is read-only
    }
    refresh_modes(); // the pull of an input follows its ODR bit
    update_levels();
}

} // namespace vb
