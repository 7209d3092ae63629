// General-purpose timers (TIM2..TIM4): time base, enable, update interrupt.
#include "platform.h"

namespace {

uint32_t reg(TIM_TypeDef *TIMx, uint32_t offset) {
    return periph_base(TIMx) + offset;
}

} // namespace

void TIM_TimeBaseInit(TIM_TypeDef *TIMx, const TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct) {
    uint32_t cr1 = mmio_read32(reg(TIMx, TIM_CR1_OFS));
    // Only the direction, alignment and clock division fields are replaced. The enable bit keeps
    // its value, so a running timer goes on running through the set-up.
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD);
    cr1 |= TIM_TimeBaseInitStruct->TIM_CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS);
    cr1 |= TIM_TimeBaseInitStruct->TIM_ClockDivision & TIM_CR1_CKD;
    mmio_write32(reg(TIMx, TIM_CR1_OFS), cr1);
    // Both registers hold the count less one: from a 72 MHz timer clock, prescaler 7199 and period
    // 9999 give 72000000 / 7200 / 10000 = 1 update per second when counting up.
    mmio_write32(reg(TIMx, TIM_ARR_OFS), TIM_TimeBaseInitStruct->TIM_Period);
    mmio_write32(reg(TIMx, TIM_PSC_OFS), TIM_TimeBaseInitStruct->TIM_Prescaler);
    // Update event now: the prescaler is loaded, the counter restarts and UIF is raised.
    mmio_write32(reg(TIMx, TIM_EGR_OFS), TIM_EGR_UG);
}

void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct) {
    TIM_TimeBaseInitStruct->TIM_Period = 0xFFFF;
    TIM_TimeBaseInitStruct->TIM_Prescaler = 0;
    TIM_TimeBaseInitStruct->TIM_ClockDivision = TIM_CKD_DIV1;
    TIM_TimeBaseInitStruct->TIM_CounterMode = TIM_CounterMode_Up;
    TIM_TimeBaseInitStruct->TIM_RepetitionCounter = 0;
}

void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState) {
    const uint32_t cr1 = mmio_read32(reg(TIMx, TIM_CR1_OFS));
    mmio_write32(reg(TIMx, TIM_CR1_OFS),
                 NewState != DISABLE ? (cr1 | TIM_CR1_CEN) : (cr1 & ~TIM_CR1_CEN));
}

// TIM_TimeBaseInit leaves the update flag raised, so enabling the update interrupt straight after
// it requests an interrupt at once unless TIM_ClearFlag runs first.
void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState) {
    const uint32_t dier = mmio_read32(reg(TIMx, TIM_DIER_OFS));
    mmio_write32(reg(TIMx, TIM_DIER_OFS),
                 NewState != DISABLE ? (dier | TIM_IT) : (dier & ~static_cast<uint32_t>(TIM_IT)));
}

FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, uint16_t TIM_FLAG) {
    return (mmio_read32(reg(TIMx, TIM_SR_OFS)) & TIM_FLAG) != 0 ? SET : RESET;
}

// Status bits clear on a written 0 and ignore a written 1: one write clears the named flags only.
void TIM_ClearFlag(TIM_TypeDef *TIMx, uint16_t TIM_FLAG) {
    // For flag 0x0001 this writes 0xFFFE. Without a prior read, a flag the hardware raises in the
    // meantime cannot be cleared by accident.
    mmio_write32(reg(TIMx, TIM_SR_OFS), ~static_cast<uint32_t>(TIM_FLAG) & 0xFFFFu);
}

// A status bit can be set while its interrupt is disabled, so both registers are tested. Pass one
// source at a time: the two tests are separate, and with several bits they could be met by
// different sources.
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
    const uint32_t sr = mmio_read32(reg(TIMx, TIM_SR_OFS));
    const uint32_t dier = mmio_read32(reg(TIMx, TIM_DIER_OFS));
    return (sr & TIM_IT) != 0 && (dier & TIM_IT) != 0 ? SET : RESET;
}

// An interrupt source has the same bit position in the status register as its flag, so the mask
// passes through unchanged.
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
    TIM_ClearFlag(TIMx, TIM_IT);
}

uint16_t TIM_GetCounter(TIM_TypeDef *TIMx) {
    return static_cast<uint16_t>(mmio_read32(reg(TIMx, TIM_CNT_OFS)) & 0xFFFFu);
}

void TIM_SetCounter(TIM_TypeDef *TIMx, uint16_t Counter) {
    mmio_write32(reg(TIMx, TIM_CNT_OFS), Counter);
}
