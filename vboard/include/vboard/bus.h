// The board's bus: which model answers at an address (the peripheral slots of the description
// and the system control space), and the one answer that needs no decoding, a word read of a
// clocked GPIO port's input register. Both faces reach the models through it: the host face with
// its access costs and check points around it, the chip face for the image's loads and stores.
#pragma once
#include "vboard/device.h"
#include "vboard/gpio.h"
#include "vboard/layout.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vb {

class Bus {
  public:
    static constexpr uint32_t kPeriphBase = layout::kPeripherals.base;
    static constexpr uint32_t kSlots = layout::kPeripherals.size / layout::kSlotSize;
    static constexpr uint32_t kScsBase = layout::kScs.base, kScsSize = layout::kScs.size;
    static constexpr uint32_t kGpioBase = layout::kGpioA.base; // ports in consecutive slots
    static constexpr uint32_t kGpioIdr = GPIO_IDR_OFS;         // offset of a port's input register
    static constexpr size_t kGpioPorts = layout::kGpioPorts.size();

    // `scs` answers the system control space.
    explicit Bus(Device &scs) : scs_(&scs) {}
    // `block`'s slot is answered by `model`; a GPIO port's also by its input poll.
    void map(const layout::Block &block, Device &model) {
        slots_[(block.base - kPeriphBase) / layout::kSlotSize] = &model;
    }
    void map_gpio(size_t k, GpioPort &port) { gpio_[k] = &port; }

    // The model of a block of the description.
    Device &device(const layout::Block &block) const {
        return *slots_[(block.base - kPeriphBase) / layout::kSlotSize];
    }
    GpioPort &gpio(size_t k) const { return *gpio_[k]; }
    // The model at `addr`, with the offset into its block; nullptr where nothing answers.
    Device *decode(uint32_t addr, uint32_t &offset) const {
        if (addr - kPeriphBase < kSlots * layout::kSlotSize) {
            offset = addr & (layout::kSlotSize - 1);
            return slots_[(addr - kPeriphBase) / layout::kSlotSize];
        }
        if (addr - kScsBase < kScsSize) {
            offset = addr - kScsBase;
            return scs_;
        }
        return nullptr;
    }
    // The GPIO port whose slot holds `addr`: 0 to 2, or above for any other address.
    static uint32_t gpio_port_of(uint32_t addr) { return (addr - kGpioBase) / layout::kSlotSize; }
    // A word read of a clocked GPIO port's input register, answered without decoding: true with
    // `value` set as read() would set it, false for any other read. Its value cannot change
    // while nothing falls due, and the time of such a read matters to nothing.
    bool poll(uint32_t addr, unsigned size, uint32_t &value) const {
        const uint32_t k = gpio_port_of(addr);
        return k < kGpioPorts && gpio_[k]->poll_input(addr & (layout::kSlotSize - 1), size, value);
    }

    // A register access at `addr`; false when no model answers there (a bus fault).
    bool read(uint32_t addr, unsigned size, uint32_t &value);
    bool write(uint32_t addr, uint32_t value, unsigned size);
    // A read without side effects or log entries (Device::peek), for a debugger.
    bool peek(uint32_t addr, unsigned size, uint32_t &value);
    // While a peek runs, the misuse log is silent (MisuseLog's `muted`).
    const bool &peeking() const { return peeking_; }

  private:
    Device *scs_;
    std::array<Device *, kSlots> slots_{};
    std::array<GpioPort *, kGpioPorts> gpio_{};
    bool peeking_ = false;
};

} // namespace vb
