// Peripheral operations of the STM32F10x standard peripheral library that the firmware uses, with
// the library's names, argument types and results: RCC clock gating, GPIO, USART and the timers'
// time base. Every register access goes through the MMIO seam (mmio_port.h).
#pragma once
#include "mmio_port.h"
#include "stm32f10x_map.h"
#include <cstdint>

// --- common types -------------------------------------------------------------------------------
enum FunctionalState { DISABLE = 0, ENABLE = 1 };
enum FlagStatus { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;
enum BitAction { Bit_RESET = 0, Bit_SET = 1 };

// Peripheral handles. The types are never defined: a handle's value is its block's base address,
// which the layer recovers with reinterpret_cast; nothing ever dereferences one.
struct GPIO_TypeDef;
struct USART_TypeDef;
struct TIM_TypeDef;

#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef *>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef *>(GPIOE_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef *>(USART1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef *>(USART2_BASE))
#define USART3 (reinterpret_cast<USART_TypeDef *>(USART3_BASE))
#define TIM2 (reinterpret_cast<TIM_TypeDef *>(TIM2_BASE))
#define TIM3 (reinterpret_cast<TIM_TypeDef *>(TIM3_BASE))
#define TIM4 (reinterpret_cast<TIM_TypeDef *>(TIM4_BASE))

template <typename T> inline uint32_t periph_base(T *handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// --- RCC --------------------------------------------------------------------------------------
inline constexpr uint32_t RCC_APB2Periph_AFIO = 1u << 0;
inline constexpr uint32_t RCC_APB2Periph_GPIOA = 1u << 2;
inline constexpr uint32_t RCC_APB2Periph_GPIOB = 1u << 3;
inline constexpr uint32_t RCC_APB2Periph_GPIOC = 1u << 4;
inline constexpr uint32_t RCC_APB2Periph_GPIOD = 1u << 5;
inline constexpr uint32_t RCC_APB2Periph_GPIOE = 1u << 6;
inline constexpr uint32_t RCC_APB2Periph_ADC1 = 1u << 9;
inline constexpr uint32_t RCC_APB2Periph_ADC2 = 1u << 10;
inline constexpr uint32_t RCC_APB2Periph_TIM1 = 1u << 11;
inline constexpr uint32_t RCC_APB2Periph_SPI1 = 1u << 12;
inline constexpr uint32_t RCC_APB2Periph_USART1 = 1u << 14;

inline constexpr uint32_t RCC_APB1Periph_TIM2 = 1u << 0;
inline constexpr uint32_t RCC_APB1Periph_TIM3 = 1u << 1;
inline constexpr uint32_t RCC_APB1Periph_TIM4 = 1u << 2;
inline constexpr uint32_t RCC_APB1Periph_WWDG = 1u << 11;
inline constexpr uint32_t RCC_APB1Periph_SPI2 = 1u << 14;
inline constexpr uint32_t RCC_APB1Periph_USART2 = 1u << 17;
inline constexpr uint32_t RCC_APB1Periph_USART3 = 1u << 18;
inline constexpr uint32_t RCC_APB1Periph_I2C1 = 1u << 21;
inline constexpr uint32_t RCC_APB1Periph_I2C2 = 1u << 22;
inline constexpr uint32_t RCC_APB1Periph_USB = 1u << 23;
inline constexpr uint32_t RCC_APB1Periph_CAN1 = 1u << 25;
inline constexpr uint32_t RCC_APB1Periph_BKP = 1u << 27;
inline constexpr uint32_t RCC_APB1Periph_PWR = 1u << 28;

struct RCC_ClocksTypeDef {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;
    uint32_t PCLK1_Frequency;
    uint32_t PCLK2_Frequency;
    uint32_t ADCCLK_Frequency;
};

// Turns the clocks of the named blocks on or off; other enable bits keep their values.
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// Holds the named blocks in reset (ENABLE) or releases them (DISABLE).
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// The clocks running now, computed from the clock configuration registers.
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);

// --- GPIO -------------------------------------------------------------------------------------
inline constexpr uint16_t GPIO_Pin_0 = 0x0001;
inline constexpr uint16_t GPIO_Pin_1 = 0x0002;
inline constexpr uint16_t GPIO_Pin_2 = 0x0004;
inline constexpr uint16_t GPIO_Pin_3 = 0x0008;
inline constexpr uint16_t GPIO_Pin_4 = 0x0010;
inline constexpr uint16_t GPIO_Pin_5 = 0x0020;
inline constexpr uint16_t GPIO_Pin_6 = 0x0040;
inline constexpr uint16_t GPIO_Pin_7 = 0x0080;
inline constexpr uint16_t GPIO_Pin_8 = 0x0100;
inline constexpr uint16_t GPIO_Pin_9 = 0x0200;
inline constexpr uint16_t GPIO_Pin_10 = 0x0400;
inline constexpr uint16_t GPIO_Pin_11 = 0x0800;
inline constexpr uint16_t GPIO_Pin_12 = 0x1000;
inline constexpr uint16_t GPIO_Pin_13 = 0x2000;
inline constexpr uint16_t GPIO_Pin_14 = 0x4000;
inline constexpr uint16_t GPIO_Pin_15 = 0x8000;
inline constexpr uint16_t GPIO_Pin_All = 0xFFFF;

// Output speed: the MODE field of an output pin.
enum GPIOSpeed_TypeDef { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };

// Low nibble: the CNF/MODE bits of an input (MODE 00); bit 4: output, which takes MODE from the
// speed; bits 5 and 6: pull-down or pull-up, selected through the output latch.
enum GPIOMode_TypeDef {
    GPIO_Mode_AIN = 0x00,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_IPD = 0x28,
    GPIO_Mode_IPU = 0x48,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18
};

struct GPIO_InitTypeDef {
    uint16_t GPIO_Pin; // mask of GPIO_Pin_x
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
};

// Each pin in the mask takes the mode and speed; other pins of the port are untouched. A pull-up
// input gets its output latch set (through BSRR), a pull-down input cleared (through BRR).
void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct);
void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct); // all pins, 2 MHz, floating input
#ifndef MMIO_PORT_INLINE_INPUT_READS
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin); // Bit_SET / Bit_RESET
#endif
uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadOutputData(GPIO_TypeDef *GPIOx);
// Single writes to BSRR / BRR: the listed pins change, the others keep their levels.
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
// Writes the whole output register (every pin of the port).
void GPIO_Write(GPIO_TypeDef *GPIOx, uint16_t PortVal);

