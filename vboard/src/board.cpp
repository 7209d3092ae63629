#include "vboard/board.h"

#include "main_context.h"
#include "mmio_port.h"

#include <cstdio>
#include <stdexcept>

namespace vb {

Board::Board() : Board(Options{}) {}

Board::Board(Options opt)
    : costs_(opt.costs), opt_(std::move(opt)),
      rcc_({*this, scheduler(), misuse_log(), irq_line(Rcc::kIrq), flash_}, opt_.rcc),
      flash_(misuse_log(), ClockInput(rcc_, &Rcc::sysclk_hz)), afio_(misuse_log(), rcc_.apb2enr()),
      gpioa_(layout::kGpioA, misuse_log(), rcc_.apb2enr()),
      gpiob_(layout::kGpioB, misuse_log(), rcc_.apb2enr()),
      gpioc_(layout::kGpioC, misuse_log(), rcc_.apb2enr()),
      usart3_(layout::kUsart3, layout::kSerialTx,
              {scheduler(), misuse_log(), irq_line(layout::kUsart3.irq),
               ClockInput(rcc_, &Rcc::pclk1_hz), rcc_.apb1enr(), gpio(layout::kSerialTx.port)}),
      tim2_(layout::kTim2, {scheduler(), misuse_log(), irq_line(layout::kTim2.irq),
                            ClockInput(rcc_, &Rcc::tim_apb1_hz), rcc_.apb1enr()}),
      scs_(clock_, misuse_log(), [this](unsigned exc) { return has_handler(exc); }) {
    bus_.map(layout::kTim2, tim2_);
    bus_.map(layout::kUsart3, usart3_);
    bus_.map(layout::kAfio, afio_);
    bus_.map(layout::kGpioA, gpioa_);
    bus_.map(layout::kGpioB, gpiob_);
    bus_.map(layout::kGpioC, gpioc_);
    bus_.map(layout::kRcc, rcc_);
    bus_.map(layout::kFlashIf, flash_);
    GpioPort *ports[] = {&gpioa_, &gpiob_, &gpioc_};
    static_assert(std::size(ports) == kGpioPorts);
    for (size_t k = 0; k < kGpioPorts; ++k) {
        bus_.map_gpio(k, *ports[k]);
        ports[k]->mirror_input(&clock_.gpio_idr[k]);
    }
    set_cycle_ticks(ticks_per_cycle(rcc_.hclk_hz()));
    refresh_due();
}

void Board::set_cycle_ticks(Tick ticks) {
    clock_.set_cycle_ticks(ticks);
    // Code runs some paths in fewer cycles from flash without wait states (below 24 MHz).
    const bool slow = flash_.latency() == 0;
    auto at = [&](uint32_t fast, uint32_t without_wait_states) {
        return Tick(slow ? without_wait_states : fast) * ticks;
    };
    clock_.read_ticks = at(costs_.gpio_read, costs_.gpio_read_8mhz);
    bus_ticks_ = Tick(costs_.bus_access) * ticks;
    rcc_ticks_ = Tick(costs_.rcc_access) * ticks;
    gpio_write_ticks_ = at(costs_.gpio_write, costs_.gpio_write_8mhz);
    gpio_config_ticks_ = at(costs_.gpio_config, costs_.gpio_config_8mhz);
    lcd_data_write_ticks_ = at(costs_.lcd_data_write, costs_.lcd_data_write_8mhz);
    delay_call_ticks_ = at(costs_.delay_call, costs_.delay_call_8mhz);
    lcd_to_read_ticks_ = at(costs_.lcd_to_read, costs_.lcd_to_read_8mhz);
    lcd_to_write_ticks_ = at(costs_.lcd_to_write, costs_.lcd_to_write_8mhz);
    lcd_select_ticks_ = at(costs_.lcd_select, costs_.lcd_select_8mhz);
    lcd_nibble_end_ticks_ = at(costs_.lcd_nibble_end, costs_.lcd_nibble_end_8mhz);
    delay_after_nibble_ticks_ = at(costs_.delay_after_nibble, costs_.delay_after_nibble_8mhz);
    delay_after_read_ticks_ = at(costs_.delay_after_read, costs_.delay_after_read_8mhz);
    // The delay loop's grid at 72 MHz; without wait states (pass 0) its passes are spin_pass's.
    delay_loop_.pass = slow ? 0 : std::max(costs_.spin_pass, 1u);
    delay_loop_.compare = costs_.delay_compare;
    delay_loop_.branch = costs_.delay_branch;
    delay_loop_.resume_compare = costs_.delay_resume_compare;
    delay_loop_.resume_branch = costs_.delay_resume_branch;
    const uint32_t entry = slow ? costs_.exception_entry_8mhz : costs_.exception_entry;
    const uint32_t body = slow ? costs_.handler_body_8mhz : costs_.handler_body;
    const uint32_t ret = slow ? costs_.exception_return_8mhz : costs_.exception_return;
    ticks_.entry = Tick(entry) * ticks;
    ticks_.body = Tick(body) * ticks;
    ticks_.ret = Tick(ret) * ticks;
    ticks_.tail = at(costs_.tail_chain, costs_.tail_chain_8mhz);
    ticks_.lean = ticks_.entry + ticks_.body + ticks_.ret;
    ticks_.lean_cycles = entry + body + ret;
    clock_.tick_lean = ticks_.lean;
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

// --- firmware ---------------------------------------------------------------------------------

void Board::load(const Firmware &fw) {
    if (fw.attach)
        fw.attach(&seam_ops(), this);
    vectors_ = fw.vectors;
    clock_.tick_handler = vectors_[kSysTickException];
    if (fw.reset)
        start(fw.reset);
}

void Board::set_handler(unsigned exception, void (*fn)()) {
    if (exception < vectors_.size())
        vectors_[exception] = fn;
    clock_.tick_handler = vectors_[kSysTickException];
}

void Board::start(std::function<void()> entry) {
    if (main_)
        throw std::logic_error("board " + opt_.name + ": main context already started");
    main_returned_ = false;
    main_ = std::make_unique<MainContext>([this, entry = std::move(entry)] {
        entry();
        settle();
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
        resume_until(clock_.now + clock_.cycle_ticks());
    main_.reset();
    main_returned_ = false;
    const Tick t0 = clock_.now;
    main_ = std::make_unique<MainContext>([this, fn = std::move(fn)] {
        fn();
        settle();
        main_returned_ = true;
        main_->yield();
        for (;;)
            spin();
    });
    resume_until(clock_.now + limit);
    return clock_.now - t0;
}

// --- running ----------------------------------------------------------------------------------

void Board::run_until(Tick t) {
    if (t <= clock_.now)
        return;
    held_ = false;
    if (main_) {
        resume_until(t);
    } else {
        clock_.set_stop(t);
        refresh_due();
        idle_to(t);
    }
}

void Board::run_until_held(Tick t) {
    if (t <= clock_.now || !main_) {
        run_until(t);
        return;
    }
    held_ = true;
    resume_until(t);
    held_ = false;
}

void Board::resume_until(Tick t) {
    clock_.set_stop(t);
    refresh_due();
    close_ticks();
    on_fiber_ = true;
    main_->resume();
    on_fiber_ = false;
}

void Board::yield_to_runner() {
    main_->yield();
    refresh_due();
}

void Board::idle_to(Tick t) {
    while (clock_.now < t) {
        catch_up();
        take_interrupts();
        refresh_due();
        Tick target = clock_.next_due < t ? clock_.next_due : t;
        if (target <= clock_.now)
            target = clock_.now + clock_.cycle_ticks();
        const Tick n = (target - clock_.now + clock_.cycle_ticks() - 1) / clock_.cycle_ticks();
        clock_.now += n * clock_.cycle_ticks();
        other_cycles_ += n;
        other_until_ = clock_.now;
    }
    catch_up();
    take_interrupts();
}

void Board::catch_up_due() {
    if (scs_.systick_wrap(clock_.now))
        clock_.irq_changed();
    if (clock_.events().next_time() <= clock_.now)
        clock_.events().run_due(clock_.now);
    refresh_due();
}

[[gnu::always_inline]] inline void Board::open_span() {
    // Time has passed since the last span or idle stretch only if the main context spent it: it
    // made progress up to here.
    if (clock_.now != other_until_)
        last_main_progress_ = clock_.now;
    span_start_ = clock_.now;
    span_open_ = true;
}

[[gnu::always_inline]] inline void Board::close_span() {
    other_cycles_ += span_cycles();
    span_open_ = false;
    other_until_ = clock_.now;
}

// Exception `exc`, entered over an execution priority of `interrupted`: its handler, from the
// activation to the deactivation.
[[gnu::always_inline]] inline void Board::run_handler(unsigned exc, int interrupted) {
    running_prio_ = scs_.enter(exc);
    ++depth_;
    ++exceptions_;
    if (depth_ == 1 && !starved_logged_ && clock_.now - last_main_progress_ > from_ms(1))
        starved(exc);
    clock_.now += ticks_.body;
    close_ticks();
    if (void (*fn)() = vectors_[exc])
        fn();
    else
        no_handler(exc);
    --depth_;
    scs_.deactivate(exc);
    running_prio_ = interrupted;
}

// What follows a handler's return: the exceptions it tail-chains into, then the return to
// `interrupted`.
[[gnu::always_inline]] inline void Board::exception_tail(int interrupted, bool outermost) {
    for (;;) {
        catch_up();
        if (on_fiber_ && clock_.now >= clock_.stop())
            yield_to_runner();
        const unsigned next = scs_.take(interrupted, primask_);
        if (next == 0 || (!on_fiber_ && clock_.now >= clock_.stop())) {
            clock_.now += ticks_.ret;
            break;
        }
        clock_.now += ticks_.tail;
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
    clock_.now += ticks_.entry;
    // Late arrival: an exception of higher priority that became pending while the registers
    // were being stacked is taken instead; the first one stays pending and follows by
    // tail-chaining.
    catch_up();
    exc = scs_.late_arrival(exc, primask_);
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
    const Tick now = clock_.now;
    if (clock_.irq_check | primask_ | clock_.stale() || !scs_.systick_alone(now, running_prio_))
        return Lean::no;
    const Tick event = clock_.events().next_time();
    if (event <= now)
        return Lean::no;
    scs_.systick_wrap_alone(now);
    refresh_due();
    const Tick due = clock_.next_due;
    const Tick entered = now + ticks_.entry;
    if (depth_ == 0 && entered < due) {
        // run_handler from thread mode: with no exception active (depth_ 0), the core's
        // activation is the first of its stack and the execution priority is thread mode's.
        // open_span, and from what it finds, run_handler's starvation check: when the main
        // context made progress up to now, only the entry lies between it and the check.
        Tick since_progress = ticks_.entry;
        if (now != other_until_)
            last_main_progress_ = now;
        else
            since_progress = entered - last_main_progress_;
        span_start_ = now;
        span_open_ = true;
        clock_.now = entered;
        scs_.activate_systick_from_thread();
        running_prio_ = scs_.group_priority(kSysTickException);
        depth_ = 1;
        ++exceptions_;
        if (since_progress > from_ms(1) && !starved_logged_)
            starved(kSysTickException);
        clock_.now += ticks_.body;
        close_ticks();
        if (void (*fn)() = vectors_[kSysTickException])
            fn();
        else
            no_handler(kSysTickException);
        return systick_lean_end();
    }
    run_exception(kSysTickException);
    after_exception();
    return Lean::taken;
}

// systick_lean once the handler taken from thread mode has returned: the return, or the
// exceptions it tail-chains into.
[[gnu::always_inline]] inline Board::Lean Board::systick_lean_end() {
    constexpr int interrupted = kThreadPriority;
    --depth_;
    scs_.deactivate_systick_to_thread();
    running_prio_ = interrupted;
    if (!clock_.irq_check && !clock_.stale() && clock_.now < clock_.next_due) {
        clock_.now += ticks_.ret;
        // The span's cycles without a division when the handler spent none of its own.
        if (clock_.now - span_start_ == ticks_.lean) {
            other_cycles_ += ticks_.lean_cycles;
            span_open_ = false;
            other_until_ = clock_.now;
        } else {
            close_span();
        }
        if (clock_.now < clock_.next_due)
            return Lean::clean;
        catch_up_due();
    } else {
        exception_tail(interrupted, true);
    }
    after_exception();
    return Lean::taken;
}

// As take_pending goes on after an exception: only a change of the pending state since gives
// more work.
[[gnu::always_inline]] inline void Board::after_exception() {
    if (clock_.irq_check && (on_fiber_ || clock_.now < clock_.stop())) {
        clear_irq_check();
        take_pending();
    }
}

// The wraps the firmware's side of the seam took since the board last ran, each a SysTick
// exception from thread mode that systick_lean would have found clean: the main context made
// progress up to each (the read that took it spent its cycles), and each span is the lean one.
// A handler still running there (tick_limit 0) reached the board: its exception is the board's
// from here on, as systick_lean has it while the handler runs, and the return the seam charged
// with the entry is still to come.
[[gnu::noinline]] void Board::settle_ticks() {
    const uint64_t n = clock_.ticks_taken;
    clock_.ticks_taken = 0;
    scs_.systick_wraps_taken(n);
    exceptions_ += n;
    const Tick start = clock_.tick_start;
    last_main_progress_ = start;
    if (clock_.tick_limit != 0) {
        other_cycles_ += n * ticks_.lean_cycles;
        other_until_ = start + ticks_.lean;
        return;
    }
    other_cycles_ += (n - 1) * ticks_.lean_cycles;
    clock_.now -= ticks_.ret;
    span_start_ = start;
    span_open_ = true;
    scs_.activate_systick_from_thread();
    running_prio_ = scs_.group_priority(kSysTickException);
    depth_ = 1;
    refresh_due(); // the seam left its check point at the wrap taken
}

// The handler of a SysTick taken on the firmware's side returned after the board took its
// exception over: its end as systick_lean's, then the read that took it.
uint32_t Board::tick_return(uint32_t port) {
    settle();
    in_delay_loop_ = false;
    const bool clean = systick_lean_end() == Lean::clean;
    if (!clean && on_fiber_ && clock_.now >= clock_.stop())
        yield_to_runner();
    const uint32_t v = clean && port < 3 && clock_.gpio_ready[port] ? clock_.gpio_idr[port]
                                                                    : read_input_rest(port);
    publish_ticks();
    return v;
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
    if (on_fiber_ && clock_.now >= clock_.stop())
        yield_to_runner();
    return false;
}

void Board::service() {
    service_inline();
}

void Board::take_pending() {
    // Nothing pending is the common case; take answers it quickly.
    for (;;) {
        const unsigned exc = scs_.take(running_prio_, primask_);
        if (exc == 0)
            return;
        run_exception(exc);
        // run_exception returns when nothing more could pre-empt; only a change of the
        // pending state since (flagged by irq_changed) can give more work.
        if (!clock_.irq_check)
            return;
        if (!on_fiber_ && clock_.now >= clock_.stop())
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
        scs_.write(0x180 + 4 * (irq / 32), 1u << (irq % 32), 4);
    }
}

void Board::system_reset() {
    // The peripherals first (their interrupt lines fall), then the system control space, and
    // the clock tree last, which tells every model of the clock it leaves them on.
    for (const layout::Block &b : layout::kBlocks)
        if (b.base != layout::kRcc.base && b.base != layout::kFlashIf.base)
            device(b).reset();
    flash_.reset();
    scs_.reset();
    rcc_.reset();
    primask_ = false;
    lcd_turn_ = LcdTurn::Other;
    lcd_read_falls_ = 0;
    clock_.irq_changed();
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
    other_until_ = clock_.now;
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
    cycles_base_time_ = clock_.now;
    if (span_open_) {
        other_cycles_ += span_cycles();
        span_start_ = clock_.now;
    }
    set_cycle_ticks(ticks_per_cycle(rcc_.hclk_hz()));
    scs_.clock_changed();
    for (const layout::Block &b : layout::kBlocks)
        device(b).clock_changed();
    refresh_due();
}

// --- the seam ---------------------------------------------------------------------------------

[[gnu::noinline, gnu::cold]] void Board::unmapped(const char *access, uint32_t addr) {
    misuse("BUS", std::string(access) + " unmapped address " + hex32(addr));
}

// The code before an access that runs past a duty (a SysTick wrap, an event) is interrupted
// there, as the core would be, and goes on after it: a charge longer than a SysTick period so
// takes every wrap in it, where taking them at its end would merge two into one pending bit.
[[gnu::noinline]] void Board::spend_code_across(Tick ticks) {
    for (;;) {
        const Tick due = clock_.next_due;
        if (due <= clock_.now || clock_.now + ticks <= due)
            break;
        ticks -= due - clock_.now;
        clock_.now = due;
        service();
        if (clock_.next_due <= due)
            break; // nothing moved on (a stop that stays): the rest at once
    }
    clock_.now += ticks;
}

inline uint32_t Board::read_access(uint32_t addr, unsigned size) {
    spend_code(access_ticks(addr));
    // The firmware's most frequent access, without a call: a poll of a GPIO input register
    // while nothing is due. A GPIO read raises no interrupt, so nothing needs taking after it.
    // The port is clocked: the seam may answer its polls itself from here on.
    uint32_t v;
    if (clock_.now < clock_.next_due && !clock_.irq_check && bus_.poll(addr, size, v)) {
        set_gpio_ready((addr - kGpioBase) >> 10);
        return v;
    }
    return read_checked(addr, size);
}

[[gnu::noinline]] uint32_t Board::read_checked(uint32_t addr, unsigned size) {
    if (clock_.now >= clock_.next_due || clock_.irq_check)
        service_inline();
    return read_now(addr, size);
}

// A read once spent and serviced: answered by the model, then the interrupts it raised.
[[gnu::noinline]] uint32_t Board::read_now(uint32_t addr, unsigned size) {
    uint32_t offset = 0;
    uint32_t v = 0;
    const uint32_t port = (addr - kGpioBase) >> 10;
    if (size == 4 && port < 3 && (addr & 0x3FFu) == kGpioIdr && clock_.gpio_ready[port]) {
        // The port was clocked at its last read and no clock gate changed since: what its
        // input register reads (see read_access).
        v = clock_.gpio_idr[port];
    } else if (bus_.poll(addr, size, v)) {
        // Answered without decoding; the port is clocked (see read_access).
        set_gpio_ready(port);
    } else if (Device *d = bus_.decode(addr, offset)) {
        v = d->read(offset, size);
    } else {
        unmapped("read from", addr);
    }
    if (clock_.irq_check)
        take_interrupts();
    return v;
}

// A word read of port `port`'s input register that the seam could not answer itself: most often
// the one that reaches the next SysTick. The same as read_access, without decoding the address.
uint32_t Board::read_input_entry(void *ctx, uint32_t port) {
    Board &b = *static_cast<Board *>(ctx);
    b.settle();
    b.in_delay_loop_ = false;
    const uint32_t v = b.read_input(port);
    b.publish_ticks();
    return v;
}
[[gnu::always_inline]] inline uint32_t Board::read_input(uint32_t port) {
    clock_.now += clock_.read_ticks;
    if ((clock_.now >= clock_.next_due || clock_.irq_check) && service_inline() && port < 3 &&
        clock_.gpio_ready[port])
        return clock_.gpio_idr[port]; // serviced, and nothing to take after the read
    return read_input_rest(port);
}
inline uint32_t Board::read_input_rest(uint32_t port) {
    if (port < 3 && clock_.gpio_ready[port]) {
        const uint32_t v = clock_.gpio_idr[port];
        if (clock_.irq_check)
            take_interrupts();
        return v;
    }
    return read_now(kGpioBase + (port << 10) + kGpioIdr, 4);
}

// A write to the display's control port, at `offset` in it: its cost by the turn it ends, and
// where the driver then stands (lcd_turn_). A set of R/W starts a read; each read has two enable
// falls, the first between its nibbles and the second its end.
Tick Board::lcd_control_ticks(uint32_t offset, uint32_t value) {
    uint32_t set = 0, reset = 0;
    if (offset == GPIO_BSRR_OFS) {
        set = value & 0xFFFFu;
        reset = value >> 16;
    } else if (offset == GPIO_BRR_OFS) {
        reset = value & 0xFFFFu;
    } else {
        return gpio_write_ticks_;
    }
    const uint32_t rw = layout::kLcdRw.mask(), rs = layout::kLcdRs.mask(),
                   en = layout::kLcdEn.mask();
    const bool reading = gpio(layout::kLcdRw.port).latch(layout::kLcdRw.pin);
    lcd_turn_ = LcdTurn::Other;
    if (set & rw)
        lcd_read_falls_ = 0;
    if ((reset & en) && reading) {
        lcd_turn_ = ++lcd_read_falls_ % 2 ? LcdTurn::NibbleRead : LcdTurn::ReadDone;
        return lcd_nibble_end_ticks_;
    }
    if ((set & rw) && !reading)
        return lcd_to_read_ticks_;
    if ((reset & rw) && reading)
        return lcd_to_write_ticks_;
    if ((set | reset) == rs)
        return lcd_select_ticks_;
    return gpio_write_ticks_;
}

inline void Board::write_access(uint32_t addr, uint32_t value, unsigned size) {
    spend_code(write_ticks(addr, value));
    if (clock_.now >= clock_.next_due || clock_.irq_check)
        service();
    uint32_t offset = 0;
    if (Device *d = bus_.decode(addr, offset))
        d->write(offset, value, size);
    else
        unmapped("write to", addr);
    if (clock_.irq_check)
        take_interrupts();
}

inline void Board::spin_pass() {
    if (__builtin_expect(clock_.next_due <= clock_.now, 0)) {
        // Due as the loop begins (the store before it ended just there, see delay_start): taken
        // at the loop's first instruction, before the pass.
        service();
        spend(costs_.spin_pass);
        return;
    }
    spend(costs_.spin_pass);
    for (;;) {
        // Nothing can change before the next duty falls due: the loop would go on re-reading
        // its variable until then, so let that time pass at once.
        const bool idle = !clock_.irq_check && (primask_ || !scs_.any_pending());
        if (clock_.next_due > clock_.now && clock_.next_due != kNever && idle) {
            const Tick gap = clock_.next_due - clock_.now;
            const Tick n = clock_.cycle_ticks() == 1
                               ? gap
                               : (gap + clock_.cycle_ticks() - 1) / clock_.cycle_ticks();
            clock_.now += n * clock_.cycle_ticks();
        }
        // A held stop reached short of the duty the pass waits for (in its jump, or in the
        // cycles the pass spent): nothing is due and nothing is taken there, and once the board
        // runs again the pass goes on as the one pass it would have been without the stop.
        const bool cut = held_ && idle && on_fiber_ && clock_.now >= clock_.stop() &&
                         clock_.now < std::min(clock_.events().next_time(), scs_.systick_next());
        service();
        if (!cut)
            return;
    }
}

// A pass of the delay loop, from the start of its load of the count, whose last read the
// firmware has just found not 0. The loop's passes follow each other on a grid from its first
// load (where the delay's hint left the time, at the store before it): an interrupt is taken at
// the first instruction boundary at or after its due time, as the core takes it. Taken at the
// load, the load reads what the handler left; taken at the compare or the branch, the pass that
// read the old count runs to its end after the return (delay_resume_*). Either way the pass
// returns at the start of a load, so that the firmware's next read of the count stands there.
void Board::delay_pass() {
    const auto &l = delay_loop_;
    const Tick ct = clock_.cycle_ticks();
    const Tick from = clock_.now;
    uint32_t at = 0; // the boundary the loop stands at, in cycles from its pass's start
    for (;;) {
        const bool idle = !clock_.irq_check && (primask_ || !scs_.any_pending());
        // Cycles to the next duty (none due: to the next pass's start).
        uint64_t gap = l.pass - at;
        if (!idle || clock_.next_due <= clock_.now)
            gap = 0;
        else if (clock_.next_due != kNever)
            gap = (clock_.next_due - clock_.now + ct - 1) / ct;
        // The first boundary at or after it.
        const uint64_t x = at + gap, start = x / l.pass * l.pass, in = x - start;
        uint32_t b = l.pass;
        if (in == 0)
            b = 0;
        else if (in <= l.compare && l.compare < l.pass)
            b = l.compare;
        else if (in <= l.branch && l.branch < l.pass)
            b = l.branch;
        clock_.now += (start + b - at) * ct;
        at = b == l.pass ? 0 : b;
        const uint64_t taken = exceptions_;
        const bool cut = held_ && idle && on_fiber_ && clock_.now >= clock_.stop() &&
                         clock_.now < std::min(clock_.events().next_time(), scs_.systick_next());
        service();
        in_delay_loop_ = true; // the handlers' accesses leave the main context in the loop
        if (cut)
            continue; // see spin_pass: the pass goes on from this boundary
        if (at != 0)
            spend(exceptions_ == taken ? l.pass - at
                  : at == l.compare    ? l.resume_compare
                                       : l.resume_branch);
        else if (clock_.now == from && exceptions_ == taken)
            spend(l.pass); // nothing came of a duty at the load: the pass runs
        return;
    }
}

// The seam's entries: each settles the SysTicks the firmware's side took, and leaves the
// window for the next ones published.
uint32_t Board::bus_read(uint32_t addr, unsigned size) {
    settle();
    in_delay_loop_ = false;
    const uint32_t v = read_access(addr, size);
    publish_ticks();
    return v;
}

void Board::bus_write(uint32_t addr, uint32_t value, unsigned size) {
    settle();
    in_delay_loop_ = false;
    write_access(addr, value, size);
    publish_ticks();
}

void Board::spin() {
    settle();
    if (in_delay_loop_ && delay_loop_.pass != 0)
        delay_pass();
    else
        spin_pass();
    publish_ticks();
}

void Board::delay_start() {
    settle();
    spend_code(lcd_turn_ == LcdTurn::NibbleRead ? delay_after_nibble_ticks_
               : lcd_turn_ == LcdTurn::ReadDone ? delay_after_read_ticks_
                                                : delay_call_ticks_);
    lcd_turn_ = LcdTurn::Other;
    // The figures run to the delay loop's first instruction, past the store: a duty that falls
    // due just there comes after the store (the loop's first pass takes it).
    if (clock_.now > clock_.next_due || clock_.irq_check)
        service();
    in_delay_loop_ = true;
    publish_ticks();
}

void Board::set_primask(bool masked) {
    settle();
    in_delay_loop_ = false;
    charge(1);
    primask_ = masked;
    if (!masked)
        take_interrupts();
    publish_ticks();
}

const platform_seam_ops &Board::seam_ops() {
    // Each entry does the whole access itself: the firmware's register accesses are the
    // board's hottest path.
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
        [](void *ctx) -> platform_seam_clock * { return &static_cast<Board *>(ctx)->clock_; },
        &Board::read_input_entry,
        [](void *ctx, uint32_t port) { return static_cast<Board *>(ctx)->tick_return(port); },
        [](void *ctx) { static_cast<Board *>(ctx)->delay_start(); },
    };
    return ops;
}

} // namespace vb
