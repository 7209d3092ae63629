// The 250 ms tick on TIM2: reception timeout and live LED.
#ifndef TIMERTIM2_STM_H_
#define TIMERTIM2_STM_H_

#include <cstdint>

// Starts TIM2 with an update every 250 ms and its update interrupt enabled in the timer; with
// myint non-zero also enables the channel in the interrupt controller, and the first tick is
// taken at once.
void timerTIM2_init(uint8_t myint);

// Enables the TIM2 channel in the interrupt controller.
void enable_timerTIM2_int(void);

// Tick: abandons a reception that has stored no byte for TIME2s ticks, and toggles the live LED
// every TIMELED ticks.
extern "C" void TIM2_IRQHandler(void);

#endif
