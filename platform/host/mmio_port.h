// Hardware access on the host: every register access is a call into the virtual board's bus.
// The board attaches itself with platform_seam_attach before the firmware runs.
#pragma once
#include "stm32f10x_map.h"

// The peripheral layer's reads of GPIO input bits are inline (stm32f10x_periph.h): with the
// seam's own inline answer they cost the caller a few instructions.
#define MMIO_PORT_INLINE_INPUT_READS 1

#include <cstddef>
#include <cstdint>

extern "C" {
// The board's clock as the firmware's side of the seam sees it: virtual time, the next check
// point, and what the commonest access of all, a word read of a GPIO input register while
// nothing falls due, needs to be answered here without a call. The board keeps it up to date,
// and a read taken here does exactly what the board's own would.
struct platform_seam_clock {
    uint64_t now;        // the board's virtual time
    uint64_t read_ticks; // the cost of a GPIO input register read at the present clock
    uint64_t next_due;   // the next check point: a read that reaches it goes to the board
    // Port A, B, C, D: all ones while its input register may be read here (the port is clocked)
    // and no interrupt waits to be looked at, 0 otherwise (always for D, which the board has
    // not). A read that reaches next_due & read_mask[port] goes to the board.
    uint64_t read_mask[4];
    bool irq_check;     // the board has interrupts to look at
    bool gpio_ready[3]; // port A, B, C: clocked, its input register may be read here
    uint32_t gpio_idr[4];
    // The board's most frequent duty, the SysTick exception, taken here by a GPIO input read
    // that reaches it. While the window is open (tick_limit not 0), the core is in thread mode
    // with interrupts unmasked and nothing pending or active, and the SysTick wraps are the only
    // duties up to a period after tick_last: a read at or after next_due (the next wrap, at most
    // tick_last) and before tick_limit (the wrap after it less the exception's whole cost,
    // tick_lean) runs the wrap and the handler itself, and charges entry, handler and return at
    // once. The board accounts the wraps taken here (ticks_taken, the last one read at
    // tick_start) when it next runs. While such a handler runs, tick_limit is 0 and next_due
    // still the wrap taken (so that every read of the handler's goes to the board and none takes
    // a SysTick here); a handler that reaches the board makes the exception the board's (the
    // wraps settled, ticks_taken 0, the return not yet charged), which then ends it through
    // ops->tick_return.
    uint64_t tick_limit;  // 0: the board takes the SysTick itself
    uint64_t tick_period; // ticks from one wrap to the next
    uint64_t tick_last;   // the last wrap this side may take
    uint64_t tick_lean;   // the exception's cost in ticks at the present clock
    uint64_t tick_gap;    // tick_period - tick_lean: tick_limit after next_due
    void (*tick_handler)();
    uint64_t ticks_taken;
    uint64_t tick_start;
};

struct platform_seam_ops {
    uint32_t (*read)(void *ctx, uint32_t addr, uint32_t size);
    void (*write)(void *ctx, uint32_t addr, uint32_t value, uint32_t size);
    void (*spin)(void *ctx);
    void (*set_primask)(void *ctx, uint32_t value);
    uint32_t (*get_primask)(void *ctx);
    platform_seam_clock *(*clock)(void *ctx); // may be null: every access is a call
    // A word read of the input register of GPIO port `port` (0 to 3: A to D), as `read` of its
    // address would do it; may be null, and then `read` is called.
    uint32_t (*read_input)(void *ctx, uint32_t port);
    // The end of a SysTick exception taken on this side that the board took over, and then the
    // read of port `port`'s input register that took it.
    uint32_t (*tick_return)(void *ctx, uint32_t port);
    // The delay function has been called and is about to store its count (see
    // platform_delay_hint); may be null.
    void (*delay)(void *ctx);
};

// Exported by every host firmware build; the virtual board calls it to connect the firmware's
// register accesses to its bus.
void platform_seam_attach(const platform_seam_ops *ops, void *ctx);
}

// Each firmware module's own; hidden, so that its accesses need no indirection.
namespace platform_seam {
[[gnu::visibility("hidden")]] extern const platform_seam_ops *ops;
[[gnu::visibility("hidden")]] extern void *ctx;
// Never null: without a board's clock, a copy whose next check point is always due.
[[gnu::visibility("hidden")]] extern platform_seam_clock *clock;
// ops->read_input, or without it a read of the port's input register by ops->read.
[[gnu::visibility("hidden")]] extern uint32_t (*read_input)(void *ctx, uint32_t port);
// ops->delay, or a function that does nothing.
[[gnu::visibility("hidden")]] extern void (*delay)(void *ctx);
constexpr uint32_t kGpioIdrA =
    GPIOA_BASE + GPIO_IDR_OFS; // ports A, B, C: IDR at kGpioIdrA + 0x400 * port
} // namespace platform_seam

