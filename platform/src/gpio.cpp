// General-purpose I/O ports: pin configuration, pin levels.
#include "platform.h"

namespace {

// Writes the 4-bit configuration `cfg` into the nibbles of the pins of `pins8` (a mask of 8
// pins) in the configuration register at `addr`, in one read and one write.
void configure_half(uint32_t addr, uint32_t pins8, uint32_t cfg) {
    uint32_t reg = mmio_read32(addr);
    for (unsigned pin = 0; pin < 8; ++pin) {
        if (pins8 & (1u << pin)) {
            const unsigned shift = pin * 4u;
            reg = (reg & ~(0xFu << shift)) | (cfg << shift);
        }
    }
    mmio_write32(addr, reg);
}

} // namespace

void GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_InitStruct) {
    const uint32_t base = periph_base(GPIOx);
    const uint32_t mode = static_cast<uint32_t>(GPIO_InitStruct->GPIO_Mode);
    const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
    uint32_t cfg = mode & 0x0Fu;
    if (mode & 0x10u) // output: MODE bits from the speed
        cfg |= static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) & 0x3u;

    // The pull direction of an input with pull is the pin's output latch.
    if (mode == GPIO_Mode_IPU)
        mmio_write32(base + GPIO_BSRR_OFS, pins);
    else if (mode == GPIO_Mode_IPD)
        mmio_write32(base + GPIO_BRR_OFS, pins);

    if (pins & 0x00FFu)
        configure_half(base + GPIO_CRL_OFS, pins & 0xFFu, cfg);
    if (pins & 0xFF00u)
        configure_half(base + GPIO_CRH_OFS, pins >> 8, cfg);
}

void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct) {
    GPIO_InitStruct->GPIO_Pin = GPIO_Pin_All;
    GPIO_InitStruct->GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_InitStruct->GPIO_Mode = GPIO_Mode_IN_FLOATING;
}

#ifndef MMIO_PORT_INLINE_INPUT_READS
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIO_ReadIDR(GPIOx) & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}
#endif

uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx) {
    return GPIO_ReadIDR(GPIOx);
}

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIO_ReadOutputData(GPIOx) & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

uint16_t GPIO_ReadOutputData(GPIO_TypeDef *GPIOx) {
    return static_cast<uint16_t>(mmio_read32(periph_base(GPIOx) + GPIO_ODR_OFS) & 0xFFFFu);
}

void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIO_WriteBSRR(GPIOx, GPIO_Pin);
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIO_WriteBRR(GPIOx, GPIO_Pin);
}

void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
    if (BitVal != Bit_RESET)
        GPIO_WriteBSRR(GPIOx, GPIO_Pin);
    else
        GPIO_WriteBRR(GPIOx, GPIO_Pin);
}

void GPIO_Write(GPIO_TypeDef *GPIOx, uint16_t PortVal) {
    mmio_write32(periph_base(GPIOx) + GPIO_ODR_OFS, PortVal);
}
