#include "delay.h"

#include "platform.h"

// Microseconds still to wait in the current delay; 0 when none runs. Stored only by DelayUs,
// decremented only by the SysTick handler.
static volatile uint32_t usTicks;

void DelayInit(void) {
    SystemCoreClockUpdate();
    // Core clock cycles in one microsecond: 72 at 72 MHz, 8 at 8 MHz.
    (void)SysTick_Config(SystemCoreClock / 1000000u);
}

extern "C" void SysTick_Handler(void) {
    if (usTicks != 0u) {
        usTicks = usTicks - 1u;
    }
}

void DelayUs(uint32_t us) {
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