// Direct port register access. BSRR: a 1 in bits 0..15 sets the pin, in bits 16..31 clears it.
// BRR: a 1 in bits 0..15 clears the pin. IDR: the pins' present levels.
inline void GPIO_WriteBSRR(GPIO_TypeDef *GPIOx, uint32_t mask) {
    mmio_write32(periph_base(GPIOx) + GPIO_BSRR_OFS, mask);
}
inline void GPIO_WriteBRR(GPIO_TypeDef *GPIOx, uint32_t mask) {
    mmio_write32(periph_base(GPIOx) + GPIO_BRR_OFS, mask & 0xFFFFu);
}
inline uint16_t GPIO_ReadIDR(GPIO_TypeDef *GPIOx) {
    return static_cast<uint16_t>(mmio_read32(periph_base(GPIOx) + GPIO_IDR_OFS) & 0xFFFFu);
}
#ifdef MMIO_PORT_INLINE_INPUT_READS
// Where the seam answers input reads inline, the read of an input bit is inline too: a poll of a
// button is then a few instructions in the caller.
inline uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIO_ReadIDR(GPIOx) & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}
#endif

// --- USART ------------------------------------------------------------------------------------
inline constexpr uint16_t USART_WordLength_8b = 0x0000;
inline constexpr uint16_t USART_WordLength_9b = 0x1000;
inline constexpr uint16_t USART_StopBits_1 = 0x0000;
inline constexpr uint16_t USART_StopBits_0_5 = 0x1000;
inline constexpr uint16_t USART_StopBits_2 = 0x2000;
inline constexpr uint16_t USART_StopBits_1_5 = 0x3000;
inline constexpr uint16_t USART_Parity_No = 0x0000;
inline constexpr uint16_t USART_Parity_Even = 0x0400;
inline constexpr uint16_t USART_Parity_Odd = 0x0600;
inline constexpr uint16_t USART_Mode_Rx = 0x0004;
inline constexpr uint16_t USART_Mode_Tx = 0x0008;
inline constexpr uint16_t USART_HardwareFlowControl_None = 0x0000;
inline constexpr uint16_t USART_HardwareFlowControl_RTS = 0x0100;
inline constexpr uint16_t USART_HardwareFlowControl_CTS = 0x0200;
inline constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300;

