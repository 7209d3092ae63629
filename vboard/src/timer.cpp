#include "vboard/timer.h"

#include "vboard/board.h"

namespace vb {

namespace {
__extension__ typedef unsigned __int128 u128;

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                   kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28,
                   kArr = 0x2C, kCcr1 = 0x34, kCcr4 = 0x40, kDcr = 0x48, kDmar = 0x4C;
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
constexpr uint32_t kUif = 1u << 0;
constexpr uint32_t kSrMask = 0x1E5Fu; // UIF, CC1..4IF, TIF, CC1..4OF
constexpr uint32_t kIrqFlags = 0x5Fu; // flags with an interrupt enable in DIER
} // namespace

Timer::Timer(Board &board, const layout::Block &block)
    : board_(board), name_(block.name),
      gate_(board, block.name, board.rcc().apb1enr(), block.enable), irq_(unsigned(block.irq)) {}

void Timer::reset() {
    if (event_)
        board_.events().cancel(event_);
    event_ = 0;
    running_ = false;
    next_clk_ = kNoClock;
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = psc_ = psc_active_ = 0;
    arr_ = arr_active_ = 0xFFFF;
    ccmr1_ = ccmr2_ = ccer_ = dcr_ = dmar_ = 0;
    ccr_ = {};
    cnt0_ = ph0_ = 0;
    update_irq();
}

// --- counting ---------------------------------------------------------------------------------

uint64_t Timer::clock_at(Tick t) const {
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
        const uint64_t p = uint64_t(ph0_) + (clock - origin_);
        const uint64_t div = uint64_t(psc_active_) + 1;
        cnt0_ = static_cast<uint32_t>((cnt0_ + p / div) & 0xFFFFu);
        ph0_ = static_cast<uint32_t>(p % div);
    }
    origin_ = clock;
}

void Timer::compute_next() {
    next_clk_ = kNoClock;
    if (!running_ || arr_active_ == 0)
        return;
    // Counts until the counter passes ARR; a counter already above it runs round 0xFFFF first.
    const uint64_t a = arr_active_;
    const uint64_t counts = cnt0_ <= a ? a - cnt0_ + 1 : 0x10000u - cnt0_ + a + 1;
    next_clk_ = origin_ + counts * (uint64_t(psc_active_) + 1) - ph0_;
}

