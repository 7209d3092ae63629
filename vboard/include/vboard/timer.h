// General-purpose timer model (TIM2): CR1, DIER, SR, EGR, CNT, PSC, ARR with preload, update
// events every (PSC + 1) x (ARR + 1) timer clocks, update generation, update interrupt. Capture/
// compare and slave-mode registers are kept as plain registers.
#pragma once
#include "vboard/device.h"
#include "vboard/layout.h"
#include "vboard/time.h"
#include <array>

namespace vb {

class Board;

class Timer : public Device {
  public:
    // `block`: its name, interrupt line and clock enable (an APB1 block).
    Timer(Board &board, const layout::Block &block);
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // The bus clock changed: re-time the running count.
    void clock_changed();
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

    Board &board_;
    const char *name_;
    ClockGate gate_;
    unsigned irq_;
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, psc_ = 0, arr_ = 0xFFFF;
    uint32_t psc_active_ = 0, arr_active_ = 0xFFFF;
    uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, dcr_ = 0, dmar_ = 0;
    std::array<uint32_t, 4> ccr_{};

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
