#include "vboard/device.h"

#include "vboard/board.h"

#include <string>

namespace vb {

ClockGate::ClockGate(Board &board, const char *name, const uint32_t &enable_register, uint32_t mask)
    : ClockGate(board.misuse_log(), name, enable_register, mask) {}

void ClockGate::refused(uint8_t access) {
    if (log_.muted())
        return;
    logged_ |= access;
    log_(name_, std::string(access == kRead ? "read of " : "write to ") + name_ +
                    " while its clock is off");
}

} // namespace vb
