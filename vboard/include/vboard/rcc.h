// Reset and clock control: oscillators, PLL, clock switch, bus dividers and the clock enables that
// gate the other models. Flash access control (wait states, prefetch) is modelled beside it.
#pragma once
#include "vboard/device.h"
#include "vboard/registers.h"
#include "stm32f10x_map.h"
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
    // A system reset: the registers as at power-on (the chip on its internal oscillator, every
    // clock gate shut), start-ups under way dropped, the reset flags kept with the software
    // reset's added; the backup domain's control register keeps its value.
    void reset() override;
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

    bool apb1_enabled(uint32_t bit_mask) const {
        return (regs_[kRegApb1Enr] & bit_mask) == bit_mask;
    }
    bool apb2_enabled(uint32_t bit_mask) const {
        return (regs_[kRegApb2Enr] & bit_mask) == bit_mask;
    }
    // The clock enable registers, for the clock gates of the peripherals on each bus.
    const uint32_t &apb1enr() const { return regs_.ref(kRegApb1Enr); }
    const uint32_t &apb2enr() const { return regs_.ref(kRegApb2Enr); }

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
    // CR, CFGR, CIR, BDCR and CSR are written by their own rules; the reset and enable registers
    // hold the bits of the blocks this chip has (the medium-density line).
    enum : size_t {
        kRegCr,
        kRegCfgr,
        kRegCir,
        kRegApb2Rstr,
        kRegApb1Rstr,
        kRegAhbEnr,
        kRegApb2Enr,
        kRegApb1Enr,
        kRegBdcr,
        kRegCsr,
        kRegs
    };
    static constexpr uint32_t kApb2Bits = 0x0038FFFDu, kApb1Bits = 0x3AFEC9FFu;
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"CR", RCC_CR_OFS, 0x00000083},
        {"CFGR", RCC_CFGR_OFS},
        {"CIR", RCC_CIR_OFS},
        {"APB2RSTR", RCC_APB2RSTR_OFS, 0, kApb2Bits},
        {"APB1RSTR", RCC_APB1RSTR_OFS, 0, kApb1Bits},
        {"AHBENR", RCC_AHBENR_OFS, 0x14, 0x557u},
        {"APB2ENR", RCC_APB2ENR_OFS, 0, kApb2Bits},
        {"APB1ENR", RCC_APB1ENR_OFS, 0, kApb1Bits},
        {"BDCR", RCC_BDCR_OFS},
        {"CSR", RCC_CSR_OFS, 0x0C000000},
    }};
    RegisterBank<kRegs> regs_{kSpecs};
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
    void reset() override { regs_.reset(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t latency() const { return regs_[kAcr] & 7u; }
    // Logs when a system clock of `sysclk_hz` needs more wait states than are set.
    void check_clock(uint32_t sysclk_hz);

  private:
    Board &board_;
    // ACR is written by its own rule; the programming registers read as an idle, locked,
    // unprotected flash and take no writes.
    enum : size_t { kAcr, kKeyr, kOptKeyr, kSr, kCr, kAr, kObr, kWrpr, kRegs };
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"ACR", FLASH_ACR_OFS, 0x30},
        {"KEYR", 0x04},
        {"OPTKEYR", 0x08},
        {"SR", 0x0C},
        {"CR", 0x10, 0x80},
        {"AR", 0x14},
        {"OBR", 0x1C, 0x03FFFFFC},
        {"WRPR", 0x20, 0xFFFFFFFF},
    }};
    RegisterBank<kRegs> regs_{kSpecs};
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
    // Stored as written; only the USART3 remap is looked at (and logged, since it is not modelled).
    enum : size_t { kEvcr, kMapr, kExticr1, kExticr2, kExticr3, kExticr4, kMapr2, kRegs };
    static constexpr uint32_t kSwjCfg = 7u << 24, kUsart3Remap = 3u << 4;
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"EVCR", 0x00, 0, 0xFFFFFFFF},
        {"MAPR", 0x04, 0, 0xFFFFFFFF},
        {"EXTICR1", 0x08, 0, 0xFFFFFFFF},
        {"EXTICR2", 0x0C, 0, 0xFFFFFFFF},
        {"EXTICR3", 0x10, 0, 0xFFFFFFFF},
        {"EXTICR4", 0x14, 0, 0xFFFFFFFF},
        {"MAPR2", 0x1C, 0, 0xFFFFFFFF},
    }};
    RegisterBank<kRegs> regs_{kSpecs};
};

} // namespace vb
