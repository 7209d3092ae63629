// A register-level model mapped on the board's bus.
#pragma once
#include "vboard/ports.h"

#include <cstdint>

namespace vb {

class Device {
  public:
    virtual ~Device() = default;
    virtual const char *name() const = 0;
    // `offset` is relative to the device's base address; `size` is 1, 2 or 4 bytes.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // A read without its side effects (for a debugger): what read() would return, with nothing
    // changed and nothing logged. Models whose reads change state override it.
    virtual uint32_t peek(uint32_t offset, unsigned size) { return read(offset, size); }
    // Back to the reset state, as the RCC's peripheral reset puts the block (a block without a
    // reset bit keeps this no-op).
    virtual void reset() {}
    // The core or bus clocks changed (the RCC's clock tree moved): a block that times itself by
    // its bus clock re-times what it has under way.
    virtual void clock_changed() {}
};

// The clock gate in front of a peripheral's registers. While the enable bit (or bits) of its bus
// clock is off, the peripheral does not answer: reads give 0 and writes are lost. The first
// refused read and the first refused write of each episode of the clock being off go to the
// board's misuse log, as "read of NAME while its clock is off" and "write to NAME ...".
class ClockGate {
  public:
    // `enable_register`: the RCC register holding the enable bits `mask`.
    ClockGate(MisuseLog log, const char *name, const uint32_t &enable_register, uint32_t mask)
        : log_(log), name_(name), enable_(&enable_register), mask_(mask) {}
    bool on() const { return (*enable_ & mask_) == mask_; }
    // True when a read (a write) may go ahead; a clocked access ends the clock-off episode.
    bool admit_read() { return admit(kRead); }
    bool admit_write() { return admit(kWrite); }
    // True when an access now would go ahead and change nothing here: clocked, with no
    // clock-off episode left to end.
    bool settled() const { return on() && logged_ == 0; }

  private:
    static constexpr uint8_t kRead = 1, kWrite = 2;
    bool admit(uint8_t access) {
        if (on()) {
            logged_ = 0;
            return true;
        }
        if (!(logged_ & access))
            refused(access);
        return false;
    }
    void refused(uint8_t access);

    MisuseLog log_;
    const char *name_;
    const uint32_t *enable_;
    uint32_t mask_;
    uint8_t logged_ = 0; // accesses logged in the present clock-off episode
};

// Merges a write of `size` bytes at byte offset `offset & 3` into a 32-bit register value.
inline uint32_t merge_subword(uint32_t old, uint32_t offset, uint32_t value, unsigned size) {
    if (size >= 4)
        return value;
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (old & ~mask) | ((value << shift) & mask);
}
// Extracts a read of `size` bytes at byte offset `offset & 3` from a 32-bit register value.
inline uint32_t extract_subword(uint32_t word, uint32_t offset, unsigned size) {
    if (size >= 4)
        return word;
    const unsigned shift = (offset & 3u) * 8u;
    return (word >> shift) & (size == 2 ? 0xFFFFu : 0xFFu);
}

} // namespace vb
