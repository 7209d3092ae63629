#include "vboard/board.h"

#include "main_context.h"
#include "mmio_port.h"

#include <cstdio>
#include <stdexcept>

namespace vb {

Board::Board() : Board(Options{}) {}

Board::Board(Options opt)
    : costs_(opt.costs), opt_(std::move(opt)), rcc_(*this, opt_.rcc), flash_(*this), afio_(*this),
      gpioa_(*this, layout::kGpioA), gpiob_(*this, layout::kGpioB), gpioc_(*this, layout::kGpioC),
      usart3_(*this, layout::kUsart3, layout::kSerialTx), tim2_(*this, layout::kTim2),
      core_(*this) {
    events_.watch(&fast_.next_due, &due_stale_);
    auto map = [&](const layout::Block &b, Device &d) {
        apb_map_[(b.base - kPeriphBase) / layout::kSlotSize] = &d;
    };
    map(layout::kTim2, tim2_);
    map(layout::kUsart3, usart3_);
    map(layout::kAfio, afio_);
    map(layout::kGpioA, gpioa_);
    map(layout::kGpioB, gpiob_);
    map(layout::kGpioC, gpioc_);
    map(layout::kRcc, rcc_);
    map(layout::kFlashIf, flash_);
    gpio_ports_ = {&gpioa_, &gpiob_, &gpioc_};
    for (size_t k = 0; k < gpio_ports_.size(); ++k)
        gpio_ports_[k]->mirror_input(&fast_.gpio_idr[k]);
    set_cycle_ticks(ticks_per_cycle(rcc_.hclk_hz()));
    refresh_due();
}

void Board::set_cycle_ticks(Tick ticks) {
    cycle_ticks_ = ticks;
    fast_.read_ticks = Tick(costs_.bus_access) * ticks;
    rcc_ticks_ = Tick(costs_.rcc_access) * ticks;
    // Code runs in fewer cycles from flash without wait states (below 24 MHz).
    gpio_write_ticks_ =
        Tick(flash_.latency() == 0 ? costs_.gpio_write_8mhz : costs_.gpio_write) * ticks;
    gpio_config_ticks_ = Tick(costs_.gpio_config) * ticks;
    ticks_.entry = Tick(costs_.exception_entry) * ticks;
    ticks_.body = Tick(costs_.handler_body) * ticks;
    ticks_.ret = Tick(costs_.exception_return) * ticks;
    ticks_.tail = Tick(costs_.tail_chain) * ticks;
    ticks_.lean = ticks_.entry + ticks_.body + ticks_.ret;
    ticks_.lean_cycles = costs_.exception_entry + costs_.handler_body + costs_.exception_return;
}

Board::~Board() = default;

GpioPort &Board::gpio(char port) {
    switch (port) {
    case 'A':
    case 'a':
        return gpioa_;
    case 'B':
    case 'b':
        return gpiob_;
    case 'C':
    case 'c':
        return gpioc_;
    default:
        throw std::invalid_argument(std::string("no GPIO port ") + port);
    }
}

void Board::misuse(const char *source, std::string message) {
    if (peeking_)
        return;
    log_.add(fast_.now, source, std::move(message));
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
    while (main_ && depth_ > 0)
        resume_until(fast_.now + cycle_ticks_);
    main_.reset();
    main_returned_ = false;
    const Tick t0 = fast_.now;
    main_ = std::make_unique<MainContext>([this, fn = std::move(fn)] {
        fn();
        main_returned_ = true;
        main_->yield();
        for (;;)
            spin();
    });
    resume_until(fast_.now + limit);
    return fast_.now - t0;
}

// --- running ----------------------------------------------------------------------------------

void Board::run_until(Tick t) {
    if (t <= fast_.now)
        return;
    held_ = false;
    if (main_) {
        resume_until(t);
    } else {
        stop_ = t;
        refresh_due();
        idle_to(t);
    }
}

void Board::run_until_held(Tick t) {
    if (t <= fast_.now || !main_) {
        run_until(t);
        return;
    }
    held_ = true;
    resume_until(t);
    held_ = false;
}

void Board::resume_until(Tick t) {
    stop_ = t;
    refresh_due();
    on_fiber_ = true;
    main_->resume();
    on_fiber_ = false;
}

void Board::yield_to_runner() {
    main_->yield();
    refresh_due();
}

void Board::idle_to(Tick t) {
    while (fast_.now < t) {
        catch_up();
        take_interrupts();
        refresh_due();
        Tick target = fast_.next_due < t ? fast_.next_due : t;
        if (target <= fast_.now)
            target = fast_.now + cycle_ticks_;
        const Tick n = (target - fast_.now + cycle_ticks_ - 1) / cycle_ticks_;
        fast_.now += n * cycle_ticks_;
        other_cycles_ += n;
        other_until_ = fast_.now;
    }
    catch_up();
    take_interrupts();
}

void Board::catch_up_due() {
    if (core_.systick_wrap(fast_.now))
        irq_changed();
    if (events_.next_time() <= fast_.now)
        events_.run_due(fast_.now);
    refresh_due();
}

[[gnu::always_inline]] inline void Board::open_span() {
    // Time has passed since the last span or idle stretch only if the main context spent it: it
    // made progress up to here.
    if (fast_.now != other_until_)
        last_main_progress_ = fast_.now;
    span_start_ = fast_.now;
    span_open_ = true;
}

[[gnu::always_inline]] inline void Board::close_span() {
    other_cycles_ += span_cycles();
    span_open_ = false;
    other_until_ = fast_.now;
}

// Exception `exc`, entered over an execution priority of `interrupted`: its handler, from the
// activation to the deactivation.
[[gnu::always_inline]] inline void Board::run_handler(unsigned exc, int interrupted) {
    core_.activate(exc);
    running_prio_ = core_.group_priority(exc);
    ++depth_;
    ++exceptions_;
    if (depth_ == 1 && !starved_logged_ && fast_.now - last_main_progress_ > from_ms(1))
        starved(exc);
    fast_.now += ticks_.body;
    if (void (*fn)() = vectors_[exc])
        fn();
    else
        no_handler(exc);
    --depth_;
    core_.deactivate(exc);
    running_prio_ = interrupted;
}

// What follows a handler's return: the exceptions it tail-chains into, then the return to
// `interrupted`.
[[gnu::always_inline]] inline void Board::exception_tail(int interrupted, bool outermost) {
    for (;;) {
        catch_up();
        if (on_fiber_ && fast_.now >= stop_)
            yield_to_runner();
        const unsigned next = primask_ ? 0 : core_.next_exception(interrupted);
        if (next == 0 || (!on_fiber_ && fast_.now >= stop_)) {
            fast_.now += ticks_.ret;
            break;
        }
        fast_.now += ticks_.tail;
        run_handler(next, interrupted);
    }
    if (outermost)
        close_span();
    catch_up();
}

[[gnu::always_inline]] inline void Board::run_exception(unsigned exc) {
    const int interrupted = running_prio_;
    const bool outermost = depth_ == 0;
    if (outermost)
        open_span();
    fast_.now += ticks_.entry;
    // Late arrival: an exception of higher priority that became pending while the registers
    // were being stacked is taken instead; the first one stays pending and follows by
    // tail-chaining.
    catch_up();
    if (!primask_)
        if (const unsigned late = core_.next_exception(core_.group_priority(exc)))
            exc = late;
    run_handler(exc, interrupted);
    exception_tail(interrupted, outermost);
}

// The board's most frequent duty: the SysTick counter wrapped, no event is due and nothing else
// is pending. Does what catch_up and take_interrupts would (the wrap, the next duty, the
// exception and what follows it) without looking for other work; returns Lean::no, having done
// nothing, in every other case.
//
// In thread mode, when the entry ends before the next duty, run_exception's checks between the
// wrap and the handler find nothing (nothing falls due, nothing else is pending), and after the
// handler they find nothing unless the handler changed the interrupt state or brought the next
// duty forward, or time reached it: only then does the exception end the general way. When the
// return too ends before the next duty, nothing is due, nothing is to be taken and the stop
// (never before the next duty) is not reached: Lean::clean tells the caller so.
[[gnu::always_inline]] inline Board::Lean Board::systick_lean() {
    const Tick now = fast_.now;
    if (fast_.irq_check | primask_ | due_stale_ || !core_.systick_alone(now, running_prio_))
        return Lean::no;
    const Tick event = events_.next_time();
    if (event <= now)
        return Lean::no;
    core_.systick_wrap_alone(now);
    // As refresh_due would (due_stale_ is false already).
    Tick due = std::min(event, core_.systick_next());
    if (stop_ < due)
        due = stop_;
    fast_.next_due = due;
    const Tick entered = now + ticks_.entry;
    if (depth_ == 0 && entered < due) {
        // run_handler from thread mode: with no exception active (depth_ 0), the core's
        // activation is the first of its stack and the execution priority is thread mode's.
        constexpr int interrupted = kThreadPriority;
        // open_span, and from what it finds, run_handler's starvation check: when the main
        // context made progress up to now, only the entry lies between it and the check.
        Tick since_progress = ticks_.entry;
        if (now != other_until_)
            last_main_progress_ = now;
        else
            since_progress = entered - last_main_progress_;
        span_start_ = now;
        span_open_ = true;
        fast_.now = entered;
        core_.activate_systick_from_thread();
        running_prio_ = core_.group_priority(kSysTickException);
        depth_ = 1;
        ++exceptions_;
        if (since_progress > from_ms(1) && !starved_logged_)
            starved(kSysTickException);
        fast_.now += ticks_.body;
        if (void (*fn)() = vectors_[kSysTickException])
            fn();
        else
            no_handler(kSysTickException);
        --depth_;
        core_.deactivate_systick_to_thread();
        running_prio_ = interrupted;
        if (!fast_.irq_check && !due_stale_ && fast_.now < fast_.next_due) {
            fast_.now += ticks_.ret;
            // The span's cycles without a division when the handler spent none of its own.
            if (fast_.now - span_start_ == ticks_.lean) {
                other_cycles_ += ticks_.lean_cycles;
                span_open_ = false;
                other_until_ = fast_.now;
            } else {
                close_span();
            }
            if (fast_.now < fast_.next_due)
                return Lean::clean;
            catch_up_due();
        } else {
            exception_tail(interrupted, true);
        }
    } else {
        run_exception(kSysTickException);
    }
    // As take_pending goes on after an exception: only a change of the pending state since
    // gives more work.
    if (fast_.irq_check && (on_fiber_ || fast_.now < stop_)) {
        clear_irq_check();
        take_pending();
    }
    return Lean::taken;
}

// Returns true when nothing more is to be looked at (Lean::clean).
[[gnu::always_inline]] inline bool Board::service_inline() {
    const Lean lean = systick_lean();
    if (lean == Lean::clean)
        return true;
    if (lean == Lean::no) {
        catch_up();
        take_interrupts();
    }
    if (on_fiber_ && fast_.now >= stop_)
        yield_to_runner();
    return false;
}

void Board::service() {
    service_inline();
}

void Board::take_pending() {
    // Nothing pending is the common case; next_exception answers it quickly.
    for (;;) {
        const unsigned exc = core_.next_exception(running_prio_);
        if (exc == 0)
            return;
        run_exception(exc);
        // run_exception returns when nothing more could pre-empt; only a change of the
        // pending state since (flagged by irq_changed) can give more work.
        if (!fast_.irq_check)
            return;
        if (!on_fiber_ && fast_.now >= stop_)
            return; // leave the rest pending for the next run
        clear_irq_check();
    }
}

void Board::starved(unsigned exc) {
    starved_logged_ = true;
    misuse("CPU", "main context starved by interrupts: no main-context cycle for over 1 ms "
                  "(exception " +
                      std::to_string(exc) + " keeps running)");
}

void Board::no_handler(unsigned exc) {
    misuse("NVIC", "exception " + std::to_string(exc) +
                       " taken with no handler; the default handler would hang the chip");
    if (exc >= kIrqBase) {
        const unsigned irq = exc - kIrqBase;
        core_.write(0x180 + 4 * (irq / 32), 1u << (irq % 32), 4);
    }
}

void Board::system_reset() {
    // The peripherals first (their interrupt lines fall), then the system control space, and
    // the clock tree last, which tells every model of the clock it leaves them on.
    for (const layout::Block &b : layout::kBlocks)
        if (b.base != layout::kRcc.base && b.base != layout::kFlashIf.base)
            device(b).reset();
    flash_.reset();
    core_.reset();
    rcc_.reset();
    primask_ = false;
    irq_changed();
    refresh_due();
}

void Board::restart(const Firmware &fw) {
    if (on_fiber_)
        throw std::logic_error("board " + opt_.name + ": restart from within its own run");
    // An exception under way ends here, its cycles counted as the others'.
    if (span_open_) {
        other_cycles_ += span_cycles();
        span_open_ = false;
    }
    other_until_ = fast_.now;
    main_.reset();
    depth_ = 0;
    running_prio_ = kThreadPriority;
    held_ = false;
    main_returned_ = false;
    system_reset();
    load(fw);
}

void Board::clock_changed() {
    // The cycles so far at the old clock; from here on they count at the new one.
    cycles_base_ = cpu_cycles();
    cycles_base_time_ = fast_.now;
    if (span_open_) {
        other_cycles_ += span_cycles();
        span_start_ = fast_.now;
    }
    set_cycle_ticks(ticks_per_cycle(rcc_.hclk_hz()));
    core_.clock_changed();
    for (const layout::Block &b : layout::kBlocks)
        device(b).clock_changed();
    refresh_due();
}

// --- the seam ---------------------------------------------------------------------------------

[[gnu::noinline, gnu::cold]] void Board::unmapped(const char *access, uint32_t addr) {
    misuse("BUS", std::string(access) + " unmapped address " + hex32(addr));
}

inline uint32_t Board::read_access(uint32_t addr, unsigned size) {
    fast_.now += access_ticks(addr);
    // The firmware's most frequent access, without a call: a poll of a GPIO input register
    // while nothing is due. A GPIO read raises no interrupt, so nothing needs taking after it.
    // The port is clocked: the seam may answer its polls itself from here on.
    uint32_t v;
    if (fast_.now < fast_.next_due && !fast_.irq_check && poll_gpio(addr, size, v)) {
        set_gpio_ready((addr - kGpioBase) >> 10);
        return v;
    }
    return read_checked(addr, size);
}

[[gnu::noinline]] uint32_t Board::read_checked(uint32_t addr, unsigned size) {
    if (fast_.now >= fast_.next_due || fast_.irq_check)
        service_inline();
    return read_now(addr, size);
}

// A read once spent and serviced: answered by the model, then the interrupts it raised.
[[gnu::noinline]] uint32_t Board::read_now(uint32_t addr, unsigned size) {
    uint32_t offset = 0;
    uint32_t v = 0;
    const uint32_t port = (addr - kGpioBase) >> 10;
    if (size == 4 && port < 3 && (addr & 0x3FFu) == kGpioIdr && fast_.gpio_ready[port]) {
        // The port was clocked at its last read and no clock gate changed since: what its
        // input register reads (see read_access).
        v = fast_.gpio_idr[port];
    } else if (poll_gpio(addr, size, v)) {
        // Answered without decoding; the port is clocked (see read_access).
        set_gpio_ready(port);
    } else if (Device *d = decode(addr, offset)) {
        v = d->read(offset, size);
    } else {
        unmapped("read from", addr);
    }
    if (fast_.irq_check)
        take_interrupts();
    return v;
}

// A word read of port `port`'s input register that the seam could not answer itself: most often
// the one that reaches the next SysTick. The same as read_access, without decoding the address.
uint32_t Board::read_input_entry(void *ctx, uint32_t port) {
    return static_cast<Board *>(ctx)->read_input(port);
}
[[gnu::always_inline]] inline uint32_t Board::read_input(uint32_t port) {
    fast_.now += fast_.read_ticks;
    if ((fast_.now >= fast_.next_due || fast_.irq_check) && service_inline() && port < 3 &&
        fast_.gpio_ready[port])
        return fast_.gpio_idr[port]; // serviced, and nothing to take after the read
    if (port < 3 && fast_.gpio_ready[port]) {
        const uint32_t v = fast_.gpio_idr[port];
        if (fast_.irq_check)
            take_interrupts();
        return v;
    }
    return read_now(kGpioBase + (port << 10) + kGpioIdr, 4);
}

inline void Board::write_access(uint32_t addr, uint32_t value, unsigned size) {
    fast_.now += write_ticks(addr);
    if (fast_.now >= fast_.next_due || fast_.irq_check)
        service();
    uint32_t offset = 0;
    if (Device *d = decode(addr, offset))
        d->write(offset, value, size);
    else
        unmapped("write to", addr);
    if (fast_.irq_check)
        take_interrupts();
}

inline void Board::spin_pass() {
    spend(costs_.spin_pass);
    for (;;) {
        // Nothing can change before the next duty falls due: the loop would go on re-reading
        // its variable until then, so let that time pass at once.
        const bool idle = !fast_.irq_check && (primask_ || !core_.any_pending());
        if (fast_.next_due > fast_.now && fast_.next_due != kNever && idle) {
            const Tick gap = fast_.next_due - fast_.now;
            const Tick n = cycle_ticks_ == 1 ? gap : (gap + cycle_ticks_ - 1) / cycle_ticks_;
            fast_.now += n * cycle_ticks_;
        }
        // A held stop reached short of the duty the pass waits for (in its jump, or in the
        // cycles the pass spent): nothing is due and nothing is taken there, and once the board
        // runs again the pass goes on as the one pass it would have been without the stop.
        const bool cut = held_ && idle && on_fiber_ && fast_.now >= stop_ &&
                         fast_.now < std::min(events_.next_time(), core_.systick_next());
        service();
        if (!cut)
            return;
    }
}

bool Board::model_read(uint32_t addr, unsigned size, uint32_t &value) {
    uint32_t offset = 0;
    if (poll_gpio(addr, size, value))
        return true;
    if (Device *d = decode(addr, offset)) {
        value = d->read(offset, size);
        return true;
    }
    value = 0;
    return false;
}

bool Board::model_peek(uint32_t addr, unsigned size, uint32_t &value) {
    uint32_t offset = 0;
    Device *d = decode(addr, offset);
    value = 0;
    if (!d)
        return false;
    peeking_ = true;
    value = d->peek(offset, size);
    peeking_ = false;
    return true;
}

bool Board::model_write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t offset = 0;
    Device *d = decode(addr, offset);
    if (!d)
        return false;
    d->write(offset, value, size);
    return true;
}

