/*
 * Passes register accesses to the device decoded from the address; false means no device was
 * found.
 */
#include "vboard/bus.h"

namespace vb {

bool Bus::read(uint32_t addr, unsigned size, uint32_t &value) {
    // A value that poll supplies skips both decode and the device's read.
    if (poll(addr, size, value))
        return true;
    uint32_t offset = 0;
    if (Device *d = decode(addr, offset)) {
        value = d->read(offset, size);
        return true;
    }
    value = 0;
    return false;
}

bool Bus::peek(uint32_t addr, unsigned size, uint32_t &value) {
    uint32_t offset = 0;
    Device *d = decode(addr, offset);
    value = 0;
    if (!d)
        return false;
    // Set only around the device call, so the early return above leaves it untouched.
    peeking_ = true;
    value = d->peek(offset, size);
    peeking_ = false;
    return true;
}

bool Bus::write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t offset = 0;
    Device *d = decode(addr, offset);
    if (!d)
        return false;
    d->write(offset, value, size);
    return true;
}

} // namespace vb
