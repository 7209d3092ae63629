// Cortex-M3 core access: interrupt numbers of the STM32F10x medium-density line, the NVIC, the
// system control block and SysTick.
#pragma once
#include "mmio_port.h"
#include "stm32f10x_map.h"
#include "stm32f10x_periph.h"
#include <cstdint>

// Negative numbers are the core's system exceptions, 0 and up the device interrupts.
enum IRQn_Type {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTCAlarm_IRQn = 41,
    USBWakeUp_IRQn = 42
};

// Priority grouping (AIRCR.PRIGROUP): how many of the four priority bits are pre-emption bits.
// The reset value of the field, 0, gives the same split as group 4.
inline constexpr uint32_t NVIC_PriorityGroup_0 = 0x700; // 0 pre-emption bits, 4 sub-priority
inline constexpr uint32_t NVIC_PriorityGroup_1 = 0x600; // 1 / 3
inline constexpr uint32_t NVIC_PriorityGroup_2 = 0x500; // 2 / 2
inline constexpr uint32_t NVIC_PriorityGroup_3 = 0x400; // 3 / 1
inline constexpr uint32_t NVIC_PriorityGroup_4 = 0x300; // 4 / 0

struct NVIC_InitTypeDef {
    uint8_t NVIC_IRQChannel; // an IRQn_Type of 0 or more
    uint8_t NVIC_IRQChannelPreemptionPriority;
    uint8_t NVIC_IRQChannelSubPriority;
    FunctionalState NVIC_IRQChannelCmd;
};

// Enables the channel with the priority the grouping in AIRCR makes of the two fields (ENABLE),
// or disables it (DISABLE).
void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct);
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset);

void NVIC_SetPriorityGrouping(uint32_t PriorityGroup); // the 3-bit PRIGROUP field value
uint32_t NVIC_GetPriorityGrouping();
void NVIC_EnableIRQ(IRQn_Type IRQn);  // device interrupts only
void NVIC_DisableIRQ(IRQn_Type IRQn); // device interrupts only
uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn);
void NVIC_SetPendingIRQ(IRQn_Type IRQn);
void NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t NVIC_GetActive(IRQn_Type IRQn);
// `priority` 0..15 goes to the top four bits of the exception's priority byte (IPR for a device
// interrupt, SHPR for a system exception).
void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type IRQn);

// SysTick at the core clock, interrupting every `ticks` core cycles at priority 15. Returns 1
// and changes nothing when `ticks` - 1 does not fit the 24-bit reload; 0 otherwise.
uint32_t SysTick_Config(uint32_t ticks);

// Interrupt masking for the firmware, under the core's own names (PRIMASK).
inline void enable_irq() {
    irq_enable();
}
inline void disable_irq() {
    irq_disable();
}
inline uint32_t get_PRIMASK() {
    return irq_primask();
}
