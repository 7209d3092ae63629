// The chip and the board as one description: where each block of the STM32F103 sits, which
// interrupt line, clock-enable and reset bits and bus clock it has, and how the node's board is
// wired (which pin is which button, LED, display line and serial line). The board, the nodes, the
// display model, the ring, the trace writers, the chip executor and the tests take addresses,
// lines and pins from here. Addresses come from the chip-support layer's register map, so the
// virtual board and the firmware's register code cannot disagree on them.
#pragma once
#include "stm32f10x_map.h"

#include <array>
#include <cstdint>

namespace vb::layout {

// --- memory regions ---------------------------------------------------------------------------
struct Region {
    uint32_t base, size;
    constexpr bool contains(uint32_t addr) const { return addr - base < size; }
};
inline constexpr Region kFlash{FLASH_BASE, 64u << 10};
inline constexpr Region kRam{SRAM_BASE, 20u << 10};
// The peripheral region the models answer in (up to the end of the flash interface's block).
inline constexpr Region kPeripherals{PERIPH_BASE, 0x24000u};
inline constexpr Region kScs{SCS_BASE, 0x1000u}; // system control space: SysTick, NVIC, SCB
inline constexpr uint32_t kSlotSize = 0x400u;    // peripheral blocks sit in 1 KiB slots

// --- peripheral blocks --------------------------------------------------------------------------
enum class Bus : uint8_t { ahb, apb1, apb2 }; // the bus clock a block runs on
inline constexpr int kNoIrq = -1;

struct Block {
    const char *name;
    uint32_t base;
    Bus bus;
    uint32_t enable; // its bit in the RCC enable register of its bus (0: always clocked)
    uint32_t reset;  // its bit in the RCC reset register of its bus (0: none)
    int irq;         // its interrupt line on the NVIC (kNoIrq: none the board models)
    uint32_t size = kSlotSize;
};

inline constexpr Block kTim2{"TIM2", TIM2_BASE, Bus::apb1, 1u << 0, 1u << 0, 28};
inline constexpr Block kUsart3{"USART3", USART3_BASE, Bus::apb1, 1u << 18, 1u << 18, 39};
inline constexpr Block kAfio{"AFIO", AFIO_BASE, Bus::apb2, 1u << 0, 1u << 0, kNoIrq};
inline constexpr Block kGpioA{"GPIOA", GPIOA_BASE, Bus::apb2, 1u << 2, 1u << 2, kNoIrq};
inline constexpr Block kGpioB{"GPIOB", GPIOB_BASE, Bus::apb2, 1u << 3, 1u << 3, kNoIrq};
inline constexpr Block kGpioC{"GPIOC", GPIOC_BASE, Bus::apb2, 1u << 4, 1u << 4, kNoIrq};
inline constexpr Block kRcc{"RCC", RCC_BASE, Bus::ahb, 0, 0, kNoIrq};
inline constexpr Block kFlashIf{"FLASH", FLASH_R_BASE, Bus::ahb, 0, 0, kNoIrq};

// The blocks the board models, in the order the RCC resets them when several reset bits rise at
// once.
inline constexpr std::array<Block, 8> kBlocks{kGpioA, kGpioB, kGpioC, kUsart3,
                                              kTim2,  kAfio,  kRcc,   kFlashIf};

// The GPIO ports the board has, in port order, in consecutive slots from port A.
inline constexpr std::array<Block, 3> kGpioPorts{kGpioA, kGpioB, kGpioC};
inline constexpr uint32_t gpio_port_base(unsigned port) {
    return kGpioA.base + port * kSlotSize;
}
static_assert(gpio_port_base(2) == kGpioC.base, "GPIO ports sit in consecutive slots");

// --- the board's wiring -------------------------------------------------------------------------
struct Pin {
    char port; // 'A', 'B', 'C'
    uint8_t pin;
    constexpr uint16_t mask() const { return static_cast<uint16_t>(1u << pin); }
    constexpr unsigned port_index() const { return unsigned(port - 'A'); }
};

// The three push-buttons (to ground, with the port's pull-ups): BTN1, BTN4, BTN7.
inline constexpr std::array<Pin, 3> kButtons{{{'A', 8}, {'A', 9}, {'A', 10}}};
// The five LEDs: live, receive, and the three destination LEDs of the last button.
inline constexpr Pin kLedLive{'C', 13};
inline constexpr Pin kLedRx{'B', 8}; // on at a frame's header, off when it completes
inline constexpr std::array<Pin, 5> kLeds{{kLedLive, kLedRx, {'B', 5}, {'B', 6}, {'B', 7}}};
// The display's 4-bit bus: RS, R/W and E on port B, D4..D7 on port A's low nibble.
inline constexpr Pin kLcdRs{'B', 13};
inline constexpr Pin kLcdRw{'B', 14};
inline constexpr Pin kLcdEn{'B', 15};
inline constexpr std::array<Pin, 4> kLcdData{{{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}}};
// The serial port (USART3): TX to the next node, RX from the one before.
inline constexpr Pin kSerialTx{'B', 10};
inline constexpr Pin kSerialRx{'B', 11};

} // namespace vb::layout
