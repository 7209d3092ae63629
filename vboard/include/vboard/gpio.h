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
    bool latch(unsigned pin) const;     // ODR bit
    // Resolved level of the line: the chip's own driver, an external driver, the pull, or low
    // for a floating line with nothing on it.
    bool level(unsigned pin) const;

    // An external part (display controller, push-button, test) drives the line, or lets go.
    // Two drivers on one line are logged.
    void set_external(unsigned pin, Drive d);
    // A peripheral drives a pin in alternate-function mode (USART TX).
    void set_alternate(unsigned pin, bool level);

    // Called after the resolved level of a pin in `mask` changes, with the pin and its new level.
    using Listener = std::function<void(unsigned pin, bool level)>;
    void on_change(uint16_t mask, Listener fn);

  private:
    void update_levels();
    Board &board_;
    char letter_;
    std::string name_;
    uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0, lckr_ = 0;
    std::array<Drive, 16> ext_{};
    std::array<bool, 16> alt_{};
    uint16_t levels_ = 0;
    struct Watch {
        uint16_t mask;
        Listener fn;
    };
    std::vector<Watch> watches_;
};

} // namespace vb
