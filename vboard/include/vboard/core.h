// Cortex-M3 system control space: SysTick, NVIC and the system control block, as registers, and
// the exception state the board's core model uses to decide what runs next.
#pragma once
#include "vboard/device.h"
#include "vboard/time.h"
#include <algorithm>
#include <array>
#include <cstdint>

namespace vb {

class Board;

constexpr unsigned kSysTickException = 15;
constexpr unsigned kIrqBase = 16;  // exception number of IRQ 0
constexpr unsigned kIrqCount = 68; // medium-density STM32F103: IRQ 0..67

class Core : public Device {
  public:
    explicit Core(Board &board) : board_(board) {}
    const char *name() const override { return "SCS"; }
    // Back to the state of a system reset: no interrupt enabled, active or with a priority, the
    // system control block cleared, SysTick stopped. An interrupt line still high stays pending.
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // Interrupt lines of the peripherals, level-sensitive: while a line is high and its
    // interrupt is not active, it is pending.
    void set_irq_line(unsigned irq, bool level);
    bool irq_enabled(unsigned irq) const { return (iser_[irq / 32] >> (irq % 32)) & 1u; }
    bool irq_pending(unsigned irq) const { return (ispr_[irq / 32] >> (irq % 32)) & 1u; }

    // Group (pre-emption) priority of an exception under the present priority grouping; lower
    // runs first. Exceptions 1..3 (reset, NMI, hard fault) are fixed and negative.
    int group_priority(unsigned exception) const {
        if (exception == kSysTickException)
            return systick_group_;
        if (exception >= 1 && exception <= 3)
            return static_cast<int>(exception) - 4; // reset -3, NMI -2, hard fault -1
        return group_priority_of(priority_field(exception));
    }
    int group_priority_of(uint8_t field) const { return field >> (prigroup() + 1); }
    uint8_t priority_field(unsigned exception) const {
        if (exception >= kIrqBase)
            return ip_[exception - kIrqBase];
        if (exception >= 4 && exception <= 15)
            return shp_[exception - 4];
        return 0;
    }

    // The exception that would be taken now over an execution priority of `running` (group
    // priority; 256 for thread mode), or 0 when none. Ties go to the lower exception number.
    unsigned next_exception(int running) const {
        // The common cases inline: nothing pending, or only the SysTick.
        if (!irq_waiting_ && !pendsv_pending_) {
            if (!systick_pending_ || systick_active_)
                return 0;
            return systick_group_ < running ? kSysTickException : 0;
        }
        return next_exception_slow(running);
    }
    void activate(unsigned exception) { // pending -> active
        if (handling_depth_ < handling_.size())
            handling_[handling_depth_] = static_cast<uint8_t>(exception);
        ++handling_depth_;
        if (exception == kSysTickException) {
            systick_pending_ = false;
            systick_active_ = true;
        } else {
            activate_slow(exception);
        }
    }
    void deactivate(unsigned exception) { // active -> inactive; re-pends a line still high
        if (handling_depth_ > 0)
            --handling_depth_;
        if (exception == kSysTickException)
            systick_active_ = false;
        else
            deactivate_slow(exception);
    }
    // activate and deactivate of the SysTick taken from thread mode (nothing active).
    void activate_systick_from_thread() {
        handling_[0] = static_cast<uint8_t>(kSysTickException);
        handling_depth_ = 1;
        systick_pending_ = false;
        systick_active_ = true;
    }
    void deactivate_systick_to_thread() {
        handling_depth_ = 0;
        systick_active_ = false;
    }
    bool any_pending() const { return systick_pending_ || pendsv_pending_ || irq_waiting_; }
    // The SysTick counter has wrapped by `now` with its interrupt on, nothing is pending or
    // active that the wrap could meet, and the SysTick pre-empts an execution priority of
    // `running`: the wrap gives one SysTick exception and nothing else.
    bool systick_alone(Tick now, int running) const {
        return st_next_ <= now && (st_ctrl_ & kStTickInt) &&
               !(systick_pending_ | systick_active_ | irq_waiting_ | pendsv_pending_) &&
               systick_group_ < running;
    }
    // The exception being handled (the one activated last of those still active), as ICSR's
    // VECTACTIVE gives it; 0 in thread mode.
    unsigned active_exception() const {
        return handling_depth_ == 0
                   ? 0
                   : handling_[std::min<size_t>(handling_depth_, handling_.size()) - 1];
    }

