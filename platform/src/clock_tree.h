// The clock tree as the RCC configuration register selects it: shared by RCC_GetClocksFreq and
// SystemCoreClockUpdate.
#pragma once
#include "stm32f10x_map.h"
#include "system_stm32f10x.h"
#include <cstdint>

namespace clock_tree {

// System clock from CFGR: the switch status, and for the PLL its source, pre-divider and
// multiplier (field n multiplies by n + 2, at most 16).
inline uint32_t sysclk_hz(uint32_t cfgr) {
    switch ((cfgr & RCC_CFGR_SWS) >> 2) {
    case 1:
        return HSE_VALUE;
    case 2: {
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2u;
        if (mul > 16u)
            mul = 16u;
        uint32_t in = HSI_VALUE / 2u;
        if (cfgr & RCC_CFGR_PLLSRC)
            in = (cfgr & RCC_CFGR_PLLXTPRE) ? HSE_VALUE / 2u : HSE_VALUE;
        return in * mul;
    }
    default: // HSI, and the reserved value 3
        return HSI_VALUE;
    }
}

// AHB prescaler as a right shift: 0xxx: /1, 1000: /2 ... 1011: /16, 1100: /64 ... 1111: /512.
inline unsigned ahb_shift(uint32_t cfgr) {
    static constexpr uint8_t shifts[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return shifts[(cfgr & RCC_CFGR_HPRE) >> 4];
}

// APB prescaler field (3 bits) as a right shift: 0xx: /1, 100: /2 ... 111: /16.
inline unsigned apb_shift(uint32_t field) {
    static constexpr uint8_t shifts[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    return shifts[field & 7u];
}

inline uint32_t hclk_hz(uint32_t cfgr) {
    return sysclk_hz(cfgr) >> ahb_shift(cfgr);
}

} // namespace clock_tree
