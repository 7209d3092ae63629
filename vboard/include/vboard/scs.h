// Cortex-M3 system control space: SysTick, NVIC and the system control block, as registers, and
// the exception state both faces use to decide what runs next.
#pragma once
#include "vboard/clock.h"
#include "vboard/device.h"
#include "vboard/ports.h"
#include "vboard/registers.h"
#include "vboard/time.h"
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

namespace vb {

constexpr unsigned kSysTickException = 15;
constexpr unsigned kIrqBase = 16;  // exception number of IRQ 0
constexpr unsigned kIrqCount = 68; // medium-density STM32F103: IRQ 0..67

class Scs : public Device {
  public:
    // Whether the vector table has a handler of its own for an exception.
    using HandlerCheck = std::function<bool(unsigned)>;
    // `clock`: the board's, which it tells of its next wrap and of changes of the interrupt
    // state.
    Scs(Clock &clock, MisuseLog log, HandlerCheck has_handler)
        : clock_(clock), log_(log), has_handler_(std::move(has_handler)), regs_(kSpecs) {}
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
    bool irq_enabled(unsigned irq) const { return (regs_[kIser + irq / 32] >> (irq % 32)) & 1u; }
    bool irq_pending(unsigned irq) const { return (regs_[kIspr + irq / 32] >> (irq % 32)) & 1u; }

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
            return regs_.byte(kIpr, exception - kIrqBase);
        if (exception >= 4 && exception <= 15)
            return regs_.byte(kShpr, exception - 4);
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
    // --- what the core decides, the same on both faces -------------------------------------
    // The exception the core takes now over an execution priority of `running`, 0 for none;
    // PRIMASK (`masked`) holds every one of them off. Pre-emption and tail-chaining ask the
    // same question: on a return to `running`, this is the exception the core chains into.
    unsigned take(int running, bool masked) const { return masked ? 0 : next_exception(running); }
    // The same, with PRIMASK read only when there is something it could hold off (for a face
    // that pays to read it).
    template <class Masked> unsigned take(int running, Masked &&masked) const {
        const unsigned exception = next_exception(running);
        return exception != 0 && !masked() ? exception : 0;
    }
    // Late arrival: the core has stacked for `exception`; one that would pre-empt it and became
    // pending meanwhile is entered instead, and `exception` stays pending to follow by
    // tail-chaining.
    unsigned late_arrival(unsigned exception, bool masked) const {
        if (masked)
            return exception;
        const unsigned late = next_exception(group_priority(exception));
        return late != 0 ? late : exception;
    }
    template <class Masked> unsigned late_arrival(unsigned exception, Masked &&masked) const {
        const unsigned late = take(group_priority(exception), masked);
        return late != 0 ? late : exception;
    }
    // The handler of `exception` starts: it is active, and the execution priority (returned) is
    // its group priority until it returns to the priority it interrupted.
    int enter(unsigned exception) {
        activate(exception);
        return group_priority(exception);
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
        return st_next_ <= now && (regs_[kCtrl] & kStTickInt) &&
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
        if (!(regs_[kCtrl] & kStTickInt))
            return false;
        systick_pending_ = true;
        return true;
    }
    // systick_wrap when systick_alone holds: the wraps due by `now` pend the exception.
    void systick_wrap_alone(Tick now) {
        count_wraps(now);
        systick_pending_ = true;
    }
    // Whether the next wrap will give one SysTick exception and nothing else from thread mode
    // (systick_alone once it is due), with the counter running.
    bool systick_armed_alone() const {
        return st_next_ != kNever && (regs_[kCtrl] & kStTickInt) &&
               !(systick_pending_ | systick_active_ | irq_waiting_ | pendsv_pending_) &&
               systick_group_ < 256;
    }
    Tick systick_period() const { return st_period_; } // ticks from one wrap to the next
    // `n` wraps, one period apart from the next one due, each taken as its exception from
    // thread mode and returned from: where the counter and its flag are after them.
    void systick_wraps_taken(uint64_t n) {
        st_reload_at_ += n * st_period_;
        st_next_ += n * st_period_;
        regs_[kCtrl] |= kStCountFlag;
    }
    void clock_changed();
    uint32_t systick_period_cycles() const;

    uint32_t vtor() const { return regs_[kVtor]; }
    uint32_t prigroup() const { return (regs_[kAircr] >> 8) & 7u; }

