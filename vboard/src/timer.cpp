/*
 * Models an up-counting timer without stepping it: the count is stored as of clock origin_ and
 * brought forward by arithmetic when it is needed. Clocks are numbered from base_, the tick of the
 * last start or clock change. compute_next finds the clock of the next overflow, arm schedules an
 * event for it, and sync carries out the updates that are due. A change to the count, reload value
 * or clock rate must first settle the count with hold_now, then, if the timer runs, call
 * compute_next and arm.
 */
#include "vboard/timer.h"

namespace vb {

namespace {
__extension__ typedef unsigned __int128 u128;

constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
constexpr uint32_t kUif = 1u << 0;
constexpr uint32_t kIrqFlags = 0x5Fu; // flags with an interrupt enable in DIER
} // namespace

Timer::Timer(const layout::Block &block, Ports ports)
    : scheduler_(ports.scheduler), log_(ports.log), irq_(ports.irq), clock_(ports.clock),
      name_(block.name), gate_(ports.log, block.name, ports.enable_register, block.enable) {}

void Timer::reset() {
    if (event_)
        scheduler_.cancel(event_);
    event_ = 0;
    running_ = false;
    next_clk_ = kNoClock;
    regs_.reset();
    psc_active_ = 0;
    // The active reload starts at the full 16-bit range; 0 here would block the counter.
    arr_active_ = 0xFFFF;
    cnt0_ = ph0_ = 0;
    update_irq();
}

// --- counting ---------------------------------------------------------------------------------

uint64_t Timer::clock_at(Tick t) const {
    // The product is taken in 128 bits because ticks times hertz can exceed 64.
    return static_cast<uint64_t>(u128(t - base_) * hz_ / kTicksPerSecond);
}

Tick Timer::tick_of(uint64_t clock) const {
    // The first tick by which `clock` timer clocks have passed.
    return base_ + static_cast<Tick>((u128(clock) * kTicksPerSecond + hz_ - 1) / hz_);
}

void Timer::advance_to(uint64_t clock) {
    if (clock <= origin_)
        return;
    if (arr_active_ != 0) { // the counter is blocked while the reload value is 0
        // ph0_ holds the clocks already spent towards the next count. With psc_active_ 3, ph0_ 2
        // and 7 new clocks, p is 9 and div is 4, so the count grows by 2 and ph0_ becomes 1.
        // Overflow at the reload value is not handled here, so sync must run first.
        const uint64_t p = uint64_t(ph0_) + (clock - origin_);
        const uint64_t div = uint64_t(psc_active_) + 1;
        cnt0_ = static_cast<uint32_t>((cnt0_ + p / div) & 0xFFFFu);
        ph0_ = static_cast<uint32_t>(p % div);
    }
    // The origin moves even while the counter is blocked, so blocked clocks are not counted later.
    origin_ = clock;
}

void Timer::compute_next() {
    next_clk_ = kNoClock;
    if (!running_ || arr_active_ == 0)
        return;
    // Counts until the counter passes ARR; a counter already above it runs round 0xFFFF first.
    const uint64_t a = arr_active_;
    // With ARR 9, a count of 0 needs 10 counts to overflow, while a count of 12 needs 65536 - 12 +
    // 9 + 1 = 65534.
    const uint64_t counts = cnt0_ <= a ? a - cnt0_ + 1 : 0x10000u - cnt0_ + a + 1;
    next_clk_ = origin_ + counts * (uint64_t(psc_active_) + 1) - ph0_;
}

void Timer::arm() {
    if (event_)
        scheduler_.cancel(event_);
    event_ = 0;
    if (next_clk_ == kNoClock)
        return;
    event_ = scheduler_.at(tick_of(next_clk_), [this] {
        // The event has fired, so its id is cleared before arm could try to cancel it. sync arms
        // again only if an update took place; otherwise the lambda does.
        event_ = 0;
        sync();
        if (!event_)
            arm();
    });
}

void Timer::do_update(uint64_t clock) {
    origin_ = clock;
    cnt0_ = 0;
    ph0_ = 0;
    // With updates disabled the count still restarts, but the old prescaler and reload stay active
    // and no flag is raised.
    if (!(regs_[kCr1] & kUdis)) {
        psc_active_ = regs_[kPsc];
        arr_active_ = regs_[kArr];
        regs_[kSr] |= kUif;
    }
    if (regs_[kCr1] & kOpm) {
        regs_[kCr1] &= ~kCen;
        running_ = false;
    }
    compute_next();
}

void Timer::sync() {
    if (!running_)
        return;
    const uint64_t now_clk = clock_at(scheduler_.now());
    bool updated = false;
    // Several overflows may have passed since the last call; each do_update moves next_clk_ on,
    // and one-pulse mode ends the loop by clearing running_.
    while (running_ && next_clk_ != kNoClock && next_clk_ <= now_clk) {
        do_update(next_clk_);
        updated = true;
    }
    if (updated) {
        arm();
        update_irq();
    }
}

void Timer::hold_now() {
    if (!running_)
        return;
    sync();
    // sync may just have stopped the timer in one-pulse mode, and its count must then stay at 0.
    if (running_)
        advance_to(clock_at(scheduler_.now()));
}

void Timer::start() {
    running_ = true;
    base_ = scheduler_.now();
    hz_ = clock_.hz();
    // cnt0_ and ph0_ are left alone, so a stopped timer resumes from where it was held.
    origin_ = 0;
    compute_next();
    arm();
}

void Timer::stop() {
    hold_now();
    running_ = false;
    next_clk_ = kNoClock;
    arm();
}

void Timer::clock_changed() {
    if (!running_)
        return;
    // Clocks up to now must be counted at the old rate, before base_ and hz_ are replaced.
    hold_now();
    if (!running_)
        return;
    base_ = scheduler_.now();
    hz_ = clock_.hz();
    origin_ = 0;
    compute_next();
    arm();
}

uint32_t Timer::counter() {
    hold_now();
    return cnt0_;
}

Tick Timer::next_update() const {
    return next_clk_ == kNoClock ? kNever : tick_of(next_clk_);
}

void Timer::update_irq() {
    irq_.set((regs_[kSr] & regs_[kDier] & kIrqFlags) != 0);
}

// --- registers --------------------------------------------------------------------------------

void Timer::log_register(void *ctx, const char *message) {
    auto *t = static_cast<Timer *>(ctx);
    t->log_(t->name_, message);
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    // Updates due by now are applied first, so that SR shows their flag and CR1 a CEN cleared by
    // one-pulse mode.
    sync();
    if (regs_.find(offset) == kCnt)
        return regs_.part(counter(), offset, size);
    return regs_.read(offset, size); // EGR reads 0
}

void Timer::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    sync();
    if (regs_.find(offset) == kCnt)
        hold_now(); // the bytes written replace those of the count now
    const RegWrite w = regs_.write(offset, value, size, log_register, this);
    switch (w.reg) {
    case kCr1: {
        const uint32_t v = regs_[kCr1];
        regs_[kCr1] = w.old; // the count so far runs under the old settings
        if ((v & (kDir | kCms)) && !mode_logged_) {
            log_(name_, "down-counting and centre-aligned modes are not modelled");
            mode_logged_ = true;
        }
        const bool was = w.old & kCen;
        hold_now();
        regs_[kCr1] = v;
        if (!(v & kArpe))
            arr_active_ = regs_[kArr];
        if ((v & kCen) && !was) {
            start();
        } else if (!(v & kCen) && was) {
            stop();
        } else if (running_) {
            // The active reload may have changed, which makes the scheduled overflow out of date.
            compute_next();
            arm();
        }
        break;
    }
    case kSmcr:
        if ((regs_[kSmcr] & 7u) && !mode_logged_) {
            log_(name_, "slave modes are not modelled");
            mode_logged_ = true;
        }
        break;
    case kEgr: {
        const uint32_t v = merge_subword(0, offset, value, size);
        regs_[kSr] |= v & 0x5Eu; // capture/compare and trigger generation raise their flags
        if (v & 1u) {
            // Update generation: counter and prescaler counter restart from 0; unless updates
            // are disabled the preloaded values take effect and the flag is raised (not when
            // only overflows may raise it).
            hold_now();
            cnt0_ = 0;
            ph0_ = 0;
            if (!(regs_[kCr1] & kUdis)) {
                psc_active_ = regs_[kPsc];
                arr_active_ = regs_[kArr];
                if (!(regs_[kCr1] & kUrs))
                    regs_[kSr] |= kUif;
            }
            if (running_) {
                compute_next();
                arm();
            }
        }
        break;
    }
    case kCnt:
        // Bytes outside the write keep the count that hold_now settled above; ph0_ is kept too.
        cnt0_ = merge_subword(cnt0_, offset, value, size) & 0xFFFFu;
        if (running_) {
            compute_next();
            arm();
        }
        break;
    case kArr:
        if (!(regs_[kCr1] & kArpe)) {
            // The count is settled under the old reload value, since a value of 0 blocks counting.
            hold_now();
            arr_active_ = regs_[kArr];
            if (running_) {
                compute_next();
                arm();
            }
        }
        break;
    default:
        break; // PSC takes effect at the update; the rest only hold their bits
    }
    update_irq();
}

} // namespace vb
