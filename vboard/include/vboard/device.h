// A register-level model mapped on the board's bus.
#pragma once
#include <cstdint>

namespace vb {

class Device {
  public:
    virtual ~Device() = default;
    virtual const char *name() const = 0;
    // `offset` is relative to the device's base address; `size` is 1, 2 or 4 bytes.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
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
