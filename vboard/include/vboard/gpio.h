// GPIO port model (ports A, B, C): CRL/CRH modes, IDR from the line's resolved level, ODR, BSRR,
// BRR, LCKR; external drivers and listeners for parts attached to the pins.
#pragma once
#include "vboard/device.h"
#include "vboard/layout.h"
#include "vboard/ports.h"
#include "vboard/registers.h"
#include "vboard/time.h"
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vb {

enum class PinMode : uint8_t {
    Analog,
    FloatingIn,
    PullUpIn,
    PullDownIn,
    OutPushPull,
    OutOpenDrain,
    AltPushPull,
    AltOpenDrain,
};

// What an external part does to a line: nothing, or drive it low or high.
enum class Drive : uint8_t { None, Low, High };

class GpioPort final : public Device {
  public:
    // `block`: one of layout::kGpioPorts; `enable_register`: the RCC's APB2 enable register.
    GpioPort(const layout::Block &block, MisuseLog log, const uint32_t &enable_register);
    const char *name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    // A word read of the input data register of a clocked port, the firmware's most frequent
    // access, answered inline: true with `value` set as read() would set it, false for any other
    // read (read() then does it).
    bool poll_input(uint32_t offset, unsigned size, uint32_t &value) {
        if (offset != kIdr || size != 4 || !gate_.on())
            return false;
        gate_.admit_read(); // clocked: ends a clock-off episode, as read() does
        value = levels_ & ~uint32_t(analog_);
        return true;
    }
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Keeps *slot equal to what a read of the input register gives (the board's seam reads it).
    void mirror_input(uint32_t *slot) {
        mirror_ = slot;
        publish_input();
    }
    // Keeps the first kMirrorWords words at `regs` equal to what word reads of the registers at
    // those offsets give while the port is clocked (BSRR and BRR read 0); nullptr stops it. The
    // chip executor maps such a page where the port's registers are, for reads that need no
    // call while settled() holds.
    static constexpr unsigned kMirrorWords = 7;
    void mirror_registers(uint32_t *regs) {
        regs_mirror_ = regs;
        publish_input();
    }
    // Clocked, with no clock-off episode left to end: a read now changes nothing.
    bool settled() const { return gate_.settled(); }

    char letter() const { return letter_; }
    PinMode mode(unsigned pin) const;
    bool is_output(unsigned pin) const; // push-pull or open-drain, general or alternate
    bool is_alternate(unsigned pin) const;
    bool latch(unsigned pin) const; // ODR bit
    // Resolved level of the line: the chip's own driver, an external driver, the pull, or low
    // for a floating line with nothing on it.
    bool level(unsigned pin) const;
    uint16_t levels() const { return levels_; }

    // An external part (display controller, push-button, test) drives the line, or lets go.
    // Two drivers on one line are logged.
    void set_external(unsigned pin, Drive d);
    Drive external(unsigned pin) const {
        if (pin >= 16 || !((ext_driven_ >> pin) & 1u))
            return Drive::None;
        return (ext_high_ >> pin) & 1u ? Drive::High : Drive::Low;
    }
    // The same for several pins at once, as set_external pin by pin in ascending order would,
    // except that listeners hear of the changes once all the pins have been set: drives the pins
    // in `mask` high where `high` has a 1 and low elsewhere, or lets them all go.
    void drive_external(uint16_t mask, uint16_t high);
    void release_external(uint16_t mask);
    // A peripheral drives a pin in alternate-function mode (USART TX). The level is kept while
    // the pin is in another mode and used once it is switched to alternate function.
    void set_alternate(unsigned pin, bool level);

    // Called after the resolved level of a pin in `mask` changes, with the pin and its new level.
    // Listeners run in the order they were registered; a listener may itself change pins, and
    // the changes it causes are reported after the ones being reported.
    using Listener = std::function<void(unsigned pin, bool level)>;
    void on_change(uint16_t mask, Listener fn);

    // Back to the reset state (RCC peripheral reset); external drivers and listeners stay.
    void reset() override;

  private:
    static constexpr uint32_t kIdr = GPIO_IDR_OFS;
    // CRL, CRH and LCKR are written by the lock's rules, IDR follows the pins, BSRR and BRR act
    // on ODR and read 0.
    enum : size_t { kRegCrl, kRegCrh, kRegIdr, kRegOdr, kRegBsrr, kRegBrr, kRegLckr, kRegs };
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"CRL", GPIO_CRL_OFS, 0x44444444},
        {"CRH", GPIO_CRH_OFS, 0x44444444},
        {"IDR", GPIO_IDR_OFS},
        {"ODR", GPIO_ODR_OFS, 0, 0xFFFF},
        {"BSRR", GPIO_BSRR_OFS},
        {"BRR", GPIO_BRR_OFS},
        {"LCKR", GPIO_LCKR_OFS},
    }};
    PinMode decode_mode(unsigned pin) const;
    void refresh_modes(); // after a change of CRL, CRH or ODR
    void update_levels();
    void report_conflicts(uint16_t fresh);
    void notify(uint16_t changed, uint16_t levels);
    void write_config(unsigned first_pin, uint32_t &reg, uint32_t value);
    void lock_write(uint32_t value);

    MisuseLog log_;
    char letter_;
    std::string name_;
    ClockGate gate_;
    RegisterBank<kRegs> regs_{kSpecs};
    unsigned lock_step_ = 0; // progress through the lock key sequence
    std::array<PinMode, 16> modes_;
    // The pins by mode, from modes_, for resolving all sixteen levels at once.
    uint16_t analog_ = 0; // their input reads 0
    uint16_t out_pp_ = 0, out_od_ = 0, alt_pp_ = 0, alt_od_ = 0, pull_up_ = 0;
    uint16_t ext_driven_ = 0, ext_high_ = 0; // external drivers, and which of them drive high
    uint16_t alt_ = 0xFFFF;                  // peripheral output levels (idle high)
    uint16_t levels_ = 0;
    uint32_t *mirror_ = nullptr;
    uint32_t *regs_mirror_ = nullptr;
    // After any change of a register's read value.
    void publish_input() {
        if (mirror_)
            *mirror_ = levels_ & ~uint32_t(analog_);
        if (regs_mirror_) {
            const uint32_t v[kMirrorWords] = {
                regs_[kRegCrl], regs_[kRegCrh], levels_ & ~uint32_t(analog_), regs_[kRegOdr], 0, 0,
                regs_[kRegLckr]};
            for (unsigned i = 0; i < kMirrorWords; ++i)
                regs_mirror_[i] = v[i];
        }
    }
    uint16_t conflict_ = 0; // pins with two drivers, logged for the present episode
    struct Watch {
        uint16_t mask;
        Listener fn;
    };
    std::vector<Watch> watches_;
    struct Change {
        unsigned pin;
        bool level;
    };
    std::vector<Change> pending_;
    bool notifying_ = false;
};

} // namespace vb
