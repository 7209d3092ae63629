// Reset and clock control: peripheral clock gating and the running clock frequencies.
#include "clock_tree.h"
#include "platform.h"

namespace {

// Read-modify-write that keeps the bits outside `mask`. It is not atomic: if an interrupt handler
// changes the same register between the read and the write, that change is lost.
void set_bits(uint32_t addr, uint32_t mask, FunctionalState state) {
    const uint32_t v = mmio_read32(addr);
    mmio_write32(addr, state != DISABLE ? (v | mask) : (v & ~mask));
}

} // namespace

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    set_bits(RCC_BASE + RCC_APB2ENR_OFS, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    set_bits(RCC_BASE + RCC_APB1ENR_OFS, RCC_APB1Periph, NewState);
}

// ENABLE holds the named peripherals in reset and DISABLE releases them, so a full reset takes two
// calls, one of each.
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    set_bits(RCC_BASE + RCC_APB2RSTR_OFS, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    set_bits(RCC_BASE + RCC_APB1RSTR_OFS, RCC_APB1Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
    // One read of CFGR serves every field below, so the results all describe the same
    // configuration even if the register changes meanwhile.
    const uint32_t cfgr = mmio_read32(RCC_BASE + RCC_CFGR_OFS);
    RCC_Clocks->SYSCLK_Frequency = clock_tree::sysclk_hz(cfgr);
    RCC_Clocks->HCLK_Frequency = RCC_Clocks->SYSCLK_Frequency >> clock_tree::ahb_shift(cfgr);
    RCC_Clocks->PCLK1_Frequency =
        RCC_Clocks->HCLK_Frequency >> clock_tree::apb_shift((cfgr & RCC_CFGR_PPRE1) >> 8);
    RCC_Clocks->PCLK2_Frequency =
        RCC_Clocks->HCLK_Frequency >> clock_tree::apb_shift((cfgr & RCC_CFGR_PPRE2) >> 11);
    // ADC prescaler: PCLK2 divided by 2, 4, 6 or 8.
    const uint32_t adc_div = (((cfgr & RCC_CFGR_ADCPRE) >> 14) + 1u) * 2u;
    // With PCLK2 at 72 MHz, a prescaler field of 0 gives 72 / 2 = 36 MHz, and a field of 2 gives
    // 72 / 6 = 12 MHz.
    RCC_Clocks->ADCCLK_Frequency = RCC_Clocks->PCLK2_Frequency / adc_div;
}