uint32_t Board::bus_read(uint32_t addr, unsigned size) {
    return read_access(addr, size);
}

void Board::bus_write(uint32_t addr, uint32_t value, unsigned size) {
    write_access(addr, value, size);
}

void Board::spin() {
    spin_pass();
}

void Board::set_primask(bool masked) {
    charge(1);
    primask_ = masked;
    if (!masked)
        take_interrupts();
}

const platform_seam_ops &Board::seam_ops() {
    // Each entry does the whole access itself: the firmware's register accesses are the
    // board's hottest path.
    static const platform_seam_ops ops{
        [](void *ctx, uint32_t addr, uint32_t size) {
            return static_cast<Board *>(ctx)->read_access(addr, size);
        },
        [](void *ctx, uint32_t addr, uint32_t value, uint32_t size) {
            static_cast<Board *>(ctx)->write_access(addr, value, size);
        },
        [](void *ctx) { static_cast<Board *>(ctx)->spin_pass(); },
        [](void *ctx, uint32_t v) { static_cast<Board *>(ctx)->set_primask(v != 0); },
        [](void *ctx) -> uint32_t { return static_cast<Board *>(ctx)->primask() ? 1u : 0u; },
        [](void *ctx) -> platform_seam_fast * { return &static_cast<Board *>(ctx)->fast_; },
        &Board::read_input_entry,
    };
    return ops;
}

} // namespace vb
