// GPIO port model (ports A, B, C): CRL/CRH modes, IDR from the line's resolved level, ODR, BSRR,
// BRR, LCKR; external drivers and listeners for parts attached to the pins.
#pragma once
#include "vboard/device.h"
#include "vboard/time.h"
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vb {

class Board;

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

class GpioPort : public Device {
  public:
    GpioPort(Board &board, char letter);
    const char *name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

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
    Drive external(unsigned pin) const { return pin < 16 ? ext_[pin] : Drive::None; }
    // A peripheral drives a pin in alternate-function mode (USART TX). The level is kept while
    // the pin is in another mode and used once it is switched to alternate function.
    void set_alternate(unsigned pin, bool level);

    // Called after the resolved level of a pin in `mask` changes, with the pin and its new level.
    // Listeners run in the order they were registered; a listener may itself change pins, and
    // the changes it causes are reported after the ones being reported.
    using Listener = std::function<void(unsigned pin, bool level)>;
    void on_change(uint16_t mask, Listener fn);

    // Back to the reset state (RCC peripheral reset); external drivers and listeners stay.
    void reset();

  private:
    bool clocked();
    PinMode decode_mode(unsigned pin) const;
    void refresh_modes();                             // after a change of CRL, CRH or ODR
    bool own_driver(unsigned pin, bool &level) const; // the chip drives the pin, at `level`
    void update_levels();
    void write_config(unsigned first_pin, uint32_t &reg, uint32_t value);
    void lock_write(uint32_t value);

    Board &board_;
    char letter_;
    std::string name_;
    uint32_t clock_bit_;
    uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0, lckr_ = 0;
    unsigned lock_step_ = 0; // progress through the lock key sequence
    std::array<PinMode, 16> modes_;
    uint16_t analog_ = 0; // pins in analog mode: their input reads 0
    std::array<Drive, 16> ext_{};
    uint16_t alt_ = 0xFFFF; // peripheral output levels (idle high)
    uint16_t levels_ = 0;
    uint16_t conflict_ = 0; // pins with two drivers, logged for the present episode
    bool write_off_logged_ = false, read_off_logged_ = false;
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