// Interrupt sources. Bits 0..4: position of the enable bit; bits 5..7: its register (1 CR1,
// 2 CR2, 3 CR3); bits 8..15: position of the status flag in SR.
inline constexpr uint16_t USART_IT_PE = 0x0028;
inline constexpr uint16_t USART_IT_TXE = 0x0727;
inline constexpr uint16_t USART_IT_TC = 0x0626;
inline constexpr uint16_t USART_IT_RXNE = 0x0525;
inline constexpr uint16_t USART_IT_IDLE = 0x0424;
inline constexpr uint16_t USART_IT_LBD = 0x0846;
inline constexpr uint16_t USART_IT_CTS = 0x096A;
inline constexpr uint16_t USART_IT_ERR = 0x0060;
inline constexpr uint16_t USART_IT_ORE = 0x0360;
inline constexpr uint16_t USART_IT_NE = 0x0260;
inline constexpr uint16_t USART_IT_FE = 0x0160;

// Status flags: bits of SR.
inline constexpr uint16_t USART_FLAG_PE = 0x0001;
inline constexpr uint16_t USART_FLAG_FE = 0x0002;
inline constexpr uint16_t USART_FLAG_NE = 0x0004;
inline constexpr uint16_t USART_FLAG_ORE = 0x0008;
inline constexpr uint16_t USART_FLAG_IDLE = 0x0010;
inline constexpr uint16_t USART_FLAG_RXNE = 0x0020;
inline constexpr uint16_t USART_FLAG_TC = 0x0040;
inline constexpr uint16_t USART_FLAG_TXE = 0x0080;
inline constexpr uint16_t USART_FLAG_LBD = 0x0100;
inline constexpr uint16_t USART_FLAG_CTS = 0x0200;

struct USART_InitTypeDef {
    uint32_t USART_BaudRate;
    uint16_t USART_WordLength;
    uint16_t USART_StopBits;
    uint16_t USART_Parity;
    uint16_t USART_Mode;
    uint16_t USART_HardwareFlowControl;
};

// Frame format, directions, flow control and the baud divisor from the bus clock running at the
// call. The port's enable (UE) keeps the value it had.
void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct);
void USART_StructInit(USART_InitTypeDef *USART_InitStruct); // 9600 8N1, Rx+Tx, no flow control
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState);
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef *USARTx); // DR & 0x1FF
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG);
void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG);
// SET when the source's flag and its enable are both set.
ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT);
void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT);

// --- timers (time base) -----------------------------------------------------------------------
inline constexpr uint16_t TIM_CounterMode_Up = 0x0000;
inline constexpr uint16_t TIM_CounterMode_Down = 0x0010;
inline constexpr uint16_t TIM_CounterMode_CenterAligned1 = 0x0020;
inline constexpr uint16_t TIM_CounterMode_CenterAligned2 = 0x0040;
inline constexpr uint16_t TIM_CounterMode_CenterAligned3 = 0x0060;
inline constexpr uint16_t TIM_CKD_DIV1 = 0x0000;
inline constexpr uint16_t TIM_CKD_DIV2 = 0x0100;
inline constexpr uint16_t TIM_CKD_DIV4 = 0x0200;

// Interrupt sources and flags: bits of DIER and SR.
inline constexpr uint16_t TIM_IT_Update = 0x0001;
inline constexpr uint16_t TIM_IT_CC1 = 0x0002;
inline constexpr uint16_t TIM_IT_CC2 = 0x0004;
inline constexpr uint16_t TIM_IT_CC3 = 0x0008;
inline constexpr uint16_t TIM_IT_CC4 = 0x0010;
inline constexpr uint16_t TIM_IT_Trigger = 0x0040;
inline constexpr uint16_t TIM_FLAG_Update = 0x0001;

struct TIM_TimeBaseInitTypeDef {
    uint16_t TIM_Prescaler;
    uint16_t TIM_CounterMode;
    uint16_t TIM_Period;
    uint16_t TIM_ClockDivision;
    uint8_t TIM_RepetitionCounter; // advanced timers only; unused by TIM2..TIM4
};

// Counter mode, clock division, reload and prescaler, then an update event at once: the counter
// restarts from 0, the new prescaler takes effect and the update flag is raised.
void TIM_TimeBaseInit(TIM_TypeDef *TIMx, const TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState);
void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState);
FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, uint16_t TIM_FLAG);
void TIM_ClearFlag(TIM_TypeDef *TIMx, uint16_t TIM_FLAG);
// SET when the source's flag and its enable are both set.
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT);
// Clears the named flags only (the status bits are cleared by writing 0, unaffected by 1).
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT);
uint16_t TIM_GetCounter(TIM_TypeDef *TIMx);
void TIM_SetCounter(TIM_TypeDef *TIMx, uint16_t Counter);
