/*
 * Reports a register access refused by a stopped clock, recording its kind unless the log is
 * muted.
 */
#include "vboard/device.h"

#include <string>

namespace vb {

void ClockGate::refused(uint8_t access) {
    if (log_.muted())
        return;
    logged_ |= access;
    log_(name_, std::string(access == kRead ? "read of " : "write to ") + name_ +
                    " while its clock is off");
}

} // namespace vb
