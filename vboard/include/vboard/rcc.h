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
        bool crystal = true;           // an 8 MHz crystal is fitted and starts
        Tick hsi_start = from_us(2);   // internal oscillator start-up
        Tick hse_start = from_us(1500); // crystal start-up
        Tick pll_lock = from_us(200);
    };
    Rcc(Board &board, Options opt);
    const char *name() const override { return "RCC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t tim_apb1_hz() const; // TIM2..4 clock: PCLK1, doubled when the APB1 divider is not 1

    bool apb1_enabled(uint32_t bit_mask) const { return (apb1enr_ & bit_mask) == bit_mask; }
    bool apb2_enabled(uint32_t bit_mask) const { return (apb2enr_ & bit_mask) == bit_mask; }

  private:
    Board &board_;
    Options opt_;
    uint32_t cr_ = 0x00000083, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0x14, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0x0C000000;
    Tick hse_ready_at_ = kNever, pll_ready_at_ = kNever;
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

  private:
    Board &board_;
    uint32_t acr_ = 0x30;
};

// Alternate-function I/O block: registers kept, clock gating checked, no remap behaviour.
class Afio : public Device {
  public:
    explicit Afio(Board &board) : board_(board) {}
    const char *name() const override { return "AFIO"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

  private:
    Board &board_;
    uint32_t regs_[8] = {};
};

} // namespace vb
