// Nested vectored interrupt controller, system control block and SysTick.
#include "platform.h"

namespace {

// Address of the priority byte of an exception: IPR for device interrupts, SHPR for the
// configurable system exceptions (4..15, IRQn -12..-1).
uint32_t priority_byte(IRQn_Type IRQn) {
    const int n = static_cast<int>(IRQn);
    if (n >= 0)
        return NVIC_IPR_ADDR + static_cast<uint32_t>(n);
    return SCB_SHPR_ADDR + ((static_cast<uint32_t>(n) & 0xFu) - 4u);
}

bool is_device_irq(IRQn_Type IRQn) {
    return static_cast<int>(IRQn) >= 0;
}
uint32_t word_of(IRQn_Type IRQn) {
    return (static_cast<uint32_t>(IRQn) >> 5) * 4u;
}
uint32_t bit_of(IRQn_Type IRQn) {
    return 1u << (static_cast<uint32_t>(IRQn) & 0x1Fu);
}

} // namespace

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
    mmio_write32(SCB_AIRCR_ADDR, SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP));
}

void NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    uint32_t v = mmio_read32(SCB_AIRCR_ADDR);
    v &= ~(SCB_AIRCR_VECTKEY_MASK | SCB_AIRCR_PRIGROUP);
    mmio_write32(SCB_AIRCR_ADDR, v | SCB_AIRCR_VECTKEY | ((PriorityGroup & 7u) << 8));
}

uint32_t NVIC_GetPriorityGrouping() {
    return (mmio_read32(SCB_AIRCR_ADDR) & SCB_AIRCR_PRIGROUP) >> 8;
}

void NVIC_Init(const NVIC_InitTypeDef *NVIC_InitStruct) {
    const auto channel = static_cast<IRQn_Type>(NVIC_InitStruct->NVIC_IRQChannel);
    if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
        NVIC_DisableIRQ(channel);
        return;
    }
    // PRIGROUP g splits the 4 implemented bits into 7 - g pre-emption bits (at most 4) and
    // g - 3 sub-priority bits. With g below 3 there are no sub-priority bits and the library's
    // pre-emption shift runs out of range, which the core turns into 0: the priority is 0
    // whatever the fields say. The reset grouping, 0, is such a case.
    const uint32_t group = NVIC_GetPriorityGrouping();
    uint32_t priority = 0;
    if (group >= 3u) {
        const uint32_t sub_bits = group - 3u;
        const uint32_t sub_mask = (1u << sub_bits) - 1u;
        priority = (static_cast<uint32_t>(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority)
                    << sub_bits) |
                   (NVIC_InitStruct->NVIC_IRQChannelSubPriority & sub_mask);
    }
    mmio_write8(priority_byte(channel), static_cast<uint8_t>((priority << 4) & 0xFFu));
    NVIC_EnableIRQ(channel);
}

void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset) {
    mmio_write32(SCB_VTOR_ADDR, NVIC_VectTab | (Offset & 0x1FFFFF80u));
}

void NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn))
        mmio_write32(NVIC_ISER_ADDR + word_of(IRQn), bit_of(IRQn));
}

void NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn))
        mmio_write32(NVIC_ICER_ADDR + word_of(IRQn), bit_of(IRQn));
}

uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    if (!is_device_irq(IRQn))
        return 0;
    return (mmio_read32(NVIC_ISPR_ADDR + word_of(IRQn)) & bit_of(IRQn)) != 0 ? 1u : 0u;
}

void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn))
        mmio_write32(NVIC_ISPR_ADDR + word_of(IRQn), bit_of(IRQn));
}

void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (is_device_irq(IRQn))
        mmio_write32(NVIC_ICPR_ADDR + word_of(IRQn), bit_of(IRQn));
}

uint32_t NVIC_GetActive(IRQn_Type IRQn) {
    if (!is_device_irq(IRQn))
        return 0;
    return (mmio_read32(NVIC_IABR_ADDR + word_of(IRQn)) & bit_of(IRQn)) != 0 ? 1u : 0u;
}

void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    mmio_write8(priority_byte(IRQn),
                static_cast<uint8_t>((priority << (8u - NVIC_PRIO_BITS)) & 0xFFu));
}

uint32_t NVIC_GetPriority(IRQn_Type IRQn) {
    return static_cast<uint32_t>(mmio_read8(priority_byte(IRQn))) >> (8u - NVIC_PRIO_BITS);
}

uint32_t SysTick_Config(uint32_t ticks) {
    // The reload is ticks - 1 in 24 bits; 0 ticks would stop the counter for good.
    if (ticks == 0u || ticks > SysTick_LOAD_RELOAD)
        return 1;
    mmio_write32(SysTick_LOAD_ADDR, ticks - 1u);
    NVIC_SetPriority(SysTick_IRQn, (1u << NVIC_PRIO_BITS) - 1u);
    mmio_write32(SysTick_VAL_ADDR, 0);
    mmio_write32(SysTick_CTRL_ADDR,
                 SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
    return 0;
}
