// Device support: the clock set-up before main and the core clock it reached.
#include "clock_tree.h"
#include "platform.h"

extern "C" {
uint32_t SystemCoreClock = 72000000u;
}

namespace {

uint32_t rcc(uint32_t offset) {
    return RCC_BASE + offset;
}

void rcc_modify(uint32_t offset, uint32_t clear, uint32_t set) {
    const uint32_t v = mmio_read32(rcc(offset));
    mmio_write32(rcc(offset), (v & ~clear) | set);
}

// 72 MHz: the 8 MHz crystal, PLL x9; AHB 72 MHz, APB2 72 MHz, APB1 36 MHz. Leaves the clocks on
// the internal oscillator when the crystal does not become ready within HSE_STARTUP_TIMEOUT
// polls (at least 10 ms).
void set_sysclk_72mhz() {
    rcc_modify(RCC_CR_OFS, 0, RCC_CR_HSEON);
    bool ready = false;
    for (uint32_t polls = 0; polls < HSE_STARTUP_TIMEOUT && !ready; ++polls)
        ready = (mmio_read32(rcc(RCC_CR_OFS)) & RCC_CR_HSERDY) != 0;
    if (!ready)
        return;

    // Two wait states for 48 to 72 MHz, with the prefetch buffer on.
    const uint32_t acr = mmio_read32(FLASH_R_BASE + FLASH_ACR_OFS);
    mmio_write32(FLASH_R_BASE + FLASH_ACR_OFS,
                 (acr & ~FLASH_ACR_LATENCY) | FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2);

    rcc_modify(RCC_CFGR_OFS, RCC_CFGR_HPRE | RCC_CFGR_PPRE2 | RCC_CFGR_PPRE1,
               RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2);
    rcc_modify(RCC_CFGR_OFS, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL,
               RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9);

    rcc_modify(RCC_CR_OFS, 0, RCC_CR_PLLON);
    while ((mmio_read32(rcc(RCC_CR_OFS)) & RCC_CR_PLLRDY) == 0)
        platform_spin_hint();

    rcc_modify(RCC_CFGR_OFS, RCC_CFGR_SW, RCC_CFGR_SW_PLL);
    while ((mmio_read32(rcc(RCC_CFGR_OFS)) & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL)
        platform_spin_hint();
}

} // namespace

extern "C" void SystemInit(void) {
    // Back to the reset clock configuration: HSI on and selected, every divider 1, MCO off, then
    // HSE, clock security, PLL and HSE bypass off, PLL settings cleared, clock interrupts off
    // with their flags cleared.
    rcc_modify(RCC_CR_OFS, 0, RCC_CR_HSION);
    rcc_modify(RCC_CFGR_OFS,
               RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE |
                   RCC_CFGR_MCO,
               0);
    rcc_modify(RCC_CR_OFS, RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON, 0);
    rcc_modify(RCC_CR_OFS, RCC_CR_HSEBYP, 0);
    rcc_modify(RCC_CFGR_OFS,
               RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE, 0);
    mmio_write32(rcc(RCC_CIR_OFS), RCC_CIR_CLEAR_ALL);

    set_sysclk_72mhz();

    mmio_write32(SCB_VTOR_ADDR, FLASH_BASE);
}

extern "C" void SystemCoreClockUpdate(void) {
    SystemCoreClock = clock_tree::hclk_hz(mmio_read32(RCC_BASE + RCC_CFGR_OFS));
}