  private:
    static constexpr uint32_t kStTickInt = 1u << 1;    // SysTick CTRL: interrupt on a wrap
    static constexpr uint32_t kStCountFlag = 1u << 16; // SysTick CTRL: wrapped since last read
    static constexpr uint32_t kIrqWords = (kIrqCount + 31) / 32;
    static constexpr uint32_t kPrioBytes = 0xF0F0F0F0u; // four priority bits of each byte

    // The registers, in the order of the declarations below. Set/clear pairs: ICER is ISER's
    // clear address and ICPR is ISPR's; the priorities are byte-wide arrays, one byte an
    // exception; VAL and ICSR are computed when read.
    enum : size_t {
        kCtrl,
        kLoad,
        kVal,
        kCalib,
        kIser,
        kIcer = kIser + kIrqWords,
        kIspr = kIcer + kIrqWords,
        kIcpr = kIspr + kIrqWords,
        kIabr = kIcpr + kIrqWords,
        kIpr = kIabr + kIrqWords,
        kCpuid = kIpr + kIrqCount / 4,
        kIcsr,
        kVtor,
        kAircr,
        kScr,
        kCcr,
        kShpr,
        kShcsr = kShpr + 3,
        kStir,
        kRegs
    };
    static_assert(kIrqCount % 4 == 0, "the priority array fills its last word");
    static constexpr std::array<RegSpec, kRegs> make_specs(); // the declarations (scs.cpp)
    static const std::array<RegSpec, kRegs> kSpecs;
    uint32_t computed(size_t reg) const;
    // The counter wrapped by `now` (once or more: the wraps merge) and reloaded.
    void count_wraps(Tick now) {
        const Tick period = st_period_;
        const Tick late = now - st_next_;
        const Tick wraps = late < period ? 1 : late / period + 1;
        st_reload_at_ += wraps * period;
        st_next_ += wraps * period;
        regs_[kCtrl] |= kStCountFlag;
    }
    unsigned next_exception_slow(int running) const;
    void written(const RegWrite &w);
    void ctrl_written(uint32_t was);
    // Recomputes irq_waiting_ after a change of the pending or enable bits.
    void irqs_changed() {
        static_assert(kIrqWords == 3);
        irq_waiting_ = ((regs_[kIspr] & regs_[kIser]) | (regs_[kIspr + 1] & regs_[kIser + 1]) |
                        (regs_[kIspr + 2] & regs_[kIser + 2])) != 0;
    }
    void activate_slow(unsigned exception);
    void deactivate_slow(unsigned exception);
    uint32_t systick_val() const;
    void systick_start(Tick first_reload);
    uint32_t st_load() const { return regs_[kLoad]; }
    // The counter's clock, with the period it gives.
    void set_systick_clk(Tick clk) {
        st_clk_ = clk;
        st_period_ = Tick(st_load() + 1) * st_clk_;
    }

    Clock &clock_;
    MisuseLog log_;
    HandlerCheck has_handler_;
    RegisterBank<kRegs, 0x1000> regs_;
    std::array<uint32_t, kIrqWords> lines_{}; // the interrupt lines' levels
    int systick_group_ = 0; // group priority of the SysTick under the present grouping
    // Side by side, for systick_alone to test together.
    bool systick_pending_ = false, systick_active_ = false;
    bool irq_waiting_ = false; // an enabled interrupt is pending (active or not)
    bool pendsv_pending_ = false, pendsv_active_ = false;
    // Exceptions being handled, in the order they were entered (nested pre-emptions).
    std::array<uint8_t, 16> handling_{};
    size_t handling_depth_ = 0;
    // SysTick: the counter was last loaded with LOAD at st_reload_at_ and counts down one per
    // st_clk_ ticks; it reaches 0 (and interrupts) at st_next_.
    uint32_t st_held_ = 0; // the counter's value while the timer is stopped
    Tick st_reload_at_ = 0, st_next_ = kNever, st_clk_ = 9;
    Tick st_period_ = 9; // ticks from one wrap to the next: (LOAD + 1) * st_clk_
};

// A peripheral's interrupt line into the NVIC (level-sensitive, Scs::set_irq_line).
class IrqLine {
  public:
    IrqLine(Scs &scs, unsigned irq) : scs_(&scs), irq_(irq) {}
    void set(bool level) const { scs_->set_irq_line(irq_, level); }

  private:
    Scs *scs_;
    unsigned irq_;
};

} // namespace vb
