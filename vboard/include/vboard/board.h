// The virtual board: a clock in virtual time with its event queue, the bus with the STM32F103's
// peripheral models, and a core model that runs the firmware's main context on its own stack and
// calls the firmware's interrupt handlers as the Cortex-M3 would take them.
#pragma once
#include "vboard/bus.h"
#include "vboard/clock.h"
#include "vboard/scs.h"
#include "vboard/gpio.h"
#include "vboard/layout.h"
#include "vboard/log.h"
#include "vboard/rcc.h"
#include "vboard/time.h"
#include "vboard/timer.h"
#include "vboard/usart.h"
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "mmio_port.h"

namespace vb {

class MainContext;

// How a firmware build plugs into a board: its seam, its reset entry and its vector table.
struct Firmware {
    void (*attach)(const platform_seam_ops *ops, void *ctx) = nullptr;
    void (*reset)() = nullptr; // what the reset entry runs: SystemInit, then main
    std::array<void (*)(), kIrqBase + kIrqCount> vectors{};
};

// Costs, in core cycles, of what the core model charges for: each the cycles of the code since
// the charge before it, charged where the host build reaches the board (a register access, a
// hint). Those marked "measured" are the chip face's on the chip image's own code paths
// (tests/chip/chip_calibration_test.cpp derives them, prints them beside these and fails while
// they differ). Where the code runs a path in fewer cycles from flash without wait states (below
// 24 MHz: the internal oscillator), a figure has its `_8mhz` twin, measured on a chip node
// without its crystal.
struct CpuCosts {
    // One peripheral register access with the code around it (call, address arithmetic, test).
    // An estimate, for the accesses that none of the figures below covers.
    uint32_t bus_access = 12;
    // Measured: an access to the RCC's registers, a pass of the crystal poll (one read and its
    // test).
    uint32_t rcc_access = 7;
    // Measured: a read of a GPIO port's input register with the code around it: the display's
    // nibble read after a delay (from the delay's last SysTick return to the enable reset after
    // the four reads, less gpio_write for the reset), per read.
    uint32_t gpio_read = 8;
    uint32_t gpio_read_8mhz = 7;
    // Measured: a write to a GPIO port with the code around it: the display's enable set after
    // a delay, from the delay's last SysTick return (the delay loop's exit and return, the
    // caller's set-up and the write); at 72 MHz from the loop's load after that return (less
    // delay_resume_compare or delay_resume_branch where the interrupt landed past the load).
    uint32_t gpio_write = 9;
    uint32_t gpio_write_8mhz = 9;
    // Measured: a reset of a line of the display's data port, which the display driver makes
    // four in a row between a write's two enable pulses, each followed by a conditional set
    // that takes the same cycles whether it stores or not (a set on that port costs nothing
    // of its own): the chip's cycles from the first pulse's fall to the second's rise, less
    // gpio_write for the rise, per reset.
    uint32_t lcd_data_write = 15;
    uint32_t lcd_data_write_8mhz = 11;
    // Measured, with the display plugged in: the display driver's turns between operations,
    // charged at the control-line write that ends them (Board::lcd_control_ticks). A write's
    // last enable fall to the R/W set of the read after it (its four closing sets on the data
    // port, the returns and the caller's code: the sets cost nothing of their own).
    uint32_t lcd_to_read = 62;
    uint32_t lcd_to_read_8mhz = 46;
    // A read's last enable fall to the R/W reset of the write after it.
    uint32_t lcd_to_write = 25;
    uint32_t lcd_to_write_8mhz = 19;
    // R/W reset to RS set in a data write: the register select, made right after R/W.
    uint32_t lcd_select = 4;
    uint32_t lcd_select_8mhz = 4;
    // A delay's last SysTick return to the enable reset after a nibble's four reads, less those
    // reads (4 gpio_read): what the reads' rounding leaves, so that the reset, and the delay
    // stored after it, land where the chip's do.
    uint32_t lcd_nibble_end = 10;
    uint32_t lcd_nibble_end_8mhz = 10;
    // A read's enable fall to the delay loop's first pass (as delay_call, charged at the
    // delay's hint in its place): between a read's nibbles, and at a read's end (the busy-flag
    // poll's exit to its delay, with the read's return and the poll's test).
    uint32_t delay_after_nibble = 26;
    uint32_t delay_after_nibble_8mhz = 30;
    uint32_t delay_after_read = 40;
    uint32_t delay_after_read_8mhz = 40;
    // Measured: a read or a write of a GPIO port's configuration register (CRL, CRH), which
    // only the pin set-up makes, reading the register, working out the pins' fields and writing
    // it back: the loop over the pins, which a host build runs in no time, is half in each.
    // Taken from the display's busy-flag poll, whose every pass sets the data lines to inputs:
    // the chip's main-context cycles between two passes less the host face's other costs
    // there. A charge longer than a SysTick period takes each wrap in it (Board::spend_code).
    uint32_t gpio_config = 101;
    uint32_t gpio_config_8mhz = 78;
    // Measured: a pass of the delay loop, which re-reads its counter (a load, a compare and a
    // branch back), at 72 MHz; the other busy-wait loops take it too.
    uint32_t spin_pass = 6;
    // The delay loop's instruction boundaries at 72 MHz (Board::delay_pass), in cycles from its
    // pass's start: the compare's, once the load has read the count, and the branch's. An
    // interrupt is taken at the first boundary at or after its due time. Without the crystal
    // the loop runs as the other busy-wait loops do, its exit in gpio_write_8mhz.
    uint32_t delay_compare = 2;
    uint32_t delay_branch = 3;
    // Measured: an exception's return at the compare or the branch to the next pass's load: the
    // rest of the pass that read the old count, with the pipeline refill of the return's fetch
    // in the middle of the loop. An interrupt taken at the load costs nothing more: the load
    // reads what the handler left.
    uint32_t delay_resume_compare = 5;
    uint32_t delay_resume_branch = 4;
    // Measured: the delay function's call and its set-up up to the store of its count (charged
    // at its hint, platform_delay_hint): the display's enable set, made just before the call,
    // to the delay loop's first pass. On the internal oscillator the set-up divides by the
    // longer SysTick period.
    uint32_t delay_call = 24;
    uint32_t delay_call_8mhz = 28;
    // The core's exception entry, return and tail-chain, at the wait states of the moment, as
    // the chip face takes them.
    uint32_t exception_entry = 14;
    uint32_t exception_return = 12;
    uint32_t tail_chain = 8;
    uint32_t exception_entry_8mhz = 12;
    uint32_t exception_return_8mhz = 10;
    uint32_t tail_chain_8mhz = 6;
    // Measured: the SysTick handler's body (it makes no bus access).
    uint32_t handler_body = 12;
    uint32_t handler_body_8mhz = 8;
};

class Board final : public ClockTree {
  public:
    struct Options {
        std::string name = "board";
        Rcc::Options rcc{};
        CpuCosts costs{};
    };
    Board();
    explicit Board(Options opt);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &name() const { return opt_.name; }

