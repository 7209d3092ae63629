#include "vboard/scs.h"

#include <string>

namespace vb {

namespace {
constexpr uint32_t kStEnable = 1u << 0, kStClkSource = 1u << 2;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrIsrPending = 1u << 22;
constexpr uint32_t kAircrKey = 0x05FAu;

// Bits of IRQ word `w` that have an interrupt behind them; the rest read 0 and ignore writes.
constexpr uint32_t irq_bits(size_t w) {
    return kIrqCount >= 32 * (w + 1) ? 0xFFFFFFFFu : (1u << (kIrqCount % 32)) - 1u;
}
} // namespace

// --- registers --------------------------------------------------------------------------------

constexpr std::array<RegSpec, Scs::kRegs> Scs::make_specs() {
    std::array<RegSpec, kRegs> s{};
    s[kCtrl] = {.name = "CTRL", .offset = 0x010, .writable = 0x7, .clear_r = kStCountFlag};
    s[kLoad] = {.name = "LOAD", .offset = 0x014, .writable = 0x00FFFFFF};
    s[kVal] = {.name = "VAL", .offset = 0x018, .computed = true};
    s[kCalib] = {.name = "CALIB", .offset = 0x01C, .reset = 0x00002328}; // 9000 = 1 ms at HCLK/8
    for (size_t w = 0; w < kIrqWords; ++w) {
        const uint32_t at = uint32_t(4 * w), bits = irq_bits(w);
        const int iser = int(kIser + w), ispr = int(kIspr + w);
        s[kIser + w] = {.name = "ISER", .offset = 0x100 + at, .set_w1 = bits};
        s[kIcer + w] = {.name = "ICER", .offset = 0x180 + at, .clear_w1 = bits, .alias = iser};
        s[kIspr + w] = {.name = "ISPR", .offset = 0x200 + at, .set_w1 = bits};
        s[kIcpr + w] = {.name = "ICPR", .offset = 0x280 + at, .clear_w1 = bits, .alias = ispr};
        s[kIabr + w] = {.name = "IABR", .offset = 0x300 + at};
    }
    for (size_t i = 0; i < kIrqCount / 4; ++i)
        s[kIpr + i] = {.name = "IPR", .offset = uint32_t(0x400 + 4 * i), .writable = kPrioBytes};
    s[kCpuid] = {.name = "CPUID", .offset = 0xD00, .reset = 0x411FC231}; // Cortex-M3 r1p1
    s[kIcsr] = {.name = "ICSR", .offset = 0xD04, .computed = true};
    s[kVtor] = {.name = "VTOR", .offset = 0xD08, .writable = 0x3FFFFF80};
    // Reads give the key's complement in the top half; a write without the key changes
    // nothing (the write hook puts the old value back).
    s[kAircr] = {.name = "AIRCR", .offset = 0xD0C, .reset = 0xFA050000, .writable = 0x700};
    s[kScr] = {.name = "SCR", .offset = 0xD10, .writable = 0x16};
    s[kCcr] = {.name = "CCR", .offset = 0xD14, .writable = 0x31B};
    for (size_t i = 0; i < 3; ++i)
        s[kShpr + i] = {.name = "SHPR", .offset = uint32_t(0xD18 + 4 * i), .writable = kPrioBytes};
    s[kShcsr] = {.name = "SHCSR", .offset = 0xD24, .writable = 0xFFFFFFFF};
    s[kStir] = {.name = "STIR", .offset = 0xF00}; // write-only: its write hook pends
    return s;
}
constexpr std::array<RegSpec, Scs::kRegs> Scs::kSpecs = make_specs();

// --- exceptions -------------------------------------------------------------------------------

unsigned Scs::next_exception_slow(int running) const {
    // Lowest group priority wins; within a group the lower priority value, then the lower
    // exception number. Candidates are visited in exception-number order, so a strict
    // comparison keeps the lower number on a tie.
    const unsigned shift = prigroup() + 1;
    unsigned best = 0;
    int best_group = running;
    unsigned best_field = 0x100;
    auto consider = [&](unsigned exc, unsigned field) {
        const int g = static_cast<int>(field >> shift);
        if (g < best_group || (g == best_group && best != 0 && field < best_field)) {
            best = exc;
            best_group = g;
            best_field = field;
        }
    };
    if (pendsv_pending_ && !pendsv_active_)
        consider(14, regs_.byte(kShpr, 10));
    if (systick_pending_ && !systick_active_)
        consider(kSysTickException, regs_.byte(kShpr, 11));
    uint32_t words[kIrqWords], any = 0;
    for (unsigned w = 0; w < kIrqWords; ++w)
        any |= words[w] = regs_[kIspr + w] & regs_[kIser + w] & ~regs_[kIabr + w];
    if (any == 0)
        return best;
    for (unsigned w = 0; w < kIrqWords; ++w) {
        uint32_t bits = words[w];
        while (bits) {
            const unsigned b = static_cast<unsigned>(__builtin_ctz(bits));
            bits &= bits - 1;
            const unsigned irq = w * 32 + b;
            consider(kIrqBase + irq, regs_.byte(kIpr, irq));
        }
    }
    return best;
}

void Scs::activate_slow(unsigned exc) {
    if (exc == kSysTickException) {
        systick_pending_ = false;
        systick_active_ = true;
    } else if (exc == 14) {
        pendsv_pending_ = false;
        pendsv_active_ = true;
    } else if (exc >= kIrqBase) {
        const unsigned irq = exc - kIrqBase;
        regs_[kIspr + irq / 32] &= ~(1u << (irq % 32));
        regs_[kIabr + irq / 32] |= 1u << (irq % 32);
        irqs_changed();
    }
}

void Scs::deactivate_slow(unsigned exc) {
    if (exc == kSysTickException) {
        systick_active_ = false;
    } else if (exc == 14) {
        pendsv_active_ = false;
    } else if (exc >= kIrqBase) {
        const unsigned irq = exc - kIrqBase;
        regs_[kIabr + irq / 32] &= ~(1u << (irq % 32));
        if (lines_[irq / 32] & (1u << (irq % 32)))
            regs_[kIspr + irq / 32] |= 1u << (irq % 32);
        irqs_changed();
    }
}

void Scs::set_irq_line(unsigned irq, bool level) {
    if (irq >= kIrqCount)
        return;
    const uint32_t bit = 1u << (irq % 32);
    if (level) {
        lines_[irq / 32] |= bit;
        if (!(regs_[kIabr + irq / 32] & bit))
            regs_[kIspr + irq / 32] |= bit;
        irqs_changed();
        clock_.irq_changed();
    } else {
        lines_[irq / 32] &= ~bit;
    }
}

void Scs::reset() {
    regs_.reset();
    for (unsigned w = 0; w < kIrqWords; ++w)
        regs_[kIspr + w] = lines_[w];
    systick_group_ = 0;
    systick_pending_ = systick_active_ = false;
    pendsv_pending_ = pendsv_active_ = false;
    handling_ = {};
    handling_depth_ = 0;
    st_held_ = 0;
    st_reload_at_ = 0;
    st_next_ = kNever;
    set_systick_clk(clock_.cycle_ticks() * 8);
    irqs_changed();
    clock_.irq_changed();
}

// --- SysTick ----------------------------------------------------------------------------------

uint32_t Scs::systick_period_cycles() const {
    return st_load() + 1;
}

void Scs::systick_start(Tick first_reload) {
    st_reload_at_ = first_reload;
    const uint32_t load = st_load();
    st_next_ =
        (regs_[kCtrl] & kStEnable) && load != 0 ? st_reload_at_ + Tick(load) * st_clk_ : kNever;
    clock_.refresh(st_next_);
}

uint32_t Scs::systick_val() const {
    if (!(regs_[kCtrl] & kStEnable))
        return st_held_;
    const Tick now = clock_.now;
    const uint32_t load = st_load();
    if (now < st_reload_at_ || load == 0)
        return 0;
    const Tick elapsed = ((now - st_reload_at_) / st_clk_) % (Tick(load) + 1);
    return load - static_cast<uint32_t>(elapsed);
}

void Scs::clock_changed() {
    const Tick hclk = clock_.cycle_ticks();
    const Tick clk = (regs_[kCtrl] & kStClkSource) ? hclk : hclk * 8;
    if (clk == st_clk_)
        return;
    if (regs_[kCtrl] & kStEnable) {
        const uint32_t v = systick_val();
        set_systick_clk(clk);
        systick_start(clock_.now - Tick(st_load() - v) * st_clk_);
    } else {
        set_systick_clk(clk);
    }
}

// --- registers --------------------------------------------------------------------------------

uint32_t Scs::computed(size_t reg) const {
    if (reg == kVal)
        return systick_val();
    // ICSR: the exception being handled, the one that would be taken next over any priority,
    // whether an interrupt is pending, and the SysTick's and PendSV's pending bits.
    uint32_t pending_irq = 0;
    for (unsigned w = 0; w < kIrqWords; ++w)
        pending_irq |= regs_[kIspr + w];
    return active_exception() | (next_exception(1000) << 12) | (pending_irq ? kIcsrIsrPending : 0) |
           (systick_pending_ ? kIcsrPendStSet : 0) | (pendsv_pending_ ? kIcsrPendSvSet : 0);
}

uint32_t Scs::peek(uint32_t offset, unsigned size) {
    return regs_.peek(offset, size, [this](size_t reg) { return computed(reg); }).value;
}

uint32_t Scs::read(uint32_t offset, unsigned size) {
    const RegRead r = regs_.read(offset, size, [this](size_t reg) { return computed(reg); });
    if (r.reg == RegWrite::kNoReg)
        log_("SCS", "read of unimplemented register at offset " + hex32(offset));
    return r.value;
}

void Scs::write(uint32_t offset, uint32_t value, unsigned size) {
    const RegWrite w = regs_.write(offset, value, size);
    if (w.reg == RegWrite::kNoReg)
        log_("SCS", "write to unimplemented register at offset " + hex32(offset));
    else
        written(w);
    irqs_changed();
    systick_group_ = group_priority_of(regs_.byte(kShpr, 11));
}

// What a write does beyond what its register's declaration stores.
void Scs::written(const RegWrite &w) {
    const size_t r = w.reg;
    if (r >= kIser && r < kIser + kIrqWords) {
        const uint32_t newly = regs_[r] & ~w.old;
        for (uint32_t bits = newly; bits; bits &= bits - 1) {
            const unsigned irq = unsigned(r - kIser) * 32 + unsigned(__builtin_ctz(bits));
            if (!has_handler_(kIrqBase + irq))
                log_("NVIC",
                     "IRQ " + std::to_string(irq) + " enabled with no handler in the vector table");
        }
        clock_.irq_changed();
    } else if (r >= kIcpr && r < kIcpr + kIrqWords) {
        // A level interrupt whose line is still high and that is not active pends again at once.
        const size_t word = r - kIcpr;
        regs_[kIspr + word] |= w.written & lines_[word] & ~regs_[kIabr + word];
    } else if ((r >= kIspr && r < kIspr + kIrqWords) || (r >= kIpr && r < kIpr + kIrqCount / 4) ||
               (r >= kShpr && r < kShpr + 3)) {
        clock_.irq_changed();
    } else if (r == kCtrl) {
        ctrl_written(w.old);
    } else if (r == kLoad) {
        set_systick_clk(st_clk_); // the period of the new LOAD
    } else if (r == kVal) {
        // Any write clears the counter and COUNTFLAG; the counter reloads on the next clock.
        regs_[kCtrl] &= ~kStCountFlag;
        st_held_ = 0;
        if (regs_[kCtrl] & kStEnable)
            systick_start(clock_.now + st_clk_);
    } else if (r == kIcsr) {
        if (w.written & kIcsrPendStSet)
            systick_pending_ = true;
        if (w.written & kIcsrPendStClr)
            systick_pending_ = false;
        if (w.written & kIcsrPendSvSet)
            pendsv_pending_ = true;
        if (w.written & kIcsrPendSvClr)
            pendsv_pending_ = false;
        clock_.irq_changed();
    } else if (r == kAircr) {
        // The key must come with the write itself, not from what AIRCR reads.
        if ((w.written >> 16) != kAircrKey) {
            regs_[kAircr] = w.old;
            log_("SCS", "AIRCR written without its key");
            return;
        }
        if (w.written & 4u)
            log_("SCS", "system reset requested (not modelled)");
        clock_.irq_changed();
    } else if (r == kStir) {
        const uint32_t irq = w.written & 0x1FFu;
        if (irq < kIrqCount) {
            regs_[kIspr + irq / 32] |= 1u << (irq % 32);
            clock_.irq_changed();
        }
    }
}

// CTRL written (it held `was`): the counter starts, stops or changes its clock.
void Scs::ctrl_written(uint32_t was) {
    const uint32_t ctrl = regs_[kCtrl];
    const Tick hclk = clock_.cycle_ticks();
    const Tick clk = (ctrl & kStClkSource) ? hclk : hclk * 8;
    if ((ctrl & kStEnable) && !(was & kStEnable)) {
        set_systick_clk(clk);
        // The counter goes on from the value it held: at 0 (after a clear) it reloads on the
        // next clock, otherwise it counts down from there.
        const uint32_t held = std::min(st_held_, st_load());
        if (held == 0)
            systick_start(clock_.now + st_clk_);
        else
            systick_start(clock_.now - Tick(st_load() - held) * st_clk_);
    } else if (!(ctrl & kStEnable)) {
        if (was & kStEnable) {
            regs_[kCtrl] |= kStEnable; // the value it stops at
            st_held_ = systick_val();
            regs_[kCtrl] &= ~kStEnable;
        }
        st_next_ = kNever;
        clock_.refresh(st_next_);
    } else if (clk != st_clk_) {
        clock_changed();
    }
}

} // namespace vb
