// The virtual board: a clock in virtual time with its event queue, the bus with the STM32F103's
// peripheral models, and a core model that runs the firmware's main context on its own stack and
// calls the firmware's interrupt handlers as the Cortex-M3 would take them.
#pragma once
#include "vboard/core.h"
#include "vboard/gpio.h"
#include "vboard/log.h"
#include "vboard/rcc.h"
#include "vboard/time.h"
#include "vboard/timer.h"
#include "vboard/usart.h"
#include <array>
#include <functional>
#include <memory>
#include <string>

struct platform_seam_ops;

namespace vb {

class MainContext;

// How a firmware build plugs into a board: its seam, its reset entry and its vector table.
struct Firmware {
    void (*attach)(const platform_seam_ops *ops, void *ctx) = nullptr;
    void (*reset)() = nullptr; // what the reset entry runs: SystemInit, then main
    std::array<void (*)(), kIrqBase + kIrqCount> vectors{};
};

// Costs, in core cycles, of what the core model charges for.
struct CpuCosts {
    // One peripheral register access with the code around it (call, address arithmetic, test):
    // about eight Thumb-2 instructions at 1.3 to 1.5 cycles each from flash with wait states.
    uint32_t bus_access = 12;
    uint32_t spin_pass = 5;  // one pass of a busy-wait loop that re-reads a variable
    uint32_t exception_entry = 16;
    uint32_t exception_return = 13;
    uint32_t tail_chain = 11;
    uint32_t handler_body = 12; // fixed cost of a handler body beyond its bus accesses
};

class Board {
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
    Tick now() const { return now_; }
    // Runs the board until virtual time reaches `t` (no earlier than now).
    void run_until(Tick t);
    void run_for(Tick dt) { run_until(now_ + dt); }
    // Runs `fn` on a fresh main context until it returns or `limit` passes; returns the virtual
    // time it took. For tests of single operations; the previous main context must have returned.
    Tick exec(std::function<void()> fn, Tick limit = from_seconds(30));

    // --- parts ---
    Rcc &rcc() { return *rcc_; }
    FlashIf &flash() { return *flash_; }
    GpioPort &gpio(char port);
    Usart &usart3() { return *usart3_; }
    Timer &tim2() { return *tim2_; }
    Core &core() { return *core_; }
    Log &log() { return log_; }
    EventQueue &events() { return events_; }
    void misuse(const char *source, std::string message);

    // --- statistics ---
    uint64_t cpu_cycles() const { return cycles_; }
    uint64_t main_cycles() const { return main_cycles_; }
    uint64_t exceptions_taken() const { return exceptions_; }

    // --- the seam: what the firmware's register accesses call ---
    uint32_t bus_read(uint32_t addr, unsigned size);
    void bus_write(uint32_t addr, uint32_t value, unsigned size);
    void spin();
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    static const platform_seam_ops &seam_ops();

    // --- for the models ---
    void clock_changed(); // RCC changed the core or bus clocks
    void irq_changed() { irq_check_ = true; }
    void refresh_due();                               // a model changed when its next duty falls
    Tick cycle_ticks() const { return cycle_ticks_; } // ticks per core cycle
    bool has_handler(unsigned exception) const {
        return exception < vectors_.size() && vectors_[exception] != nullptr;
    }

  private:
    friend class MainContext;
    void charge(uint32_t cycles);  // the running context spends core cycles
    void advance(uint32_t cycles); // time passes without a check point
    void catch_up();               // SysTick wraps and events due by now
    void service();                // catch up, take interrupts, stop when due
    void take_interrupts();
    void run_exception(unsigned exc);
    void idle_to(Tick t);
    Device *decode(uint32_t addr, uint32_t &offset);

    Options opt_;
    Log log_;
    EventQueue events_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<FlashIf> flash_;
    std::unique_ptr<Afio> afio_;
    std::unique_ptr<GpioPort> gpioa_, gpiob_, gpioc_;
    std::unique_ptr<Usart> usart3_;
    std::unique_ptr<Timer> tim2_;
    std::unique_ptr<Core> core_;
    std::array<Device *, 144> apb_map_{}; // 1 KiB slots from 0x40000000
    std::array<void (*)(), kIrqBase + kIrqCount> vectors_{};
    std::unique_ptr<MainContext> main_;

    Tick now_ = 0;
    Tick stop_ = 0;
    Tick next_due_ = 0;
    Tick cycle_ticks_ = 9; // ticks per core cycle (8 MHz at reset)
    uint64_t cycles_ = 0, main_cycles_ = 0, exceptions_ = 0;
    int running_prio_ = 256; // execution priority of what runs now (256: thread mode)
    unsigned depth_ = 0;     // nested exceptions
    bool primask_ = false;
    bool irq_check_ = false;
    bool on_fiber_ = false; // executing on the main context's stack
    Tick last_main_progress_ = 0;
    bool starved_logged_ = false;
    bool main_returned_ = false;
};

} // namespace vb
