// Device support for the STM32F10x: the clock set-up run by the reset entry before main, and the
// core clock it reached.
#pragma once
#include <cstdint>

inline constexpr uint32_t HSE_VALUE = 8000000u; // crystal frequency, Hz
inline constexpr uint32_t HSI_VALUE = 8000000u; // internal oscillator, Hz
// Polls of the crystal's ready flag before the clock set-up gives up on it. An 8 MHz crystal
// oscillator typically takes 2 ms to start, and a given crystal may well take longer; the wait
// allows at least 10 ms. It runs on the 8 MHz internal oscillator, and a pass of the poll loop
// (load, test, branch, count, compare, branch) cannot take fewer than 6 cycles there, so
// 10 ms needs 8 MHz * 10 ms / 6 = 13334 passes; 0x3500 = 13568 of them.
inline constexpr uint32_t HSE_STARTUP_TIMEOUT = 0x3500;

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