void Timer::arm() {
    if (event_)
        board_.events().cancel(event_);
    event_ = 0;
    if (next_clk_ == kNoClock)
        return;
    event_ = board_.events().at(tick_of(next_clk_), [this] {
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
    if (!(cr1_ & kUdis)) {
        psc_active_ = psc_;
        arr_active_ = arr_;
        sr_ |= kUif;
    }
    if (cr1_ & kOpm) {
        cr1_ &= ~kCen;
        running_ = false;
    }
    compute_next();
}

void Timer::sync() {
    if (!running_)
        return;
    const uint64_t now_clk = clock_at(board_.now());
    bool updated = false;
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
    if (running_)
        advance_to(clock_at(board_.now()));
}

void Timer::start() {
    running_ = true;
    base_ = board_.now();
    hz_ = board_.rcc().actual_hz(board_.rcc().tim_apb1_hz());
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
    hold_now();
    if (!running_)
        return;
    base_ = board_.now();
    hz_ = board_.rcc().actual_hz(board_.rcc().tim_apb1_hz());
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
    board_.core().set_irq_line(irq_, (sr_ & dier_ & kIrqFlags) != 0);
}

// --- registers --------------------------------------------------------------------------------

uint32_t Timer::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    sync();
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    switch (reg) {
    case kCr1:
        v = cr1_;
        break;
    case kCr2:
        v = cr2_;
        break;
    case kSmcr:
        v = smcr_;
        break;
    case kDier:
        v = dier_;
        break;
    case kSr:
        v = sr_;
        break;
    case kCcmr1:
        v = ccmr1_;
        break;
    case kCcmr2:
        v = ccmr2_;
        break;
    case kCcer:
        v = ccer_;
        break;
    case kCnt:
        v = counter();
        break;
    case kPsc:
        v = psc_;
        break;
    case kArr:
        v = arr_;
        break;
    case kDcr:
        v = dcr_;
        break;
    case kDmar:
        v = dmar_;
        break;
    default:
        if (reg >= kCcr1 && reg <= kCcr4)
            v = ccr_[(reg - kCcr1) / 4];
        break; // EGR reads 0
    }
    return extract_subword(v, offset, size);
}

void Timer::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    sync();
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case kCr1: {
        const uint32_t v = merge_subword(cr1_, offset, value, size) & 0x3FFu;
        if ((v & (kDir | kCms)) && !mode_logged_) {
            board_.misuse(name_, "down-counting and centre-aligned modes are not modelled");
            mode_logged_ = true;
        }
        const bool was = cr1_ & kCen;
        hold_now();
        cr1_ = v;
        if (!(cr1_ & kArpe))
            arr_active_ = arr_;
        if ((cr1_ & kCen) && !was) {
            start();
        } else if (!(cr1_ & kCen) && was) {
            stop();
        } else if (running_) {
            compute_next();
            arm();
        }
        break;
    }
    case kCr2:
        cr2_ = merge_subword(cr2_, offset, value, size) & 0xF8u;
        break;
    case kSmcr:
        smcr_ = merge_subword(smcr_, offset, value, size) & 0xFFF7u;
        if ((smcr_ & 7u) && !mode_logged_) {
            board_.misuse(name_, "slave modes are not modelled");
            mode_logged_ = true;
        }
        break;
    case kDier:
        dier_ = merge_subword(dier_, offset, value, size) & 0x5F5Fu;
        break;
    case kSr:
        sr_ &= merge_subword(sr_, offset, value, size) | ~kSrMask;
        break;
    case kEgr: {
        const uint32_t v = merge_subword(0, offset, value, size);
        sr_ |= v & 0x5Eu; // capture/compare and trigger generation raise their flags
        if (v & 1u) {
            // Update generation: counter and prescaler counter restart from 0; unless updates
            // are disabled the preloaded values take effect and the flag is raised (not when
            // only overflows may raise it).
            hold_now();
            cnt0_ = 0;
            ph0_ = 0;
            if (!(cr1_ & kUdis)) {
                psc_active_ = psc_;
                arr_active_ = arr_;
                if (!(cr1_ & kUrs))
                    sr_ |= kUif;
            }
            if (running_) {
                compute_next();
                arm();
            }
        }
        break;
    }
    case kCcmr1:
        ccmr1_ = merge_subword(ccmr1_, offset, value, size) & 0xFFFFu;
        break;
    case kCcmr2:
        ccmr2_ = merge_subword(ccmr2_, offset, value, size) & 0xFFFFu;
        break;
    case kCcer:
        ccer_ = merge_subword(ccer_, offset, value, size) & 0x3333u;
        break;
    case kCnt:
        hold_now();
        cnt0_ = merge_subword(cnt0_, offset, value, size) & 0xFFFFu;
        if (running_) {
            compute_next();
            arm();
        }
        break;
    case kPsc:
        psc_ = merge_subword(psc_, offset, value, size) & 0xFFFFu; // takes effect at the update
        break;
    case kArr:
        arr_ = merge_subword(arr_, offset, value, size) & 0xFFFFu;
        if (!(cr1_ & kArpe)) {
            hold_now();
            arr_active_ = arr_;
            if (running_) {
                compute_next();
                arm();
            }
        }
        break;
    case kDcr:
        dcr_ = merge_subword(dcr_, offset, value, size) & 0x1F1Fu;
        break;
    case kDmar:
        dmar_ = merge_subword(dmar_, offset, value, size) & 0xFFFFu;
        break;
    default:
        if (reg >= kCcr1 && reg <= kCcr4) {
            uint32_t &r = ccr_[(reg - kCcr1) / 4];
            r = merge_subword(r, offset, value, size) & 0xFFFFu;
        }
        break;
    }
    update_irq();
}

} // namespace vb
