/*
 * Holds the connection to the virtual board and fills it on attach. Where the board lacks an
 * optional entry, a default takes its place, so the inline accessors call through without testing
 * for null.
 */
#include "mmio_port.h"

namespace platform_seam {
namespace {
platform_seam_clock always_due{}; // read_mask 0: every access goes to the board
uint32_t read_input_by_address(void *c, uint32_t port) {
    return ops->read(c, kGpioIdrA + (port << 10), 4);
}
void no_delay_hint(void *) {}
} // namespace
// Null until attach, which must therefore come before the first register access.
const platform_seam_ops *ops = nullptr;
void *ctx = nullptr;
platform_seam_clock *clock = &always_due;
uint32_t (*read_input)(void *, uint32_t) = read_input_by_address;
void (*delay)(void *) = no_delay_hint;
} // namespace platform_seam

extern "C" void platform_seam_attach(const platform_seam_ops *o, void *c) {
    platform_seam::ops = o;
    platform_seam::ctx = c;
    platform_seam::clock = o && o->clock ? o->clock(c) : &platform_seam::always_due;
    platform_seam::read_input =
        o && o->read_input ? o->read_input : &platform_seam::read_input_by_address;
    platform_seam::delay = o && o->delay ? o->delay : &platform_seam::no_delay_hint;
}
