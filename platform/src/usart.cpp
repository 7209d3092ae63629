// Universal synchronous/asynchronous receiver-transmitters: frame format, baud divisor, enables,
// data and status.
#include "platform.h"

namespace {

uint32_t reg(USART_TypeDef *USARTx, uint32_t offset) {
    return periph_base(USARTx) + offset;
}

// Control register that holds the enable bit of an interrupt source (bits 5..7 of the source).
uint32_t it_enable_reg(USART_TypeDef *USARTx, uint16_t USART_IT) {
    switch ((USART_IT >> 5) & 0x7u) {
    case 2:
        return reg(USARTx, USART_CR2_OFS);
    case 3:
        return reg(USARTx, USART_CR3_OFS);
    default:
        return reg(USARTx, USART_CR1_OFS);
    }
}

uint32_t it_enable_mask(uint16_t USART_IT) {
    return 1u << (USART_IT & 0x1Fu);
}
uint32_t it_flag_mask(uint16_t USART_IT) {
    return 1u << ((USART_IT >> 8) & 0x1Fu);
}

// Baud divisor with 16x oversampling: mantissa (bits 15..4) and sixteenths (bits 3..0) of
// pclk / (16 x baud), the sixteenths rounded to nearest. A fraction that rounds up to 16/16
// carries into the mantissa. Computed in hundredths, 25 x pclk / (4 x baud) = 100 x pclk / (16 x
// baud), which fits 32 bits for every bus clock this chip can make (at most 128 MHz).
uint32_t baud_divisor(uint32_t pclk, uint32_t baud) {
    if (baud == 0)
        return 0xFFFFu; // the slowest rate the register can hold
    if (baud > pclk / 16u)
        return 0x10u; // faster than the bus allows: the fastest valid divisor, 1
    const uint32_t hundredths = (25u * pclk) / (4u * baud);
    uint32_t mantissa = hundredths / 100u;
    uint32_t sixteenths = ((hundredths - 100u * mantissa) * 16u + 50u) / 100u;
    if (sixteenths >= 16u) {
        ++mantissa;
        sixteenths -= 16u;
    }
    if (mantissa > 0xFFFu)
        return 0xFFFFu;
    return (mantissa << 4) | sixteenths;
}

} // namespace

void USART_Init(USART_TypeDef *USARTx, const USART_InitTypeDef *USART_InitStruct) {
    const uint32_t cr2 = mmio_read32(reg(USARTx, USART_CR2_OFS)) & ~USART_CR2_STOP;
    mmio_write32(reg(USARTx, USART_CR2_OFS),
                 cr2 | (USART_InitStruct->USART_StopBits & USART_CR2_STOP));

    // Word length, parity and directions; UE and the interrupt enables keep their values.
    const uint32_t cr1_fields =
        USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
    const uint32_t cr1_new = (static_cast<uint32_t>(USART_InitStruct->USART_WordLength) |
                              USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode) &
                             cr1_fields;
    const uint32_t cr1 = mmio_read32(reg(USARTx, USART_CR1_OFS)) & ~cr1_fields;
    mmio_write32(reg(USARTx, USART_CR1_OFS), cr1 | cr1_new);

    const uint32_t flow = USART_CR3_RTSE | USART_CR3_CTSE;
    const uint32_t cr3 = mmio_read32(reg(USARTx, USART_CR3_OFS)) & ~flow;
    mmio_write32(reg(USARTx, USART_CR3_OFS),
                 cr3 | (USART_InitStruct->USART_HardwareFlowControl & flow));

    // USART1 sits on APB2, the others on APB1.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const uint32_t pclk =
        periph_base(USARTx) == USART1_BASE ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    mmio_write32(reg(USARTx, USART_BRR_OFS), baud_divisor(pclk, USART_InitStruct->USART_BaudRate));
}

void USART_StructInit(USART_InitTypeDef *USART_InitStruct) {
    USART_InitStruct->USART_BaudRate = 9600;
    USART_InitStruct->USART_WordLength = USART_WordLength_8b;
    USART_InitStruct->USART_StopBits = USART_StopBits_1;
    USART_InitStruct->USART_Parity = USART_Parity_No;
    USART_InitStruct->USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_InitStruct->USART_HardwareFlowControl = USART_HardwareFlowControl_None;
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    const uint32_t cr1 = mmio_read32(reg(USARTx, USART_CR1_OFS));
    mmio_write32(reg(USARTx, USART_CR1_OFS),
                 NewState != DISABLE ? (cr1 | USART_CR1_UE) : (cr1 & ~USART_CR1_UE));
}

void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState) {
    const uint32_t addr = it_enable_reg(USARTx, USART_IT);
    const uint32_t v = mmio_read32(addr);
    const uint32_t mask = it_enable_mask(USART_IT);
    mmio_write32(addr, NewState != DISABLE ? (v | mask) : (v & ~mask));
}

void USART_SendData(USART_TypeDef *USARTx, uint16_t Data) {
    mmio_write32(reg(USARTx, USART_DR_OFS), Data & 0x1FFu);
}

uint16_t USART_ReceiveData(USART_TypeDef *USARTx) {
    return static_cast<uint16_t>(mmio_read32(reg(USARTx, USART_DR_OFS)) & 0x1FFu);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
    return (mmio_read32(reg(USARTx, USART_SR_OFS)) & USART_FLAG) != 0 ? SET : RESET;
}

// The clearable flags (CTS, LBD, TC, RXNE) clear on a written 0; 1s leave every flag alone.
void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
    mmio_write32(reg(USARTx, USART_SR_OFS), ~static_cast<uint32_t>(USART_FLAG) & 0x3FFu);
}

ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT) {
    if ((mmio_read32(it_enable_reg(USARTx, USART_IT)) & it_enable_mask(USART_IT)) == 0)
        return RESET;
    return (mmio_read32(reg(USARTx, USART_SR_OFS)) & it_flag_mask(USART_IT)) != 0 ? SET : RESET;
}

void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT) {
    mmio_write32(reg(USARTx, USART_SR_OFS), ~it_flag_mask(USART_IT) & 0x3FFu);
}