    // --- firmware ---
    void load(const Firmware &fw);
    void set_handler(unsigned exception, void (*fn)());
    // Starts the main context at `entry` (the reset entry). When `entry` returns, the core idles
    // for ever, taking interrupts, as the reset entry's final loop does.
    void start(std::function<void()> entry);
    bool started() const;
    bool main_returned() const { return main_returned_; }

    // --- running ---
    Tick now() const { return clock_.now; }
    // Runs the board until virtual time reaches `t` (no earlier than now).
    void run_until(Tick t);
    void run_for(Tick dt) { run_until(clock_.now + dt); }
    // Runs the board until virtual time reaches `t` as if it went on without stopping there: a
    // busy-wait pass that the stop cuts short goes on as one pass when the board runs again, so
    // where such stops fall changes nothing the firmware does. For a runner that must wait for
    // input part-way (a ring running ahead of a line).
    void run_until_held(Tick t);
    // Runs `fn` on a fresh main context until it returns or `limit` passes; returns the virtual
    // time it took. For tests of single operations; the previous main context must have returned.
    Tick exec(std::function<void()> fn, Tick limit = from_seconds(30));
    // A system reset of the chip's models at the present time (what a debugger's reset or the
    // core's SYSRESETREQ does): every peripheral, the clock tree, the flash interface and the
    // system control space back to their reset state, PRIMASK clear. The parts off the chip
    // (the display, the buttons, the lines) keep theirs. For the chip executor, which then
    // resets the core itself (Chip::system_reset).
    void system_reset();
    // A host firmware's restart at the present time: the main context dropped where it stands
    // (in an interrupt handler too), system_reset(), and `fw` loaded and started again at its
    // reset entry. The caller has put the firmware's globals back to their reset values. Not
    // from within the board's own run.
    void restart(const Firmware &fw);

