/*
 * Models the exception logic, SysTick and system control registers of a Cortex-M3. Interrupt lines
 * and register writes change the pending, enabled and active bits; next_exception_slow() chooses
 * from them what may preempt the running code, and activate_slow() and deactivate_slow() move the
 * chosen exception from pending to active and out again. SysTick is not stepped clock by clock:
 * its value is worked out on demand from the board's time and the tick of a reload, so a change of
 * clock or a start has to rebase that tick through systick_start().
 */
#include "vboard/core.h"

#include "vboard/board.h"

#include <string>

namespace vb {

namespace {
constexpr uint32_t kStEnable = 1u << 0, kStClkSource = 1u << 2;
constexpr uint32_t kStCountFlag = 1u << 16;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kCpuid = 0x411FC231;   // Cortex-M3 r1p1
constexpr uint32_t kStCalib = 0x00002328; // 9000 reference clocks in 1 ms (HCLK/8 at 72 MHz)
// A priority written as 0x5F is therefore stored as 0x50.
constexpr uint8_t kPrioMask = 0xF0;       // four priority bits implemented
} // namespace

// --- exceptions -------------------------------------------------------------------------------

unsigned Core::next_exception_slow(int running) const {
    // Lowest group priority wins; within a group the lower priority value, then the lower
    // exception number. Candidates are visited in exception-number order, so a strict
    // comparison keeps the lower number on a tie.
    const unsigned shift = prigroup() + 1;
    // 0 means that no candidate beats the running priority.
    unsigned best = 0;
    int best_group = running;
    unsigned best_field = 0x100;
    // With a shift of 5, the priorities 0x40 and 0x50 both fall in group 2; neither preempts the
    // other, but when both wait the lower field, 0x40, is taken first.
    auto consider = [&](unsigned exc, unsigned field) {
        const int g = static_cast<int>(field >> shift);
        // The second clause compares fields only once a candidate has been accepted. While best is
        // 0, best_group is still the running group, and an exception of an equal group must not
        // preempt it.
        if (g < best_group || (g == best_group && best != 0 && field < best_field)) {
            best = exc;
            best_group = g;
            best_field = field;
        }
    };
    if (pendsv_pending_ && !pendsv_active_)
        consider(14, shp_[10]);
    if (systick_pending_ && !systick_active_)
        consider(kSysTickException, shp_[11]);
    // An interrupt that is already active is masked out, so it cannot nest inside its own handler.
    const uint32_t words[3] = {ispr_[0] & iser_[0] & ~iabr_[0], ispr_[1] & iser_[1] & ~iabr_[1],
                               ispr_[2] & iser_[2] & ~iabr_[2]};
    if ((words[0] | words[1] | words[2]) == 0)
        return best;
    for (unsigned w = 0; w < 3; ++w) {
        uint32_t bits = words[w];
        while (bits) {
            // Taking the lowest set bit and then clearing it visits the interrupts in ascending
            // order, which the tie rule above relies on.
            const unsigned b = static_cast<unsigned>(__builtin_ctz(bits));
            bits &= bits - 1;
            const unsigned irq = w * 32 + b;
            consider(kIrqBase + irq, ip_[irq]);
        }
    }
    return best;
}

void Core::activate_slow(unsigned exc) {
    if (exc == kSysTickException) {
        systick_pending_ = false;
        systick_active_ = true;
    } else if (exc == 14) {
        pendsv_pending_ = false;
        pendsv_active_ = true;
    } else if (exc >= kIrqBase) {
        const unsigned irq = exc - kIrqBase;
        // Interrupt 37 is bit 5 of word 1. Pending is cleared on entry, so a request that is
        // pended by register during the handler is kept for another run.
        ispr_[irq / 32] &= ~(1u << (irq % 32));
        iabr_[irq / 32] |= 1u << (irq % 32);
        irqs_changed();
    }
}

void Core::deactivate_slow(unsigned exc) {
    if (exc == kSysTickException) {
        systick_active_ = false;
    } else if (exc == 14) {
        pendsv_active_ = false;
    } else if (exc >= kIrqBase) {
        const unsigned irq = exc - kIrqBase;
        iabr_[irq / 32] &= ~(1u << (irq % 32));
        // A line still high when the handler ends pends the interrupt again, so a handler that
        // leaves its source asserted is entered once more.
        if (lines_[irq / 32] & (1u << (irq % 32)))
            ispr_[irq / 32] |= 1u << (irq % 32);
        irqs_changed();
    }
}

void Core::set_irq_line(unsigned irq, bool level) {
    if (irq >= kIrqCount)
        return;
    const uint32_t bit = 1u << (irq % 32);
    if (level) {
        lines_[irq / 32] |= bit;
        // While the interrupt is active only lines_ records the level; deactivate_slow() looks
        // there and pends it if the line is still high.
        if (!(iabr_[irq / 32] & bit))
            ispr_[irq / 32] |= bit;
        irqs_changed();
        board_.irq_changed();
    } else {
        // The pending bit stays set when the line falls, so a short pulse still leads to an
        // interrupt.
        lines_[irq / 32] &= ~bit;
    }
}

void Core::reset() {
    iser_ = {};
    iabr_ = {};
    // The line levels come from outside the core and survive its reset; those that are high are
    // pending again straight away.
    ispr_ = lines_;
    ip_ = {};
    aircr_ = vtor_ = scr_ = ccr_ = shcsr_ = 0;
    shp_ = {};
    systick_group_ = 0;
    systick_pending_ = systick_active_ = false;
    pendsv_pending_ = pendsv_active_ = false;
    handling_ = {};
    handling_depth_ = 0;
    st_ctrl_ = st_load_ = st_held_ = 0;
    st_countflag_ = false;
    st_reload_at_ = 0;
    st_next_ = kNever;
    // With st_ctrl_ cleared the clock source bit is 0, which selects HCLK/8.
    set_systick_clk(board_.cycle_ticks() * 8);
    irqs_changed();
    board_.irq_changed();
}

// --- SysTick ----------------------------------------------------------------------------------

uint32_t Core::systick_period_cycles() const {
    // The counter passes through every value from st_load_ down to 0, so a load of 8999 gives a
    // period of 9000.
    return st_load_ + 1;
}

// first_reload is the tick at which the counter holds st_load_. It may lie in the past, to resume
// partway through a count, or ahead, to reload on the next clock. The count reaches 0 st_load_
// clocks after it; a load of 0 never gets a due time.
void Core::systick_start(Tick first_reload) {
    st_reload_at_ = first_reload;
    st_next_ =
        (st_ctrl_ & kStEnable) && st_load_ != 0 ? st_reload_at_ + Tick(st_load_) * st_clk_ : kNever;
    board_.refresh_due();
}

uint32_t Core::systick_val() const {
    if (!(st_ctrl_ & kStEnable))
        return st_held_;
    const Tick now = board_.now();
    // Before the first reload the counter still stands at 0.
    if (now < st_reload_at_ || st_load_ == 0)
        return 0;
    // With a load of 9 and a clock of 8 ticks, 200 ticks after the reload are 25 clocks; modulo 10
    // that leaves 5, and the value is 9 - 5 = 4.
    const Tick elapsed = ((now - st_reload_at_) / st_clk_) % (Tick(st_load_) + 1);
    return st_load_ - static_cast<uint32_t>(elapsed);
}

void Core::clock_changed() {
    const Tick hclk = board_.cycle_ticks();
    const Tick clk = (st_ctrl_ & kStClkSource) ? hclk : hclk * 8;
    if (clk == st_clk_)
        return;
    if (st_ctrl_ & kStEnable) {
        // The value has to be read while st_clk_ still holds the old clock. The reload tick is
        // then placed so that the same value comes out under the new one: with a load of 9 and a
        // value of 4, five new clocks back.
        const uint32_t v = systick_val();
        set_systick_clk(clk);
        systick_start(board_.now() - Tick(st_load_ - v) * st_clk_);
    } else {
        set_systick_clk(clk);
    }
}

// --- registers --------------------------------------------------------------------------------

uint32_t Core::peek(uint32_t offset, unsigned size) {
    // read() clears the count flag at this offset, so peek() answers it here and leaves the flag
    // alone.
    if ((offset & ~3u) == 0x010)
        return extract_subword((st_ctrl_ & 7u) | (st_countflag_ ? kStCountFlag : 0), offset, size);
    return read(offset, size);
}

uint32_t Core::read(uint32_t offset, unsigned size) {
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    switch (reg) {
    case 0x010:
        v = (st_ctrl_ & 7u) | (st_countflag_ ? kStCountFlag : 0);
        // Reading the register clears the flag, after it has been copied into the result.
        st_countflag_ = false;
        break;
    case 0x014:
        v = st_load_;
        break;
    case 0x018:
        v = systick_val();
        break;
    case 0x01C:
        v = kStCalib;
        break;
    case 0xD00:
        v = kCpuid;
        break;
    case 0xD04: {
        const unsigned active = active_exception();
        // 1000 is above any group an eight-bit priority can give, so the running priority holds
        // nothing back in the pending field.
        unsigned pending = next_exception(1000);
        v = active | (pending << 12) | ((ispr_[0] | ispr_[1] | ispr_[2]) ? (1u << 22) : 0) |
            (systick_pending_ ? kIcsrPendStSet : 0) | (pendsv_pending_ ? kIcsrPendSvSet : 0);
        break;
    }
    case 0xD08:
        v = vtor_;
        break;
    case 0xD0C:
        // The upper half reads as 0xFA05, not as the 0x05FA a write must carry, so a value read
        // here has to be given the key before it is written back.
        v = 0xFA050000u | (aircr_ & 0x700u);
        break;
    case 0xD10:
        v = scr_;
        break;
    case 0xD14:
        v = ccr_;
        break;
    case 0xD18:
    case 0xD1C:
    case 0xD20: {
        // The lowest byte comes first: at 0xD20, first is 8, so PendSV's shp_[10] lands in bits 16
        // to 23 and SysTick's shp_[11] in bits 24 to 31.
        const unsigned first = (reg - 0xD18);
        v = uint32_t(shp_[first]) | uint32_t(shp_[first + 1]) << 8 |
            uint32_t(shp_[first + 2]) << 16 | uint32_t(shp_[first + 3]) << 24;
        break;
    }
    case 0xD24:
        v = shcsr_;
        break;
    default:
        // The set and clear registers of a pair read back the same bits, for enable and for
        // pending alike.
        if (reg >= 0x100 && reg < 0x10C)
            v = iser_[(reg - 0x100) / 4];
        else if (reg >= 0x180 && reg < 0x18C)
            v = iser_[(reg - 0x180) / 4];
        else if (reg >= 0x200 && reg < 0x20C)
            v = ispr_[(reg - 0x200) / 4];
        else if (reg >= 0x280 && reg < 0x28C)
            v = ispr_[(reg - 0x280) / 4];
        else if (reg >= 0x300 && reg < 0x30C)
            v = iabr_[(reg - 0x300) / 4];
        else if (reg >= 0x400 && reg < 0x400 + kIrqCount) {
            const unsigned i = reg - 0x400;
            // The bound on i + b keeps the last word inside ip_ if kIrqCount is not a multiple of
            // four.
            for (unsigned b = 0; b < 4 && i + b < kIrqCount; ++b)
                v |= uint32_t(ip_[i + b]) << (8 * b);
        } else
            board_.misuse("SCS", "read of unimplemented register at offset " + hex32(offset));
    }
    return extract_subword(v, offset, size);
}

void Core::write(uint32_t offset, uint32_t value, unsigned size) {
    write_register(offset, value, size);
    // Both updates follow the register write whatever it touched, so the cached SysTick group
    // cannot lag behind a new priority or grouping.
    irqs_changed();
    systick_group_ = group_priority_of(shp_[11]);
}

void Core::write_register(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t reg = offset & ~3u;
    // Priority registers take byte writes; the rest are word registers.
    if (reg >= 0x400 && reg < 0x400 + kIrqCount) {
        const unsigned bytes = size >= 4 ? 4 : size;
        for (unsigned b = 0; b < bytes; ++b) {
            // The index comes from the unaligned offset: a byte written at 0x405 sets ip_[5] and
            // leaves its neighbours alone.
            const unsigned i = (offset - 0x400) + b;
            if (i < kIrqCount)
                ip_[i] = static_cast<uint8_t>((value >> (8 * b)) & kPrioMask);
        }
        board_.irq_changed();
        return;
    }
    if (reg >= 0xD18 && reg <= 0xD20) {
        const unsigned bytes = size >= 4 ? 4 : size;
        for (unsigned b = 0; b < bytes; ++b) {
            // A byte written at 0xD23 sets shp_[11], the SysTick priority.
            const unsigned i = (offset - 0xD18) + b;
            if (i < shp_.size())
                shp_[i] = static_cast<uint8_t>((value >> (8 * b)) & kPrioMask);
        }
        board_.irq_changed();
        return;
    }
    // Bytes outside a narrow write become 0, which the set and clear registers take as no change.
    value = merge_subword(0, offset, value, size);
    switch (reg) {
    case 0x010: {
        // Taken before st_ctrl_ is overwritten, since starting, stopping and a mere clock change
        // are handled differently below.
        const bool was_on = st_ctrl_ & kStEnable;
        st_ctrl_ = value & 7u;
        const Tick hclk = board_.cycle_ticks();
        const Tick clk = (st_ctrl_ & kStClkSource) ? hclk : hclk * 8;
        if ((st_ctrl_ & kStEnable) && !was_on) {
            set_systick_clk(clk);
            // The counter goes on from the value it held: at 0 (after a clear) it reloads on the
            // next clock, otherwise it counts down from there.
            const uint32_t held = std::min(st_held_, st_load_);
            // Resuming at 4 with a load of 9 puts the reload five clocks in the past. The cap at
            // st_load_ above keeps the subtraction from wrapping.
            if (held == 0)
                systick_start(board_.now() + st_clk_);
            else
                systick_start(board_.now() - Tick(st_load_ - held) * st_clk_);
        } else if (!(st_ctrl_ & kStEnable)) {
            if (was_on) {
                // systick_val() computes a running count only with the enable bit set, so the bit
                // is put back for that one call.
                st_ctrl_ |= kStEnable; // the value it stops at
                st_held_ = systick_val();
                st_ctrl_ &= ~kStEnable;
            }
            st_next_ = kNever;
            board_.refresh_due();
        } else if (clk != st_clk_) {
            clock_changed();
        }
        return;
    }
    case 0x014:
        set_systick_load(value & 0x00FFFFFFu);
        return;
    case 0x018:
        // The written value is ignored: any write clears the counter and the flag, and a running
        // counter reloads one clock later.
        st_countflag_ = false;
        st_held_ = 0;
        if (st_ctrl_ & kStEnable)
            systick_start(board_.now() + st_clk_);
        return;
    case 0x01C:
        return;
    case 0xD04:
        // If a write carries both the set and the clear bit of an exception, the clear wins
        // because it is tested second.
        if (value & kIcsrPendStSet)
            systick_pending_ = true;
        if (value & kIcsrPendStClr)
            systick_pending_ = false;
        if (value & kIcsrPendSvSet)
            pendsv_pending_ = true;
        if (value & kIcsrPendSvClr)
            pendsv_pending_ = false;
        board_.irq_changed();
        return;
    case 0xD08:
        // The low seven bits are dropped, so 0x08004010 is stored as 0x08004000.
        vtor_ = value & 0x3FFFFF80u;
        return;
    case 0xD0C:
        // Without the key in the upper half the whole write is dropped, priority grouping
        // included.
        if ((value >> 16) != 0x05FA) {
            board_.misuse("SCS", "AIRCR written without its key");
            return;
        }
        aircr_ = value & 0x700u;
        if (value & 4u)
            board_.misuse("SCS", "system reset requested (not modelled)");
        board_.irq_changed();
        return;
    case 0xD10:
        scr_ = value & 0x16u;
        return;
    case 0xD14:
        ccr_ = value & 0x31Bu;
        return;
    case 0xD24:
        shcsr_ = value;
        return;
    case 0xF00:
        // Software trigger: the low nine bits name the interrupt to pend, and a number beyond the
        // implemented ones is ignored.
        if ((value & 0x1FFu) < kIrqCount) {
            ispr_[(value & 0x1FFu) / 32] |= 1u << ((value & 0x1FFu) % 32);
            board_.irq_changed();
        }
        return;
    default:
        break;
    }
    if (reg >= 0x100 && reg < 0x10C) {
        const unsigned w = (reg - 0x100) / 4;
        // Worked out before iser_ changes, so only interrupts going from disabled to enabled are
        // checked for a handler, and writing the same bits again does not repeat the message.
        const uint32_t newly = value & ~iser_[w];
        iser_[w] |= value;
        for (unsigned b = 0; b < 32; ++b)
            if ((newly >> b) & 1u) {
                const unsigned exc = kIrqBase + w * 32 + b;
                if (!board_.has_handler(exc))
                    board_.misuse("NVIC", "IRQ " + std::to_string(exc - kIrqBase) +
                                              " enabled with no handler in the vector table");
            }
        board_.irq_changed();
    } else if (reg >= 0x180 && reg < 0x18C) {
        // Disabling leaves the pending bit in place, so the interrupt can still be taken once it
        // is enabled again.
        iser_[(reg - 0x180) / 4] &= ~value;
    } else if (reg >= 0x200 && reg < 0x20C) {
        ispr_[(reg - 0x200) / 4] |= value;
        board_.irq_changed();
    } else if (reg >= 0x280 && reg < 0x28C) {
        // A level interrupt whose line is still high and that is not active pends again at once.
        const unsigned w = (reg - 0x280) / 4;
        ispr_[w] &= ~value;
        ispr_[w] |= value & lines_[w] & ~iabr_[w];
    } else if (reg >= 0x300 && reg < 0x30C) {
        // active bits are read-only
    } else {
        board_.misuse("SCS", "write to unimplemented register at offset " + hex32(offset));
    }
}

} // namespace vb
