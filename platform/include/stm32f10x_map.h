// STM32F103 (medium-density) memory map: block base addresses, register offsets and the bits the
// chip-support layer uses, as given by the reference manual's register descriptions.
#pragma once
#include <cstdint>

// --- memory regions ---------------------------------------------------------------------------
inline constexpr uint32_t FLASH_BASE = 0x08000000u;
inline constexpr uint32_t SRAM_BASE = 0x20000000u;
inline constexpr uint32_t PERIPH_BASE = 0x40000000u;
inline constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x10000u;
inline constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x20000u;

// --- peripheral blocks ------------------------------------------------------------------------
inline constexpr uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000u;
// Each block has a 0x400-byte slot, so TIM3 lies at 0x40000400 and TIM4 at 0x40000800.
inline constexpr uint32_t TIM3_BASE = APB1PERIPH_BASE + 0x0400u;
inline constexpr uint32_t TIM4_BASE = APB1PERIPH_BASE + 0x0800u;
inline constexpr uint32_t USART2_BASE = APB1PERIPH_BASE + 0x4400u;
inline constexpr uint32_t USART3_BASE = APB1PERIPH_BASE + 0x4800u;
inline constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr uint32_t EXTI_BASE = APB2PERIPH_BASE + 0x0400u;
// The 0x400 spacing of the ports is relied on by mmio_read32, which takes the port number from
// bits 10 and 11 of the offset from port A's input register: port C gives 0x800 >> 10 = 2.
inline constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800u;
inline constexpr uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00u;
inline constexpr uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000u;
inline constexpr uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400u;
// Port E's offset from port A is 0x1000, outside the mask mmio_read32 tests, so its input reads
// take the general board call.
inline constexpr uint32_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800u;
inline constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800u;
inline constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
// The registers of the flash interface, not the flash memory itself, which starts at FLASH_BASE.
inline constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;

// --- Cortex-M3 system control space -----------------------------------------------------------
inline constexpr uint32_t SCS_BASE = 0xE000E000u;
inline constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

// --- RCC ----------------------------------------------------------------------------------------
inline constexpr uint32_t RCC_CR_OFS = 0x00u;
inline constexpr uint32_t RCC_CFGR_OFS = 0x04u;
inline constexpr uint32_t RCC_CIR_OFS = 0x08u;
inline constexpr uint32_t RCC_APB2RSTR_OFS = 0x0Cu;
inline constexpr uint32_t RCC_APB1RSTR_OFS = 0x10u;
inline constexpr uint32_t RCC_AHBENR_OFS = 0x14u;
// A block's clock must be on before its registers are written, which is why usart3_init enables
// the clocks first.
inline constexpr uint32_t RCC_APB2ENR_OFS = 0x18u;
inline constexpr uint32_t RCC_APB1ENR_OFS = 0x1Cu;
inline constexpr uint32_t RCC_BDCR_OFS = 0x20u;
inline constexpr uint32_t RCC_CSR_OFS = 0x24u;

inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
// The multiplier and source fields in CFGR can be changed only while the PLL is off; wait for this
// bit before selecting the PLL as system clock.
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
// The value is 0, so HSI is selected by clearing the SW field; ORing this in changes nothing.
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1u << 0;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u << 0;
// Read-only echo of SW, two bits higher: a request for the PLL (0x2) shows here as 0x8 once the
// switch has really happened.
inline constexpr uint32_t RCC_CFGR_SWS = 0x3u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << 2;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFu << 4;
inline constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << 4;
inline constexpr uint32_t RCC_CFGR_PPRE1 = 0x7u << 8;
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV1 = 0x0u << 8;
// APB1 may run at 36 MHz at most, so a 72 MHz core needs this divider. With APB1 divided, its
// timers get twice the bus clock, again 72 MHz.
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x4u << 8;
inline constexpr uint32_t RCC_CFGR_PPRE2 = 0x7u << 11;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV1 = 0x0u << 11;
inline constexpr uint32_t RCC_CFGR_ADCPRE = 0x3u << 14;
inline constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16; // 1: HSE (through PLLXTPRE), 0: HSI/2
inline constexpr uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;  // 1: HSE/2 into the PLL
inline constexpr uint32_t RCC_CFGR_PLLMULL = 0xFu << 18; // field value n: x(n+2), 0xF: x16
// Field value 7 means times 9: an 8 MHz input would give 72 MHz.
inline constexpr uint32_t RCC_CFGR_PLLMULL9 = 0x7u << 18;
inline constexpr uint32_t RCC_CFGR_USBPRE = 1u << 22;
inline constexpr uint32_t RCC_CFGR_MCO = 0x7u << 24;

// Clock interrupt register: ready-interrupt enables (bits 8..12) and clear bits (16..20, 23).
inline constexpr uint32_t RCC_CIR_ENABLES = 0x1Fu << 8;
inline constexpr uint32_t RCC_CIR_CLEAR_ALL = 0x009F0000u;

// --- flash interface --------------------------------------------------------------------------
inline constexpr uint32_t FLASH_ACR_OFS = 0x00u;
inline constexpr uint32_t FLASH_ACR_LATENCY = 0x7u;
// Two wait states, needed above 48 MHz; they must be in place before the core switches up to such
// a clock.
inline constexpr uint32_t FLASH_ACR_LATENCY_2 = 0x2u;
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

// --- GPIO ports -------------------------------------------------------------------------------
inline constexpr uint32_t GPIO_CRL_OFS = 0x00u;
// Four configuration bits per pin, pins 8 to 15 here and 0 to 7 in CRL: pin 10 uses bits 8 to 11.
inline constexpr uint32_t GPIO_CRH_OFS = 0x04u;
inline constexpr uint32_t GPIO_IDR_OFS = 0x08u;
inline constexpr uint32_t GPIO_ODR_OFS = 0x0Cu;
// Changes pins in one write, without reading ODR first, so an interrupt cannot cause another pin's
// change to be lost.
inline constexpr uint32_t GPIO_BSRR_OFS = 0x10u;
inline constexpr uint32_t GPIO_BRR_OFS = 0x14u;
inline constexpr uint32_t GPIO_LCKR_OFS = 0x18u;

