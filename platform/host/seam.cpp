#include "mmio_port.h"

namespace platform_seam {
namespace {
platform_seam_fast always_due{}; // read_mask 0: every access goes to the board
} // namespace
const platform_seam_ops *ops = nullptr;
void *ctx = nullptr;
platform_seam_fast *fast = &always_due;
} // namespace platform_seam

extern "C" void platform_seam_attach(const platform_seam_ops *o, void *c) {
    platform_seam::ops = o;
    platform_seam::ctx = c;
    platform_seam::fast = o && o->fast ? o->fast(c) : &platform_seam::always_due;
}
