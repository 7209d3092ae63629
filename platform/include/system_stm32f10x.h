// Device support for the STM32F10x: the clock set-up run by the reset entry before main, and the
// core clock it reached.
#pragma once
#include <cstdint>

inline constexpr uint32_t HSE_VALUE = 8000000u;        // crystal frequency, Hz
inline constexpr uint32_t HSI_VALUE = 8000000u;        // internal oscillator, Hz
inline constexpr uint32_t HSE_STARTUP_TIMEOUT = 0x500; // polls of the crystal's ready flag

extern "C" {
// Core clock in Hz; 72000000 until SystemCoreClockUpdate says otherwise.
extern uint32_t SystemCoreClock;

// Clock set-up: 72 MHz from the 8 MHz crystal through the PLL (AHB /1, APB2 /1, APB1 /2, two
// flash wait states with prefetch), or the 8 MHz internal oscillator when the crystal does not
// start; the vector table at the start of flash in both cases.
void SystemInit(void);

// Recomputes SystemCoreClock from the clock configuration registers.
void SystemCoreClockUpdate(void);
}