    // --- parts ---
    Rcc &rcc() { return rcc_; }
    FlashIf &flash() { return flash_; }
    GpioPort &gpio(char port);
    Usart &usart3() { return usart3_; }
    Timer &tim2() { return tim2_; }
    Scs &scs() { return scs_; }
    // The model of a block of the description (layout::kBlocks).
    Device &device(const layout::Block &block) override { return bus_.device(block); }
    Bus &bus() { return bus_; }
    Log &log() { return log_; }
    EventQueue &events() { return clock_.events(); }
    void misuse(const char *source, std::string message) {
        misuse_log()(source, std::move(message));
    }
    // The narrow ports a model holds (ports.h).
    Scheduler scheduler() { return Scheduler(clock_.now, clock_.events()); }
    MisuseLog misuse_log() { return MisuseLog(log_, clock_.now, bus_.peeking()); }
    IrqLine irq_line(int irq) { return IrqLine(scs_, unsigned(irq)); }

    // --- statistics ---
    // Core cycles so far, worked out from virtual time: every step of the clock is a whole
    // number of cycles of the clock of the moment (see clock_changed).
    uint64_t cpu_cycles() const {
        return cycles_base_ + (clock_.now - cycles_base_time_) / clock_.cycle_ticks();
    }
    // Cycles of the main context: all but those of exceptions (from the outermost entry to its
    // return, one still under way included) and of idling without a main context.
    uint64_t main_cycles() const {
        return cpu_cycles() - other_cycles_ - (span_open_ ? span_cycles() : 0);
    }
    uint64_t exceptions_taken() const { return exceptions_; }

    // --- the seam: what the firmware's register accesses call ---
    uint32_t bus_read(uint32_t addr, unsigned size);
    void bus_write(uint32_t addr, uint32_t value, unsigned size);
    void spin();
    void delay_start(); // the delay function's hint
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    static const platform_seam_ops &seam_ops();

    // --- for the chip executor (vb::Chip) ---
    // The chip image counts its own cycles and takes its exceptions itself; it reaches the
    // models through the bus (bus()), without the host face's access costs and check points.
    const CpuCosts &costs() const { return costs_; }
    // Time passes for `cycles` of executed work, in thread mode (`thread`) or in a handler.
    void executed(uint64_t cycles, bool thread) {
        advance(static_cast<uint32_t>(cycles));
        if (thread)
            last_main_progress_ = clock_.now;
        else
            other_cycles_ += cycles; // not the main context's (see main_cycles)
    }
    // Runs the SysTick wraps and events due by now; returns the time of the next duty.
    Tick due_work() {
        catch_up();
        return clock_.next_due;
    }
    Tick next_due() const { return clock_.next_due; }
    // The end of the executor's present run, one of the duties next_due() includes.
    void set_stop(Tick t) {
        clock_.set_stop(t);
        refresh_due();
    }
    // Whether a model changed the interrupt state since the last take_irq_check (which clears it).
    bool irq_check() const { return clock_.irq_check; }
    // (For the chip executor, which has no seam: the seam's read masks stay as they are.)
    bool take_irq_check() {
        const bool c = clock_.irq_check;
        clock_.irq_check = false;
        return c;
    }
    void count_exception() { ++exceptions_; }
    // When set, decides has_handler() (the chip image's vector table) instead of the host vectors.
    void set_handler_check(std::function<bool(unsigned)> check) {
        handler_check_ = std::move(check);
    }

