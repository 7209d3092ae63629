#include "vboard/device.h"

#include "vboard/board.h"

#include <string>

namespace vb {

void ClockGate::refused(uint8_t access) {
    if (board_.peeking())
        return;
    logged_ |= access;
    board_.misuse(name_, std::string(access == kRead ? "read of " : "write to ") + name_ +
                             " while its clock is off");
}

} // namespace vb
