#include "delay.h"

#include "platform.h"

// Fewest core clock cycles between two SysTick interrupts. Entering the handler, its test and
// decrement and the return take about half of that on this core, so a shorter period would
// leave the main context less than half of the CPU, and a period near the cost of the
// interrupt none at all. At 72 MHz the period is one microsecond.
static const uint32_t DELAY_MIN_TICK_CYCLES = 72u;

// SysTick periods still to wait in the current delay; 0 when none runs. Stored only by DelayUs,
// decremented only by the SysTick handler.
static volatile uint32_t usTicks;
// Microseconds in one SysTick period: 1 wherever the core clock allows a 1 us period with
// DELAY_MIN_TICK_CYCLES in it; 9 on the 8 MHz internal oscillator.
static uint32_t usPerTick = 1u;

void DelayInit(void) {
    SystemCoreClockUpdate();
    // Core clock cycles in one microsecond: 72 at 72 MHz, 8 at 8 MHz.
    uint32_t cycles_per_us = SystemCoreClock / 1000000u;
    if (cycles_per_us == 0u) {
        cycles_per_us = 1u;
    }
    usPerTick = (DELAY_MIN_TICK_CYCLES + cycles_per_us - 1u) / cycles_per_us;
    (void)SysTick_Config(cycles_per_us * usPerTick);
}

extern "C" void SysTick_Handler(void) {
    if (usTicks != 0u) {
        usTicks = usTicks - 1u;
    }
}

void DelayUs(uint32_t us) {
    platform_delay_hint();
    if (usPerTick > 1u && us != 0u) {
        // The whole periods that cover the wait, rounded up, and one more for the period
        // already under way when the count is stored: never shorter than asked.
        us = us / usPerTick + (us % usPerTick != 0u ? 1u : 0u) + 1u;
    }
    usTicks = us;
    // On the chip the hint is empty and this is a plain re-read of the counter.
    while (usTicks != 0u) {
        platform_spin_hint();
    }
}

void DelayMs(uint32_t ms) {
    while (ms-- != 0u) {
        DelayUs(1000u);
    }
}