    // SysTick: time of the next counter wrap (kNever while stopped).
    Tick systick_next() const { return st_next_; }
    // Catches up with every counter wrap due by `now` at once (pendings of one exception merge).
    // Returns true when that pended the exception, so that the caller looks for work.
    bool systick_wrap(Tick now) {
        if (st_next_ > now)
            return false;
        count_wraps(now);
        if (!(st_ctrl_ & kStTickInt))
            return false;
        systick_pending_ = true;
        return true;
    }
    // systick_wrap when systick_alone holds: the wraps due by `now` pend the exception.
    void systick_wrap_alone(Tick now) {
        count_wraps(now);
        systick_pending_ = true;
    }
    void clock_changed();
    uint32_t systick_period_cycles() const;

    uint32_t vtor() const { return vtor_; }
    uint32_t prigroup() const { return (aircr_ >> 8) & 7u; }

  private:
    static constexpr uint32_t kStTickInt = 1u << 1; // SysTick CTRL: interrupt on a wrap
    // The counter wrapped by `now` (once or more: the wraps merge) and reloaded.
    void count_wraps(Tick now) {
        const Tick period = st_period_;
        const Tick late = now - st_next_;
        const Tick wraps = late < period ? 1 : late / period + 1;
        st_reload_at_ += wraps * period;
        st_next_ += wraps * period;
        st_countflag_ = true;
    }
    unsigned next_exception_slow(int running) const;
    void write_register(uint32_t offset, uint32_t value, unsigned size);
    // Recomputes irq_waiting_ after a change of the pending or enable bits.
    void irqs_changed() {
        irq_waiting_ = ((ispr_[0] & iser_[0]) | (ispr_[1] & iser_[1]) | (ispr_[2] & iser_[2])) != 0;
    }
    void activate_slow(unsigned exception);
    void deactivate_slow(unsigned exception);
    uint32_t systick_val() const;
    void systick_start(Tick first_reload);
    // LOAD and the counter's clock, with the period they give.
    void set_systick_load(uint32_t load) {
        st_load_ = load;
        st_period_ = Tick(st_load_ + 1) * st_clk_;
    }
    void set_systick_clk(Tick clk) {
        st_clk_ = clk;
        st_period_ = Tick(st_load_ + 1) * st_clk_;
    }

    Board &board_;
    std::array<uint32_t, 3> iser_{}, ispr_{}, iabr_{}, lines_{};
    std::array<uint8_t, kIrqCount> ip_{};
    uint32_t aircr_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
    std::array<uint8_t, 12> shp_{}; // priorities of exceptions 4..15
    int systick_group_ = 0;         // group priority of the SysTick under the present grouping
    // Side by side, for systick_alone to test together.
    bool systick_pending_ = false, systick_active_ = false;
    bool irq_waiting_ = false; // an enabled interrupt is pending (active or not)
    bool pendsv_pending_ = false, pendsv_active_ = false;
    // Exceptions being handled, in the order they were entered (nested pre-emptions).
    std::array<uint8_t, 16> handling_{};
    size_t handling_depth_ = 0;
    // SysTick: the counter was last loaded with LOAD at st_reload_at_ and counts down one per
    // st_clk_ ticks; it reaches 0 (and interrupts) at st_next_.
    uint32_t st_ctrl_ = 0, st_load_ = 0;
    bool st_countflag_ = false;
    uint32_t st_held_ = 0; // the counter's value while the timer is stopped
    Tick st_reload_at_ = 0, st_next_ = kNever, st_clk_ = 9;
    Tick st_period_ = 9; // ticks from one wrap to the next: (LOAD + 1) * st_clk_
};

} // namespace vb
