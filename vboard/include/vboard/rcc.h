// Reset and clock control: oscillators, PLL, clock switch, bus dividers and the clock enables that
// gate the other models. Flash access control (wait states, prefetch) is modelled beside it.
#pragma once
#include "vboard/device.h"
#include "vboard/time.h"

namespace vb {

class Board;

class Rcc : public Device {
  public:
    struct Options {
        bool crystal = true;         // an 8 MHz crystal is fitted and starts
        Tick hsi_start = from_us(2); // internal oscillator start-up
        // Crystal start-up: the chip's datasheet gives 2 ms as typical for an 8 MHz crystal
        // (from the enable to a stable oscillation); a given crystal may take longer.
        Tick hse_start = from_ms(2);
        Tick pll_lock = from_us(200);
        // Error of the node's oscillator in parts per million (+8000: 0.8 % fast). It moves the
        // serial port's bit and sample timing and the timers' counting (actual_hz); the core
        // keeps the nominal clock of the virtual time base.
        int32_t osc_ppm = 0;
    };
    static constexpr uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;
    static constexpr unsigned kIrq = 5; // RCC global interrupt

    Rcc(Board &board, Options opt);
    const char *name() const override { return "RCC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t tim_apb1_hz() const; // TIM2..4 clock: PCLK1, doubled when the APB1 divider is not 1
    uint32_t pll_hz() const;      // PLL output for the present configuration (running or not)
    // A clock of the tree as it really runs: `nominal_hz` with the oscillator's error. Exact for
    // the whole-megahertz clocks of this chip.
    uint32_t actual_hz(uint32_t nominal_hz) const {
        return static_cast<uint32_t>(int64_t(nominal_hz) * (1'000'000 + opt_.osc_ppm) / 1'000'000);
    }

    bool apb1_enabled(uint32_t bit_mask) const { return (apb1enr_ & bit_mask) == bit_mask; }
    bool apb2_enabled(uint32_t bit_mask) const { return (apb2enr_ & bit_mask) == bit_mask; }
    // The clock enable registers, for the clock gates of the peripherals on each bus.
    const uint32_t &apb1enr() const { return apb1enr_; }
    const uint32_t &apb2enr() const { return apb2enr_; }

  private:
    enum Source : uint32_t { kHsi = 0, kHse = 1, kPll = 2 };
    bool ready(uint32_t source) const;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    // Oscillator or PLL start-up done: `ready` in CR, `flag` in CIR, `event` its start-up.
    void source_ready(uint32_t ready, uint32_t flag, uint64_t &event);
    void try_pll_lock();
    void try_switch();   // SWS follows SW once the selected source is ready
    void clocks_moved(); // sysclk or a divider changed
    void update_irq();
    void reset_peripherals(uint32_t apb2_bits, uint32_t apb1_bits);

    Board &board_;
    Options opt_;
    uint32_t cr_ = 0x00000083, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0x14, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0x0C000000;
    uint64_t hsi_event_ = 0, hse_event_ = 0, pll_event_ = 0; // pending start-ups, 0 when none
    uint32_t last_hclk_ = kHsiHz, last_pclk1_ = kHsiHz, last_pclk2_ = kHsiHz;
    bool apb1_fast_logged_ = false;
};

// Flash access control register: wait states and prefetch. Logs a clock switch that outruns the
// configured wait states.
class FlashIf : public Device {
  public:
    explicit FlashIf(Board &board) : board_(board) {}
    const char *name() const override { return "FLASH"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t latency() const { return acr_ & 7u; }
    // Logs when a system clock of `sysclk_hz` needs more wait states than are set.
    void check_clock(uint32_t sysclk_hz);

  private:
    Board &board_;
    uint32_t acr_ = 0x30;
};

// Alternate-function I/O block: registers kept, clock gating checked, no remap behaviour.
class Afio : public Device {
  public:
    explicit Afio(Board &board);
    const char *name() const override { return "AFIO"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

  private:
    Board &board_;
    ClockGate gate_;
    uint32_t regs_[8] = {};
};

} // namespace vb
