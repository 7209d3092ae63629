#include "vboard/gpio.h"

namespace vb {

namespace {
constexpr uint32_t kLckk = 1u << 16;
} // namespace

GpioPort::GpioPort(const layout::Block &block, MisuseLog log, const uint32_t &enable_register)
    : log_(log), letter_(block.name[4]), name_(block.name),
      gate_(log, name_.c_str(), enable_register, block.enable) {
    refresh_modes();
}

void GpioPort::reset() {
    regs_.reset();
    lock_step_ = 0;
    refresh_modes();
    update_levels();
}

PinMode GpioPort::mode(unsigned pin) const {
    return pin < 16 ? modes_[pin] : PinMode::FloatingIn;
}

void GpioPort::refresh_modes() {
    analog_ = out_pp_ = out_od_ = alt_pp_ = alt_od_ = pull_up_ = 0;
    // The mask each mode's pins go into, in the order of PinMode; floating and pulled-down
    // inputs need none.
    uint16_t *const mask_of[] = {&analog_, nullptr,  &pull_up_, nullptr,
                                 &out_pp_, &out_od_, &alt_pp_,  &alt_od_};
    for (unsigned pin = 0; pin < 16; ++pin) {
        modes_[pin] = decode_mode(pin);
        if (uint16_t *mask = mask_of[static_cast<size_t>(modes_[pin])])
            *mask = static_cast<uint16_t>(*mask | (1u << pin));
    }
    publish_input();
}

PinMode GpioPort::decode_mode(unsigned pin) const {
    const uint32_t cfg = ((pin < 8 ? regs_[kRegCrl] : regs_[kRegCrh]) >> ((pin % 8) * 4)) & 0xFu;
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
    return pin < 16 && ((regs_[kRegOdr] >> pin) & 1u);
}

bool GpioPort::level(unsigned pin) const {
    return pin < 16 && ((levels_ >> pin) & 1u);
}

void GpioPort::update_levels() {
    // The chip drives a push-pull pin at its latch (ODR, or the peripheral's level in alternate
    // function) and an open-drain pin only while that is low. An undriven pin takes an external
    // part's level, else its pull-up, else reads low.
    const auto odr = static_cast<uint16_t>(regs_[kRegOdr]);
    const auto own_driven =
        static_cast<uint16_t>(out_pp_ | alt_pp_ | (out_od_ & ~odr) | (alt_od_ & ~alt_));
    const auto own_high = static_cast<uint16_t>((out_pp_ & odr) | (alt_pp_ & alt_));
    const auto next =
        static_cast<uint16_t>((own_driven & own_high) | (~own_driven & ext_driven_ & ext_high_) |
                              (~own_driven & ~ext_driven_ & pull_up_));
    // Two drivers on a line, unless an open-drain output pulls low beside another part pulling
    // low: that is a wired AND, not a fight.
    const auto wired_and = static_cast<uint16_t>((out_od_ | alt_od_) & ~ext_high_);
    const auto conflicts = static_cast<uint16_t>(own_driven & ext_driven_ & ~wired_and);
    const auto fresh = static_cast<uint16_t>(conflicts & ~conflict_);
    conflict_ = conflicts;
    if (fresh)
        report_conflicts(fresh);

    const auto changed = static_cast<uint16_t>(next ^ levels_);
    levels_ = next;
    publish_input();
    if (changed)
        notify(changed, next);
}

void GpioPort::report_conflicts(uint16_t fresh) {
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((fresh >> pin) & 1u)
            log_(name_.c_str(), std::string("two drivers on P") + letter_ + std::to_string(pin));
}

void GpioPort::notify(uint16_t changed, uint16_t next) {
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
    if (pin >= 16 || external(pin) == d)
        return;
    const auto bit = static_cast<uint16_t>(1u << pin);
    if (d == Drive::None)
        release_external(bit);
    else
        drive_external(bit, d == Drive::High ? bit : 0);
}

void GpioPort::drive_external(uint16_t mask, uint16_t high) {
    const auto driven = static_cast<uint16_t>(ext_driven_ | mask);
    const auto levels = static_cast<uint16_t>((ext_high_ & ~mask) | (high & mask));
    if (driven == ext_driven_ && levels == ext_high_)
        return;
    ext_driven_ = driven;
    ext_high_ = levels;
    update_levels();
}

void GpioPort::release_external(uint16_t mask) {
    if (!(ext_driven_ & mask))
        return;
    ext_driven_ = static_cast<uint16_t>(ext_driven_ & ~mask);
    ext_high_ = static_cast<uint16_t>(ext_high_ & ~mask);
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
    if (regs_[kRegLckr] & kLckk)
        for (unsigned i = 0; i < 8; ++i)
            if ((regs_[kRegLckr] >> (first_pin + i)) & 1u)
                keep |= 0xFu << (4 * i);
    if ((value ^ reg) & keep)
        log_(name_.c_str(), "configuration write to a locked pin ignored");
    reg = (reg & keep) | (value & ~keep);
}

void GpioPort::lock_write(uint32_t value) {
    if (regs_[kRegLckr] & kLckk)
        return; // frozen until reset
    const uint32_t pins = value & 0xFFFFu;
    const bool key = value & kLckk;
    switch (lock_step_) {
    case 1:
        lock_step_ = (!key && pins == (regs_[kRegLckr] & 0xFFFFu)) ? 2 : 0;
        break;
    case 2:
        if (key && pins == (regs_[kRegLckr] & 0xFFFFu)) {
            regs_[kRegLckr] |= kLckk;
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
    regs_[kRegLckr] = pins;
}

uint32_t GpioPort::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    if (regs_.find(offset) == kRegIdr) // analog pins have their input trigger off
        return regs_.part(levels_ & ~uint32_t(analog_), offset, size);
    return regs_.read(offset, size); // BSRR and BRR are write-only
}

void GpioPort::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    const RegWrite w = regs_.write(offset, value, size);
    if (w.reg != kRegLckr)
        lock_step_ = 0;
    uint32_t &odr = regs_[kRegOdr];
    switch (w.reg) {
    case kRegCrl:
    case kRegCrh:
        regs_[w.reg] = w.old;
        write_config(w.reg == kRegCrl ? 0 : 8, regs_[w.reg], w.merged);
        break;
    case kRegOdr:
        break;
    case kRegBsrr: {
        const uint32_t v = merge_subword(0, offset, value, size);
        // Where a pin is both set and reset, the set wins.
        odr = ((odr & ~(v >> 16)) | v) & 0xFFFFu;
        break;
    }
    case kRegBrr:
        odr &= ~merge_subword(0, offset, value, size) & 0xFFFFu;
        break;
    case kRegLckr:
        regs_[kRegLckr] = w.old;
        lock_write(w.merged);
        publish_input();
        return;
    default:
        return; // IDR is read-only
    }
    refresh_modes(); // the pull of an input follows its ODR bit
    update_levels();
}

} // namespace vb