// The accesses through the board's bus, out of the way of the fast path: a word read of the
// input register of port `port`, by the board's entry for those where it has one, and any other.
[[gnu::noinline, gnu::cold]] inline uint32_t mmio_read_input_board(uint32_t port) {
    return platform_seam::read_input(platform_seam::ctx, port);
}
[[gnu::noinline, gnu::cold]] inline uint32_t mmio_read32_board(uint32_t addr) {
    return platform_seam::ops->read(platform_seam::ctx, addr, 4);
}
// A word read of port `port`'s input register that reached the board's next check point at
// time t (the read's end): the SysTick taken here when that is all that falls due (see
// platform_seam_clock), otherwise the board's read. Inline in the caller, out of its way: the
// call to the handler is the only one.
[[gnu::always_inline]] inline uint32_t mmio_read_input_due(platform_seam_clock *f, size_t port,
                                                           uint64_t t) {
    // A port whose reads go to the board has no limit here (read_mask 0).
    const uint64_t limit = f->tick_limit;
    const uint64_t wrap = f->next_due;
    if (__builtin_expect(t < (limit & f->read_mask[port]) && wrap <= f->tick_last, 1)) {
        ++f->ticks_taken;
        f->tick_start = t;
        f->tick_limit = 0;
        f->now = t + f->tick_lean;
        f->tick_handler();
        // Nothing kept across the call, so that the caller's fast path needs no saved register.
        platform_seam_clock *g = platform_seam::clock;
        if (__builtin_expect(g->ticks_taken != 0, 1)) {
            const uint64_t next = g->next_due + g->tick_period;
            g->next_due = next;
            g->tick_limit = next + g->tick_gap;
            return g->gpio_idr[port];
        }
        return platform_seam::ops->tick_return(platform_seam::ctx, uint32_t(port));
    }
    return mmio_read_input_board(uint32_t(port));
}
inline uint32_t mmio_read32(uint32_t addr) {
    // The input register of port A, B, C or D: an offset from port A's of 0, 0x400, 0x800 or
    // 0xC00.
    const uint32_t off = addr - platform_seam::kGpioIdrA;
    if ((off & ~0xC00u) == 0) {
        platform_seam_clock *f = platform_seam::clock;
        const size_t port = off >> 10;
        const uint64_t t = f->now + f->read_ticks;
        if (__builtin_expect(t < (f->next_due & f->read_mask[port]), 1)) {
            f->now = t;
            return f->gpio_idr[port];
        }
        return mmio_read_input_due(f, port, t);
    }
    return mmio_read32_board(addr);
}
inline void mmio_write32(uint32_t addr, uint32_t v) {
    platform_seam::ops->write(platform_seam::ctx, addr, v, 4);
}
inline uint16_t mmio_read16(uint32_t addr) {
    return static_cast<uint16_t>(platform_seam::ops->read(platform_seam::ctx, addr, 2));
}
inline void mmio_write16(uint32_t addr, uint16_t v) {
    platform_seam::ops->write(platform_seam::ctx, addr, v, 2);
}
inline uint8_t mmio_read8(uint32_t addr) {
    return static_cast<uint8_t>(platform_seam::ops->read(platform_seam::ctx, addr, 1));
}
inline void mmio_write8(uint32_t addr, uint8_t v) {
    platform_seam::ops->write(platform_seam::ctx, addr, v, 1);
}

inline void irq_disable() {
    platform_seam::ops->set_primask(platform_seam::ctx, 1);
}
inline void irq_enable() {
    platform_seam::ops->set_primask(platform_seam::ctx, 0);
}
inline uint32_t irq_primask() {
    return platform_seam::ops->get_primask(platform_seam::ctx);
}

// Busy-wait loops call this on every pass: the virtual board lets time run to its next event and
// takes interrupts, as the core would while the loop spins.
inline void platform_spin_hint() {
    platform_seam::ops->spin(platform_seam::ctx);
}

// The delay function calls this as it starts, before it stores the count it waits on: the
// virtual board charges the call and the function's set-up there, so that a SysTick interrupt
// that the chip takes before the store is taken before it here too.
inline void platform_delay_hint() {
    platform_seam::delay(platform_seam::ctx);
}
