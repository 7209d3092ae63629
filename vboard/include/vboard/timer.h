// General-purpose timer model (TIM2): CR1, DIER, SR, EGR, CNT, PSC, ARR with preload, update
// events every (PSC + 1) x (ARR + 1) timer clocks, update generation, update interrupt.
#pragma once
#include "vboard/device.h"
#include "vboard/time.h"

namespace vb {

class Board;

class Timer : public Device {
  public:
    Timer(Board &board, const char *name, unsigned irq, uint32_t apb1_bit);
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // The bus clock changed: re-time the running count.
    void clock_changed();

  private:
    Board &board_;
    const char *name_;
    unsigned irq_;
    uint32_t apb1_bit_;
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, psc_ = 0, arr_ = 0xFFFF;
    uint32_t psc_active_ = 0, arr_active_ = 0xFFFF;
};

} // namespace vb
