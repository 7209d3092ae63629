// Hardware access on the chip: every register access is one volatile load or store.
#pragma once
#include <cstdint>

inline uint32_t mmio_read32(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(addr);
}
inline void mmio_write32(uint32_t addr, uint32_t v) {
    *reinterpret_cast<volatile uint32_t *>(addr) = v;
}
inline uint16_t mmio_read16(uint32_t addr) {
    return *reinterpret_cast<volatile uint16_t *>(addr);
}
inline void mmio_write16(uint32_t addr, uint16_t v) {
    *reinterpret_cast<volatile uint16_t *>(addr) = v;
}
inline uint8_t mmio_read8(uint32_t addr) {
    return *reinterpret_cast<volatile uint8_t *>(addr);
}
inline void mmio_write8(uint32_t addr, uint8_t v) {
    *reinterpret_cast<volatile uint8_t *>(addr) = v;
}

// Interrupt masking through PRIMASK.
inline void irq_disable() {
    __asm volatile("cpsid i" ::: "memory");
}
inline void irq_enable() {
    __asm volatile("cpsie i" ::: "memory");
}
inline uint32_t irq_primask() {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}

// Busy-wait loops call this on every pass. On the chip it is nothing at all: the loop stays a
// plain re-read of its variable.
inline void platform_spin_hint() {}
// The delay function calls this as it starts. On the chip it is nothing at all.
inline void platform_delay_hint() {}
