// Microsecond time base: SysTick interrupts once every microsecond and counts the current delay
// down; the wait operations busy-wait in the main context until it reaches zero.
#ifndef DELAY_H_
#define DELAY_H_

#include <cstdint>

// Starts (or restarts) the 1 us SysTick interrupt from the present core clock.
void DelayInit(void);
// Waits more than us - 1 and at most us microseconds. Main context only.
void DelayUs(uint32_t us);
// Waits ms times 1000 microseconds. Main context only.
void DelayMs(uint32_t ms);

extern "C" void SysTick_Handler(void);

#endif // DELAY_H_
