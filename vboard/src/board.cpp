#include "vboard/board.h"

#include "main_context.h"
#include "mmio_port.h"

#include <cstdio>
#include <stdexcept>

namespace vb {

namespace {
constexpr uint32_t kPeriphBase = 0x40000000;
constexpr uint32_t kScsBase = 0xE000E000;
constexpr uint32_t kScsEnd = 0xE000F000;
} // namespace

Board::Board() : Board(Options{}) {}

Board::Board(Options opt) : opt_(std::move(opt)) {
    events_.watch(&next_due_);
    rcc_ = std::make_unique<Rcc>(*this, opt_.rcc);
    flash_ = std::make_unique<FlashIf>(*this);
    afio_ = std::make_unique<Afio>(*this);
    gpioa_ = std::make_unique<GpioPort>(*this, 'A');
    gpiob_ = std::make_unique<GpioPort>(*this, 'B');
    gpioc_ = std::make_unique<GpioPort>(*this, 'C');
    usart3_ = std::make_unique<Usart>(*this, "USART3", 39, 1u << 18, 'B', 10);
    tim2_ = std::make_unique<Timer>(*this, "TIM2", 28, 1u << 0);
    core_ = std::make_unique<Core>(*this);
    auto map = [&](uint32_t base, Device *d) { apb_map_[(base - kPeriphBase) >> 10] = d; };
    map(0x40000000, tim2_.get());
    map(0x40004800, usart3_.get());
    map(0x40010000, afio_.get());
    map(0x40010800, gpioa_.get());
    map(0x40010C00, gpiob_.get());
    map(0x40011000, gpioc_.get());
    map(0x40021000, rcc_.get());
    map(0x40022000, flash_.get());
    cycle_ticks_ = ticks_per_cycle(rcc_->hclk_hz());
    refresh_due();
}

Board::~Board() = default;

GpioPort &Board::gpio(char port) {
    switch (port) {
    case 'A':
    case 'a':
        return *gpioa_;
    case 'B':
    case 'b':
        return *gpiob_;
    case 'C':
    case 'c':
        return *gpioc_;
    default:
        throw std::invalid_argument(std::string("no GPIO port ") + port);
    }
}

void Board::misuse(const char *source, std::string message) {
    log_.add(now_, source, std::move(message));
}

// --- firmware ---------------------------------------------------------------------------------

void Board::load(const Firmware &fw) {
    if (fw.attach)
        fw.attach(&seam_ops(), this);
    vectors_ = fw.vectors;
    if (fw.reset)
        start(fw.reset);
}

void Board::set_handler(unsigned exception, void (*fn)()) {
    if (exception < vectors_.size())
        vectors_[exception] = fn;
}

void Board::start(std::function<void()> entry) {
    if (main_)
        throw std::logic_error("board " + opt_.name + ": main context already started");
    main_returned_ = false;
    main_ = std::make_unique<MainContext>([this, entry = std::move(entry)] {
        entry();
        main_returned_ = true;
        for (;;)
            spin();
    });
}

bool Board::started() const {
    return main_ != nullptr;
}

Tick Board::exec(std::function<void()> fn, Tick limit) {
    if (main_ && !main_returned_)
        throw std::logic_error("board " + opt_.name + ": exec while the main context runs");
    // The old context may have been stopped inside an interrupt handler: let the handler finish
    // before the context goes, so that its exception does not stay active for ever.
    while (main_ && depth_ > 0) {
        stop_ = now_ + cycle_ticks_;
        refresh_due();
        on_fiber_ = true;
        main_->resume();
        on_fiber_ = false;
    }
    main_.reset();
    main_returned_ = false;
    const Tick t0 = now_;
    main_ = std::make_unique<MainContext>([this, fn = std::move(fn)] {
        fn();
        main_returned_ = true;
        main_->yield();
        for (;;)
            spin();
    });
    stop_ = now_ + limit;
    refresh_due();
    on_fiber_ = true;
    main_->resume();
    on_fiber_ = false;
    return now_ - t0;
}

// --- running ----------------------------------------------------------------------------------

void Board::refresh_due() {
    Tick due = events_.next_time();
    const Tick st = core_ ? core_->systick_next() : kNever;
    if (st < due)
        due = st;
    if (stop_ < due)
        due = stop_;
    next_due_ = due;
}

void Board::run_until(Tick t) {
    if (t <= now_)
        return;
    stop_ = t;
    refresh_due();
    if (main_) {
        on_fiber_ = true;
        main_->resume();
        on_fiber_ = false;
    } else {
        idle_to(t);
    }
}

void Board::idle_to(Tick t) {
    while (now_ < t) {
        catch_up();
        take_interrupts();
        refresh_due();
        Tick target = next_due_ < t ? next_due_ : t;
        if (target <= now_)
            target = now_ + cycle_ticks_;
        const Tick n = (target - now_ + cycle_ticks_ - 1) / cycle_ticks_;
        now_ += n * cycle_ticks_;
        cycles_ += n;
    }
    catch_up();
    take_interrupts();
}

inline void Board::advance(uint32_t cycles) {
    now_ += Tick(cycles) * cycle_ticks_;
    cycles_ += cycles;
}

void Board::charge(uint32_t cycles) {
    advance(cycles);
    if (depth_ == 0) {
        main_cycles_ += cycles;
        last_main_progress_ = now_;
    }
    if (now_ >= next_due_ || irq_check_)
        service();
}

void Board::catch_up() {
    if (core_->systick_next() <= now_)
        core_->systick_wrap();
    if (events_.next_time() <= now_)
        events_.run_due(now_);
    refresh_due();
}

void Board::service() {
    catch_up();
    take_interrupts();
    if (on_fiber_ && now_ >= stop_) {
        main_->yield();
        refresh_due();
    }
}

void Board::take_interrupts() {
    irq_check_ = false;
    if (primask_ || !core_->any_pending())
        return;
    for (;;) {
        const unsigned exc = core_->next_exception(running_prio_);
        if (exc == 0)
            return;
        run_exception(exc);
        // run_exception returns when nothing more could pre-empt; only a change of the
        // pending state since (flagged by irq_changed) can give more work.
        if (!irq_check_)
            return;
        if (!on_fiber_ && now_ >= stop_)
            return; // leave the rest pending for the next run
        irq_check_ = false;
    }
}

void Board::run_exception(unsigned exc) {
    const int interrupted = running_prio_;
    advance(opt_.costs.exception_entry);
    for (;;) {
        core_->activate(exc);
        running_prio_ = core_->group_priority(exc);
        ++depth_;
        ++exceptions_;
        if (depth_ == 1 && !starved_logged_ && now_ - last_main_progress_ > from_ms(1)) {
            starved_logged_ = true;
            misuse("CPU", "main context starved by interrupts: no main-context cycle for over "
                          "1 ms (exception " +
                              std::to_string(exc) + " keeps running)");
        }
        advance(opt_.costs.handler_body);
        if (void (*fn)() = vectors_[exc]) {
            fn();
        } else {
            misuse("NVIC", "exception " + std::to_string(exc) +
                               " taken with no handler; the default handler would hang the chip");
            if (exc >= kIrqBase) {
                const unsigned irq = exc - kIrqBase;
                core_->write(0x180 + 4 * (irq / 32), 1u << (irq % 32), 4);
            }
        }
        --depth_;
        core_->deactivate(exc);
        running_prio_ = interrupted;
        catch_up();
        if (on_fiber_ && now_ >= stop_) {
            main_->yield();
            refresh_due();
        }
        const unsigned next = primask_ ? 0 : core_->next_exception(interrupted);
        if (next == 0 || (!on_fiber_ && now_ >= stop_)) {
            advance(opt_.costs.exception_return);
            break;
        }
        advance(opt_.costs.tail_chain);
        exc = next;
    }
    catch_up();
}

void Board::clock_changed() {
    cycle_ticks_ = ticks_per_cycle(rcc_->hclk_hz());
    core_->clock_changed();
    tim2_->clock_changed();
    refresh_due();
}

// --- the seam ---------------------------------------------------------------------------------

Device *Board::decode(uint32_t addr, uint32_t &offset) {
    if (addr >= kPeriphBase && addr < kPeriphBase + (apb_map_.size() << 10)) {
        Device *d = apb_map_[(addr - kPeriphBase) >> 10];
        offset = (addr - kPeriphBase) & 0x3FFu;
        return d;
    }
    if (addr >= kScsBase && addr < kScsEnd) {
        offset = addr - kScsBase;
        return core_.get();
    }
    return nullptr;
}

uint32_t Board::bus_read(uint32_t addr, unsigned size) {
    charge(opt_.costs.bus_access);
    uint32_t offset = 0;
    Device *d = decode(addr, offset);
    uint32_t v = 0;
    if (d)
        v = d->read(offset, size);
    else
        misuse("BUS", "read from unmapped address " + hex32(addr));
    if (irq_check_)
        take_interrupts();
    return v;
}

void Board::bus_write(uint32_t addr, uint32_t value, unsigned size) {
    charge(opt_.costs.bus_access);
    uint32_t offset = 0;
    if (Device *d = decode(addr, offset))
        d->write(offset, value, size);
    else
        misuse("BUS", "write to unmapped address " + hex32(addr));
    if (irq_check_)
        take_interrupts();
}

void Board::spin() {
    advance(opt_.costs.spin_pass);
    if (depth_ == 0) {
        main_cycles_ += opt_.costs.spin_pass;
        last_main_progress_ = now_;
    }
    // Nothing can change before the next duty falls due: the loop would go on re-reading its
    // variable until then, so let that time pass at once.
    if (next_due_ > now_ && next_due_ != kNever && !irq_check_ &&
        (primask_ || !core_->any_pending())) {
        const Tick n = (next_due_ - now_ + cycle_ticks_ - 1) / cycle_ticks_;
        now_ += n * cycle_ticks_;
        cycles_ += n;
        if (depth_ == 0) {
            main_cycles_ += n;
            last_main_progress_ = now_;
        }
    }
    service();
}

void Board::set_primask(bool masked) {
    charge(1);
    primask_ = masked;
    if (!masked)
        take_interrupts();
}

const platform_seam_ops &Board::seam_ops() {
    static const platform_seam_ops ops{
        [](void *ctx, uint32_t addr, uint32_t size) {
            return static_cast<Board *>(ctx)->bus_read(addr, size);
        },
        [](void *ctx, uint32_t addr, uint32_t value, uint32_t size) {
            static_cast<Board *>(ctx)->bus_write(addr, value, size);
        },
        [](void *ctx) { static_cast<Board *>(ctx)->spin(); },
        [](void *ctx, uint32_t v) { static_cast<Board *>(ctx)->set_primask(v != 0); },
        [](void *ctx) -> uint32_t { return static_cast<Board *>(ctx)->primask() ? 1u : 0u; },
    };
    return ops;
}

} // namespace vb
