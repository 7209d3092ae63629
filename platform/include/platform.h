// The chip-support layer the firmware includes: register map, peripheral operations, core access
// and device support, reaching the hardware only through the MMIO seam of mmio_port.h.
#pragma once
#include "mmio_port.h"
#include "stm32f10x_map.h"
#include "stm32f10x_periph.h"
#include "cortex_m3.h"
#include "system_stm32f10x.h"

// Interrupt entries the vector table names; the firmware defines them.
extern "C" {
void SysTick_Handler(void);
void TIM2_IRQHandler(void);
void USART3_IRQHandler(void);
}