// --- USART ------------------------------------------------------------------------------------
inline constexpr uint32_t USART_SR_OFS = 0x00u;
// One address for two registers: a write sends a byte, a read takes the received one and clears
// the receive flag.
inline constexpr uint32_t USART_DR_OFS = 0x04u;
// With 16 times oversampling the value is the bus clock divided by the baud rate: 36 MHz / 9600 =
// 3750.
inline constexpr uint32_t USART_BRR_OFS = 0x08u;
inline constexpr uint32_t USART_CR1_OFS = 0x0Cu;
inline constexpr uint32_t USART_CR2_OFS = 0x10u;
inline constexpr uint32_t USART_CR3_OFS = 0x14u;
inline constexpr uint32_t USART_GTPR_OFS = 0x18u;

inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
// Has effect only with PCE set: USART_Parity_Odd (0x0600) is both bits, USART_Parity_Even (0x0400)
// is PCE alone.
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M = 1u << 12;
inline constexpr uint32_t USART_CR1_UE = 1u << 13;
inline constexpr uint32_t USART_CR2_STOP = 0x3u << 12;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;

// --- general-purpose timers (TIM2..TIM4) --------------------------------------------------------
inline constexpr uint32_t TIM_CR1_OFS = 0x00u;
inline constexpr uint32_t TIM_CR2_OFS = 0x04u;
inline constexpr uint32_t TIM_SMCR_OFS = 0x08u;
inline constexpr uint32_t TIM_DIER_OFS = 0x0Cu;
inline constexpr uint32_t TIM_SR_OFS = 0x10u;
inline constexpr uint32_t TIM_EGR_OFS = 0x14u;
inline constexpr uint32_t TIM_CNT_OFS = 0x24u;
// Divides by the value plus one, and a new value waits for the next update event before it takes
// effect.
inline constexpr uint32_t TIM_PSC_OFS = 0x28u;
// The counter runs from 0 up to and including this value, so 499 makes 500 counts.
inline constexpr uint32_t TIM_ARR_OFS = 0x2Cu;

inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr uint32_t TIM_CR1_DIR = 1u << 4;
inline constexpr uint32_t TIM_CR1_CMS = 0x3u << 5;
inline constexpr uint32_t TIM_CR1_CKD = 0x3u << 8;
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;
// Stays up until software writes 0 to it; a handler that returned without clearing it would be
// entered again.
inline constexpr uint32_t TIM_SR_UIF = 1u << 0;

// --- SysTick ----------------------------------------------------------------------------------
inline constexpr uint32_t SysTick_CTRL_ADDR = SysTick_BASE + 0x0u;
inline constexpr uint32_t SysTick_LOAD_ADDR = SysTick_BASE + 0x4u;
// A write of any value clears the counter to 0 and COUNTFLAG with it.
inline constexpr uint32_t SysTick_VAL_ADDR = SysTick_BASE + 0x8u;
inline constexpr uint32_t SysTick_CALIB_ADDR = SysTick_BASE + 0xCu;

inline constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2; // 1: core clock, 0: core clock / 8
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
// 24 bits, and the period is the reload plus one: at most 16777216 clocks, about 233 ms at 72 MHz.
inline constexpr uint32_t SysTick_LOAD_RELOAD = 0x00FFFFFFu;

// --- NVIC -------------------------------------------------------------------------------------
inline constexpr uint32_t NVIC_ISER_ADDR = NVIC_BASE + 0x000u; // set-enable, one bit per IRQ
// Zeros written to the set and clear registers have no effect, so no read is needed first. IRQ 39
// is bit 7 of the second word.
inline constexpr uint32_t NVIC_ICER_ADDR = NVIC_BASE + 0x080u; // clear-enable
inline constexpr uint32_t NVIC_ISPR_ADDR = NVIC_BASE + 0x100u; // set-pending
inline constexpr uint32_t NVIC_ICPR_ADDR = NVIC_BASE + 0x180u; // clear-pending
inline constexpr uint32_t NVIC_IABR_ADDR = NVIC_BASE + 0x200u; // active
inline constexpr uint32_t NVIC_IPR_ADDR = NVIC_BASE + 0x300u;  // priority, one byte per IRQ

// --- system control block ---------------------------------------------------------------------
inline constexpr uint32_t SCB_CPUID_ADDR = SCB_BASE + 0x00u;
inline constexpr uint32_t SCB_ICSR_ADDR = SCB_BASE + 0x04u;
inline constexpr uint32_t SCB_VTOR_ADDR = SCB_BASE + 0x08u;
inline constexpr uint32_t SCB_AIRCR_ADDR = SCB_BASE + 0x0Cu;
// Exception n has byte n - 4: SysTick, exception 15, is byte 11, at 0xE000ED23.
inline constexpr uint32_t SCB_SHPR_ADDR = SCB_BASE + 0x18u; // priorities of exceptions 4..15, bytes
inline constexpr uint32_t SCB_SHPR3_ADDR = SCB_BASE + 0x20u;

// A write to AIRCR without this key in the upper half is ignored.
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
// The upper half does not read back as the key, so a read-modify-write must clear it with this
// mask before ORing the key in.
inline constexpr uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP = 0x7u << 8;
inline constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;

// Implemented priority bits per interrupt (the upper four of each priority byte).
inline constexpr uint32_t NVIC_PRIO_BITS = 4u;
