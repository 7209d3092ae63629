// The peripheral model tests' shared set-up: register addresses and bits from the board's
// description and the register map, and a board driven through its bus as the firmware drives it.
#pragma once
#include "vboard/board.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace modeltest {

namespace lay = vb::layout;

using vb::Tick;

inline constexpr uint32_t kRcc = lay::kRcc.base, kRccCr = kRcc + RCC_CR_OFS,
                          kRccCfgr = kRcc + RCC_CFGR_OFS, kRccApb2Enr = kRcc + RCC_APB2ENR_OFS,
                          kRccApb1Enr = kRcc + RCC_APB1ENR_OFS;
inline constexpr uint32_t kFlashAcr = lay::kFlashIf.base + FLASH_ACR_OFS;
inline constexpr uint32_t kAfio = lay::kAfio.base;
inline constexpr uint32_t kGpioA = lay::kGpioA.base, kGpioB = lay::kGpioB.base;
// These are offsets, not addresses as in the groups around them: add kGpioA or kGpioB before use,
// as pin_mode() does.
inline constexpr uint32_t kCrl = GPIO_CRL_OFS, kCrh = GPIO_CRH_OFS, kIdr = GPIO_IDR_OFS,
                          kOdr = GPIO_ODR_OFS, kBsrr = GPIO_BSRR_OFS, kBrr = GPIO_BRR_OFS;
// kBrrReg is the baud rate register's address; kBrr above is the GPIO bit reset offset.
inline constexpr uint32_t kUsart = lay::kUsart3.base, kSr = kUsart + USART_SR_OFS,
                          kDr = kUsart + USART_DR_OFS, kBrrReg = kUsart + USART_BRR_OFS,
                          kCr1 = kUsart + USART_CR1_OFS, kCr2 = kUsart + USART_CR2_OFS;
inline constexpr uint32_t kTim = lay::kTim2.base, kTimCr1 = kTim + TIM_CR1_OFS,
                          kTimDier = kTim + TIM_DIER_OFS, kTimSr = kTim + TIM_SR_OFS,
                          kTimEgr = kTim + TIM_EGR_OFS, kTimCnt = kTim + TIM_CNT_OFS,
                          kTimPsc = kTim + TIM_PSC_OFS, kTimArr = kTim + TIM_ARR_OFS;

inline constexpr uint32_t kApb2Afio = lay::kAfio.enable, kApb2IopA = lay::kGpioA.enable,
                          kApb2IopB = lay::kGpioB.enable;
inline constexpr uint32_t kApb1Tim2 = lay::kTim2.enable, kApb1Usart3 = lay::kUsart3.enable;

// USART bits
inline constexpr uint32_t kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kRxne = 1u << 5,
                          kTc = 1u << 6, kTxe = 1u << 7, kPe = 1u << 0;
// Control register 1 bits, for kCr1. kRxneIe has the same value as the status bit kRxne but
// belongs to another register.
inline constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5, kTcIe = 1u << 6,
                          kPs = 1u << 9, kPce = 1u << 10, kM = 1u << 12, kUe = 1u << 13;
// The divisor counts sixteenths: 52 * 16 + 1 = 833, and 8 MHz / 833 is about 9604 baud.
inline constexpr uint32_t kBrr9600At8MHz = 833; // 52 1/16
inline constexpr unsigned kUsart3Irq = unsigned(lay::kUsart3.irq),
                          kTim2Irq = unsigned(lay::kTim2.irq);

// RCC bits
inline constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24,
                          kPllRdy = 1u << 25;
// The clock switch is asked for in one field and confirmed in the next, so kSwsPll is the value of
// kSwPll two bits higher.
inline constexpr uint32_t kPllSrcHse = 1u << 16, kPpre1Div2 = 4u << 8, kSwPll = 2u,
                          kSwsPll = 2u << 2;
// The field holds the factor less 2: 9 gives 7 << 18 = 0x1C0000. A factor below 2 would wrap
// round.
inline constexpr uint32_t pll_mul(unsigned m) {
    return (m - 2) << 18;
}

// A register access costs one core cycle, so that the timing checks below see the models' own
// timing and not the CPU model's.
inline vb::Board::Options model_options() {
    vb::Board::Options o;
    o.costs.bus_access = 1;
    o.costs.gpio_read = 1;
    return o;
}

// The test framework builds a new fixture for each test, so no board state carries over. A derived
// fixture can pass other options to the constructor.
class ModelTest : public ::testing::Test {
  protected:
    explicit ModelTest(vb::Board::Options opt = model_options()) : board(std::move(opt)) {}
    uint32_t rd(uint32_t addr) { return board.bus_read(addr, 4); }
    void wr(uint32_t addr, uint32_t v) { board.bus_write(addr, v, 4); }
    // Takes two bus accesses, a read and then a write, so any effect that reading the register has
    // happens too.
    void set_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) | bits); }
    void run_to(Tick t) { board.run_until(t); }
    size_t logged(const char *text) const {
        return const_cast<vb::Board &>(board).log().count(text);
    }
    // Mode nibble (CNF and MODE) of one pin.
    void pin_mode(uint32_t port, unsigned pin, uint32_t nibble) {
        // Pins 0 to 7 are set up in CRL and 8 to 15 in CRH, four bits each. Pin 10 is in CRH at
        // shift 8, mask 0xF00. The other pins keep their mode; nibble must not exceed 0xF, or it
        // would spill into the next pin.
        const uint32_t reg = port + (pin < 8 ? kCrl : kCrh);
        const unsigned shift = (pin % 8) * 4;
        wr(reg, (rd(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    vb::Board board;
};

} // namespace modeltest