    // --- for the models ---
    void clock_changed() override; // RCC changed the core or bus clocks
    // RCC was written: a clock gate may have changed, so GPIO input reads go through the bus
    // until a read there finds the port clocked again.
    void gates_changed() override {
        clock_.gpio_ready[0] = clock_.gpio_ready[1] = clock_.gpio_ready[2] = false;
        clock_.read_mask[0] = clock_.read_mask[1] = clock_.read_mask[2] = 0;
    }
    // A model changed when its next duty falls: recomputes the time of the next check point
    // (Clock::refresh).
    void refresh_due() { clock_.refresh(scs_.systick_next()); }
    Tick cycle_ticks() const { return clock_.cycle_ticks(); } // ticks per core cycle
    bool has_handler(unsigned exception) const {
        if (handler_check_)
            return handler_check_(exception);
        return exception < vectors_.size() && vectors_[exception] != nullptr;
    }

  private:
    friend class MainContext;
    // The running context spends core cycles; a check point for due work and interrupts.
    void charge(uint32_t cycles) {
        spend(cycles);
        if (clock_.now >= clock_.next_due || clock_.irq_check)
            service();
    }
    // The running context spends core cycles, without the check point. The cycle counts follow
    // from virtual time and the exceptions' spans (cpu_cycles, main_cycles).
    void spend(uint32_t cycles) { advance(cycles); }
    // Time passes without a check point.
    void advance(uint32_t cycles) { clock_.now += Tick(cycles) * clock_.cycle_ticks(); }
    // The code before an access spends `ticks`; the caller's check point follows. Duties that
    // fall inside it are done where they fall (spend_code_across).
    void spend_code(Tick ticks) {
        if (__builtin_expect(clock_.now + ticks <= clock_.next_due, 1))
            clock_.now += ticks;
        else
            spend_code_across(ticks);
    }
    void spend_code_across(Tick ticks);
    // SysTick wraps and events due by now. While the cached next duty is exact and still ahead,
    // nothing is due and recomputing it would give the same time (see refresh_due).
    void catch_up() {
        if (clock_.now >= clock_.next_due || clock_.stale())
            catch_up_due();
    }
    void catch_up_due();
    void service();        // catch up, take interrupts, stop when due
    bool service_inline(); // the same, inlined into the read path
    enum class Lean { no, taken, clean };
    Lean systick_lean();
    void take_interrupts() {
        clear_irq_check();
        if (!primask_)
            take_pending();
    }
    void take_pending();
    Lean systick_lean_end(); // systick_lean after the handler
    void after_exception();  // ... and the exceptions pended since
    // The SysTick taken on the firmware's side of the seam (platform_seam_clock): the board
    // accounts the wraps taken there when it is next entered (settle), and publishes on leaving
    // until when it may go on (publish_ticks). The firmware's code that the board itself runs
    // (a handler, a resumed main context) finds the window closed (close_ticks).
    void settle() {
        if (clock_.ticks_taken != 0)
            settle_ticks();
    }
    void settle_ticks();
    void publish_ticks() {
        Tick limit = 0;
        if (depth_ == 0 && !primask_ && !clock_.irq_check && !clock_.stale() &&
            clock_.tick_handler && scs_.systick_armed_alone()) {
            // next_due is the next wrap (or the window's end, before it). The seam takes a wrap
            // when the next duty after it is the next wrap (no later than the window's end) and
            // the whole exception fits into the period.
            Tick until = clock_.events().next_time();
            if (clock_.stop() < until)
                until = clock_.stop();
            const Tick period = scs_.systick_period();
            const Tick wrap = scs_.systick_next();
            if (period > ticks_.lean && until >= period && wrap <= until - period) {
                limit = wrap + period - ticks_.lean;
                clock_.tick_last = until - period;
                clock_.tick_period = period;
                clock_.tick_gap = period - ticks_.lean;
            }
        }
        clock_.tick_limit = limit;
    }
    void close_ticks() { clock_.tick_limit = 0; }
    uint32_t tick_return(uint32_t port); // the seam's tick_return entry
    void run_exception(unsigned exc);
    void run_handler(unsigned exc, int interrupted);
    void exception_tail(int interrupted, bool outermost);
    void open_span();  // the outermost exception enters
    void close_span(); // ... and returns
    void unmapped(const char *access, uint32_t addr);
    void idle_to(Tick t);
    void resume_until(Tick t); // runs the main context until virtual time reaches t
    void yield_to_runner();    // from the main context: back to whoever resumed it
    uint32_t read_access(uint32_t addr, unsigned size);
    uint32_t read_checked(uint32_t addr, unsigned size); // the rest of a read, once spent
    uint32_t read_now(uint32_t addr, unsigned size);     // ... once serviced
    uint32_t read_input(uint32_t port); // a GPIO input read, the seam's read_input entry:
    static uint32_t read_input_entry(void *ctx, uint32_t port);
    uint32_t read_input_rest(uint32_t port); // ... once serviced
    void write_access(uint32_t addr, uint32_t value, unsigned size);
    void spin_pass();
    void delay_pass(); // spin_pass in the delay loop, on the grid of its boundaries
    // The cost of an access at `addr` in ticks: the RCC's own, a GPIO port's configuration
    // registers' own (CRL and CRH, at offsets 0 and 4), or that of the other registers.
    static bool gpio_config_reg(uint32_t addr) {
        const uint32_t offset = addr - kGpioBase;
        return offset < kGpioPorts << 10 && (offset & 0x3FFu) < 8;
    }
    Tick access_ticks(uint32_t addr) const {
        if (addr - kRccBase < 0x400u)
            return rcc_ticks_;
        const uint32_t offset = addr - kGpioBase;
        if (offset < kGpioPorts << 10 && (offset & 0x3FFu) == kGpioIdr)
            return clock_.read_ticks;
        return gpio_config_reg(addr) ? gpio_config_ticks_ : bus_ticks_;
    }
    // ... of a write: a GPIO port's own, or as any access.
    // On the display's data port a set (BSRR) costs nothing of its own: the driver's sets are
    // conditional instructions that take the same cycles whether they store or not, which the
    // resets before them carry (CpuCosts::lcd_data_write). On the display's control port a
    // write that ends one of the driver's turns has that turn's cost (lcd_control_ticks).
    Tick write_ticks(uint32_t addr, uint32_t value) {
        if (addr - kGpioBase < kGpioPorts << 10 && !gpio_config_reg(addr)) {
            if (addr - kLcdControlPortBase < 0x400u)
                return lcd_control_ticks(addr - kLcdControlPortBase, value);
            if (addr - kLcdDataPortBase >= 0x400u)
                return gpio_write_ticks_;
            return addr - kLcdDataPortBase == GPIO_BSRR_OFS ? 0 : lcd_data_write_ticks_;
        }
        return access_ticks(addr);
    }
    Tick lcd_control_ticks(uint32_t offset, uint32_t value);
    // Where the display driver stands after its last control-line write: a read's enable
    // falls counted since its R/W set (odd: between its nibbles, even: the read is over).
    enum class LcdTurn : uint8_t { Other, NibbleRead, ReadDone };
    LcdTurn lcd_turn_ = LcdTurn::Other;
    uint8_t lcd_read_falls_ = 0;
    // The seam may answer a read of port k's input register itself, until the next duty, while
    // the port is ready and no interrupt check waits (read_mask[k] all ones). A change that
    // closes that way clears the mask at once (irq_changed, gates_changed); one that opens it
    // sets it here.
    void clear_irq_check() {
        clock_.irq_check = false;
        for (size_t k = 0; k < kGpioPorts; ++k)
            clock_.read_mask[k] = clock_.gpio_ready[k] ? ~Tick(0) : 0;
    }
    void set_gpio_ready(uint32_t port) {
        clock_.gpio_ready[port] = true;
        clock_.read_mask[port] = clock_.irq_check ? 0 : ~Tick(0);
    }
    void starved(unsigned exc);
    void no_handler(unsigned exc);

