// Microsecond time base: SysTick interrupts once every microsecond (on a core clock too slow for
// that, once every few microseconds) and counts the current delay down; the wait operations
// busy-wait in the main context until it reaches zero.
#ifndef DELAY_H_
#define DELAY_H_

#include <cstdint>

// Starts (or restarts) the SysTick interrupt from the present core clock: every microsecond
// from 72 MHz up, every 9 us on the 8 MHz internal oscillator.
void DelayInit(void);
// With the 1 us period, waits more than us - 1 and at most us microseconds; with a longer
// period P, at least us and less than us + 2 P. Main context only.
void DelayUs(uint32_t us);
// Waits ms times 1000 microseconds. Main context only.
void DelayMs(uint32_t ms);

extern "C" void SysTick_Handler(void);

#endif // DELAY_H_
