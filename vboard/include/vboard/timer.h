// General-purpose timer model (TIM2): CR1, DIER, SR, EGR, CNT, PSC, ARR with preload, update
// events every (PSC + 1) x (ARR + 1) timer clocks, update generation, update interrupt. Capture/
// compare and slave-mode registers are kept as plain registers.
#pragma once
#include "vboard/device.h"
#include "vboard/layout.h"
#include "vboard/ports.h"
#include "vboard/rcc.h"
#include "vboard/registers.h"
#include "vboard/scs.h"
#include "vboard/time.h"
#include <array>

namespace vb {

class Timer : public Device {
  public:
    struct Ports {
        Scheduler scheduler;
        MisuseLog log;
        IrqLine irq;
        ClockInput clock;                // the timer clock it counts
        const uint32_t &enable_register; // the RCC enable register holding block.enable
    };
    // `block`: its name and clock enable.
    Timer(const layout::Block &block, Ports ports);
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // The bus clock changed: re-time the running count.
    void clock_changed() override;
    // Back to the reset state (RCC peripheral reset).
    void reset() override;

    uint32_t counter(); // CNT now
    bool running() const { return running_; }
    Tick next_update() const; // time of the next overflow, kNever if none

  private:
    static constexpr uint64_t kNoClock = UINT64_MAX;
    uint64_t clock_at(Tick t) const; // timer clocks since base_
    Tick tick_of(uint64_t clock) const;
    void sync();                     // performs the updates due by now
    void advance_to(uint64_t clock); // moves the counter state to `clock` (no update in between)
    void hold_now();                 // sync, then counter state at the present clock
    void do_update(uint64_t clock);
    void compute_next();
    void arm();
    void start();
    void stop();
    void update_irq();

    Scheduler scheduler_;
    MisuseLog log_;
    IrqLine irq_;
    ClockInput clock_;
    const char *name_;
    ClockGate gate_;
    // The registers (CNT's value is the count, kept below; EGR reads 0).
    enum : size_t {
        kCr1,
        kCr2,
        kSmcr,
        kDier,
        kSr,
        kEgr,
        kCcmr1,
        kCcmr2,
        kCcer,
        kCnt,
        kPsc,
        kArr,
        kCcr1,
        kCcr2,
        kCcr3,
        kCcr4,
        kDcr,
        kDmar,
        kRegs
    };
    // Capture/compare, the master mode, DMA requests and the clock division for input filters
    // are stored but not modelled.
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"CR1", 0x00, 0, 0x03FF, 0, 0x0300},
        {"CR2", 0x04, 0, 0x00F8, 0, 0x00F8},
        {"SMCR", 0x08, 0, 0xFFF7},
        {"DIER", 0x0C, 0, 0x5F5F, 0, 0x5F00},
        {"SR", 0x10, 0, 0, 0x1E5F}, // UIF, CC1..4IF, TIF, CC1..4OF: a written 0 clears
        {"EGR", 0x14},
        {"CCMR1", 0x18, 0, 0xFFFF, 0, 0xFFFF},
        {"CCMR2", 0x1C, 0, 0xFFFF, 0, 0xFFFF},
        {"CCER", 0x20, 0, 0x3333, 0, 0x3333},
        {"CNT", 0x24},
        {"PSC", 0x28, 0, 0xFFFF},
        {"ARR", 0x2C, 0xFFFF, 0xFFFF},
        {"CCR1", 0x34, 0, 0xFFFF, 0, 0xFFFF},
        {"CCR2", 0x38, 0, 0xFFFF, 0, 0xFFFF},
        {"CCR3", 0x3C, 0, 0xFFFF, 0, 0xFFFF},
        {"CCR4", 0x40, 0, 0xFFFF, 0, 0xFFFF},
        {"DCR", 0x48, 0, 0x1F1F, 0, 0x1F1F},
        {"DMAR", 0x4C, 0, 0xFFFF, 0, 0xFFFF},
    }};
    static void log_register(void *ctx, const char *message);
    RegisterBank<kRegs> regs_{kSpecs};
    uint32_t psc_active_ = 0, arr_active_ = 0xFFFF;

    // Counting: at timer clock `origin_` (counted from base_, at hz_) the counter held cnt0_ and
    // the prescaler counter ph0_. The next overflow falls on clock next_clk_.
    bool running_ = false;
    Tick base_ = 0;
    uint32_t hz_ = 0;
    uint64_t origin_ = 0;
    uint32_t cnt0_ = 0, ph0_ = 0;
    uint64_t next_clk_ = kNoClock;
    uint64_t event_ = 0;
    bool mode_logged_ = false;
};

} // namespace vb