    static constexpr uint32_t kGpioBase = Bus::kGpioBase;
    static constexpr uint32_t kRccBase = layout::kRcc.base;
    static constexpr uint32_t kLcdDataPortBase =
        layout::kGpioPorts[layout::kLcdData[0].port_index()].base;
    static constexpr uint32_t kLcdControlPortBase =
        layout::kGpioPorts[layout::kLcdRw.port_index()].base;
    static constexpr uint32_t kGpioIdr = Bus::kGpioIdr;
    static constexpr size_t kGpioPorts = Bus::kGpioPorts;

    // What every register access touches, together.
    // Virtual time, the next duty (earliest of the next event, the next SysTick wrap and
    // clock_.stop()), the interrupt flag and what a GPIO input read needs, shared with the
    // firmware's seam.
    Clock clock_;
    Tick bus_ticks_ = 0;         // a register access at the present clock (CpuCosts::bus_access)
    Tick rcc_ticks_ = 0;         // an access to the RCC at the present clock (CpuCosts::rcc_access)
    Tick gpio_write_ticks_ = 0;  // a write to a GPIO port (CpuCosts::gpio_write)
    Tick gpio_config_ticks_ = 0; // ... to its CRL or CRH (CpuCosts::gpio_config)
    Tick delay_call_ticks_ = 0;  // the delay function's call (CpuCosts::delay_call)
    Tick lcd_data_write_ticks_ = 0; // a write to the display's data lines' port
    Tick lcd_to_read_ticks_ = 0;    // R/W set after a write (CpuCosts::lcd_to_read)
    Tick lcd_to_write_ticks_ = 0;   // R/W reset after a read (CpuCosts::lcd_to_write)
    Tick lcd_select_ticks_ = 0;     // RS written (CpuCosts::lcd_select)
    Tick delay_after_nibble_ticks_ = 0;
    Tick lcd_nibble_end_ticks_ = 0; // (CpuCosts::lcd_nibble_end)
    Tick delay_after_read_ticks_ = 0;
    // The delay loop at the present clock, in cycles (CpuCosts::spin_pass, delay_compare, ...),
    // and whether the main context is in it: from the delay's hint to its next seam entry.
    struct {
        uint32_t pass = 0, compare = 0, branch = 0, resume_compare = 0, resume_branch = 0;
    } delay_loop_;
    bool in_delay_loop_ = false;
    // The costs of the exception path in ticks at the present clock, and the three of a handler
    // that spends nothing of its own (entry, body, return) together.
    struct {
        Tick entry = 0, body = 0, ret = 0, tail = 0, lean = 0;
        uint64_t lean_cycles = 0; // ... and in cycles
    } ticks_;
    void set_cycle_ticks(Tick ticks); // with read_ticks and ticks_
    uint64_t exceptions_ = 0;
    // Cycle accounting: cpu_cycles() counts from cycles_base_ at cycles_base_time_ (the last
    // clock change); other_cycles_ are the cycles of closed exception spans and of idling.
    uint64_t cycles_base_ = 0;
    Tick cycles_base_time_ = 0;
    uint64_t other_cycles_ = 0;
    Tick span_start_ = 0;         // when the outermost exception entered (or the clock changed
    bool span_open_ = false;      // in it), while it runs
    Tick other_until_ = 0;        // when the last span or idle stretch ended
    Tick last_main_progress_ = 0; // when the main context last spent a cycle
    uint64_t span_cycles() const { return (clock_.now - span_start_) / clock_.cycle_ticks(); }
    unsigned depth_ = 0; // nested exceptions
    static constexpr int kThreadPriority = 256;
    int running_prio_ = kThreadPriority; // execution priority of what runs now
    bool primask_ = false;
    bool on_fiber_ = false; // executing on the main context's stack
    bool held_ = false;     // the present stop is a held one (run_until_held)
    CpuCosts costs_;

    Options opt_;
    Log log_;
    Bus bus_{scs_}; // before the models: their misuse logs follow its peeking()
    // The models live in the board itself, in this order of construction: each may look at the
    // ones before it (the clock gates at the RCC's enable registers).
    Rcc rcc_;
    FlashIf flash_;
    Afio afio_;
    GpioPort gpioa_, gpiob_, gpioc_;
    Usart usart3_;
    Timer tim2_;
    Scs scs_;
    std::array<void (*)(), kIrqBase + kIrqCount> vectors_{};
    std::unique_ptr<MainContext> main_;

    std::function<bool(unsigned)> handler_check_;
    bool starved_logged_ = false;
    bool main_returned_ = false;
};

} // namespace vb
