// The stm32 build's chip images as the ring program finds them: one that is not there (the
// stm32 configuration not built), and one older than what it is built from (the firmware's
// sources), which would run old code unnoticed. (The host build's modules are no measure: a
// build of both configurations makes them after the images from the same sources.)
#pragma once
#include <optional>
#include <string>

namespace ringtool {

// "no chip image .../node3.elf (build the stm32 configuration: ...)" when the build's image of
// node `address` is missing; nullopt when it is there.
std::optional<std::string> chip_image_missing(unsigned address);
// "the chip image .../node3.elf is older than firmware/src/main.cpp (rebuild it: ...)" when the
// build's image of node `address` is older than a firmware or platform source; nullopt when it
// is up to date (or cannot be told).
std::optional<std::string> chip_image_stale(unsigned address);

} // namespace ringtool
