// The virtual board's peripheral models, driven through the bus as the firmware would: reset
// values, clock start-up and gating, GPIO levels, the USART's flags and line timing, TIM2's update
// timing.
#include "vboard/board.h"
#include "vboard/serial_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vb::Tick;

namespace lay = vb::layout;
constexpr uint32_t kRcc = lay::kRcc.base, kRccCr = kRcc + RCC_CR_OFS,
                   kRccCfgr = kRcc + RCC_CFGR_OFS, kRccApb2Enr = kRcc + RCC_APB2ENR_OFS,
                   kRccApb1Enr = kRcc + RCC_APB1ENR_OFS;
constexpr uint32_t kFlashAcr = lay::kFlashIf.base + FLASH_ACR_OFS;
constexpr uint32_t kAfio = lay::kAfio.base;
constexpr uint32_t kGpioA = lay::kGpioA.base, kGpioB = lay::kGpioB.base;
constexpr uint32_t kCrl = GPIO_CRL_OFS, kCrh = GPIO_CRH_OFS, kIdr = GPIO_IDR_OFS,
                   kOdr = GPIO_ODR_OFS, kBsrr = GPIO_BSRR_OFS, kBrr = GPIO_BRR_OFS;
constexpr uint32_t kUsart = lay::kUsart3.base, kSr = kUsart + USART_SR_OFS,
                   kDr = kUsart + USART_DR_OFS, kBrrReg = kUsart + USART_BRR_OFS,
                   kCr1 = kUsart + USART_CR1_OFS, kCr2 = kUsart + USART_CR2_OFS;
constexpr uint32_t kTim = lay::kTim2.base, kTimCr1 = kTim + TIM_CR1_OFS,
                   kTimDier = kTim + TIM_DIER_OFS, kTimSr = kTim + TIM_SR_OFS,
                   kTimEgr = kTim + TIM_EGR_OFS, kTimCnt = kTim + TIM_CNT_OFS,
                   kTimPsc = kTim + TIM_PSC_OFS, kTimArr = kTim + TIM_ARR_OFS;

constexpr uint32_t kApb2Afio = lay::kAfio.enable, kApb2IopA = lay::kGpioA.enable,
                   kApb2IopB = lay::kGpioB.enable;
constexpr uint32_t kApb1Tim2 = lay::kTim2.enable, kApb1Usart3 = lay::kUsart3.enable;

// USART bits
constexpr uint32_t kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kRxne = 1u << 5, kTc = 1u << 6,
                   kTxe = 1u << 7, kPe = 1u << 0;
constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5, kTcIe = 1u << 6, kPs = 1u << 9,
                   kPce = 1u << 10, kM = 1u << 12, kUe = 1u << 13;
constexpr uint32_t kBrr9600At8MHz = 833; // 52 1/16
constexpr unsigned kUsart3Irq = unsigned(lay::kUsart3.irq), kTim2Irq = unsigned(lay::kTim2.irq);

// A register access costs one core cycle, so that the timing checks below see the models' own
// timing and not the CPU model's.
vb::Board::Options model_options() {
    vb::Board::Options o;
    o.costs.bus_access = 1;
    return o;
}

class ModelTest : public ::testing::Test {
  protected:
    explicit ModelTest(vb::Board::Options opt = model_options()) : board(std::move(opt)) {}
    uint32_t rd(uint32_t addr) { return board.bus_read(addr, 4); }
    void wr(uint32_t addr, uint32_t v) { board.bus_write(addr, v, 4); }
    void set_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) | bits); }
    void run_to(Tick t) { board.run_until(t); }
    size_t logged(const char *text) const {
        return const_cast<vb::Board &>(board).log().count(text);
    }
    // Mode nibble (CNF and MODE) of one pin.
    void pin_mode(uint32_t port, unsigned pin, uint32_t nibble) {
        const uint32_t reg = port + (pin < 8 ? kCrl : kCrh);
        const unsigned shift = (pin % 8) * 4;
        wr(reg, (rd(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    vb::Board board;
};

// --- reset values and clock gating ------------------------------------------------------------

TEST_F(ModelTest, RegistersComeOutOfResetWithTheChipsValues) {
    wr(kRccApb2Enr, kApb2IopA | kApb2IopB | kApb2Afio);
    wr(kRccApb1Enr, kApb1Tim2 | kApb1Usart3);
    struct Row {
        const char *name;
        uint32_t addr, value;
    } rows[] = {
        {"RCC_CR", kRccCr, 0x00000083},
        {"RCC_CFGR", kRccCfgr, 0},
        {"RCC_AHBENR", kRcc + 0x14, 0x14},
        {"RCC_CSR", kRcc + 0x24, 0x0C000000},
        {"FLASH_ACR", kFlashAcr, 0x30},
        {"GPIOA_CRL", kGpioA + kCrl, 0x44444444},
        {"GPIOB_CRH", kGpioB + kCrh, 0x44444444},
        {"GPIOA_ODR", kGpioA + kOdr, 0},
        {"USART3_SR", kSr, 0x00C0},
        {"USART3_CR1", kCr1, 0},
        {"TIM2_ARR", kTimArr, 0xFFFF},
        {"TIM2_SR", kTimSr, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rd(r.addr), r.value) << r.name;
    EXPECT_EQ(board.rcc().sysclk_hz(), 8'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 8'000'000u);
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

TEST_F(ModelTest, UnclockedBlocksIgnoreWritesReadZeroAndLogOncePerEpisode) {
    struct Row {
        const char *name;
        uint32_t reg, value, enable_reg, enable_bit, reset_value;
    } rows[] = {
        {"GPIOA", kGpioA + kCrl, 0x11111111, kRccApb2Enr, kApb2IopA, 0x44444444},
        {"USART3", kBrrReg, 0x341, kRccApb1Enr, kApb1Usart3, 0},
        {"TIM2", kTimArr, 0x1234, kRccApb1Enr, kApb1Tim2, 0xFFFF},
        {"AFIO", kAfio + 0x08, 0x1, kRccApb2Enr, kApb2Afio, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        board.log().clear();
        const std::string msg = std::string("write to ") + r.name + " while its clock is off";
        wr(r.reg, r.value);
        wr(r.reg, r.value);
        EXPECT_EQ(logged(msg.c_str()), 1u) << board.log().dump();
        EXPECT_EQ(rd(r.reg), 0u);
        set_bits(r.enable_reg, r.enable_bit);
        EXPECT_EQ(rd(r.reg), r.reset_value) << "the unclocked write must not land";
        wr(r.enable_reg, 0);
        wr(r.reg, r.value);
        EXPECT_EQ(logged(msg.c_str()), 2u) << "a new clock-off episode is logged again";
    }
}

TEST_F(ModelTest, RccResetBitsPutEachBlockBackToItsResetState) {
    wr(kRccApb2Enr, kApb2IopA | kApb2IopB | kApb2Afio);
    wr(kRccApb1Enr, kApb1Tim2 | kApb1Usart3);
    const uint32_t apb2rstr = kRcc + RCC_APB2RSTR_OFS, apb1rstr = kRcc + RCC_APB1RSTR_OFS;
    struct Row {
        const char *name;
        uint32_t reg, value, reset_reg, reset_bit, reset_value;
    } rows[] = {
        {"GPIOA", kGpioA + kCrl, 0x11111111, apb2rstr, 1u << 2, 0x44444444},
        {"GPIOB", kGpioB + kOdr, 0x00F0, apb2rstr, 1u << 3, 0},
        {"AFIO", kAfio + 0x08, 0x1, apb2rstr, 1u << 0, 0},
        {"USART3", kBrrReg, 0x341, apb1rstr, 1u << 18, 0},
        {"TIM2", kTimArr, 0x1234, apb1rstr, 1u << 0, 0xFFFF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        wr(r.reg, r.value);
        ASSERT_EQ(rd(r.reg), r.value);
        wr(r.reset_reg, r.reset_bit);
        wr(r.reset_reg, 0);
        EXPECT_EQ(rd(r.reg), r.reset_value);
    }
    // A reset bit of a block the board does not model resets none of the others.
    wr(kGpioA + kCrl, 0x11111111);
    wr(apb2rstr, 1u << 5); // port D
    wr(apb2rstr, 0);
    EXPECT_EQ(rd(kGpioA + kCrl), 0x11111111u);
}

// The board's description against the reference manual's memory map, vector table and RCC bits,
// written out here independently of the register map the description is built from.
TEST(BoardLayout, BlocksSitWhereTheReferenceManualPutsThem) {
    namespace lay = vb::layout;
    struct Row {
        const lay::Block &block;
        uint32_t base;
        lay::Bus bus;
        uint32_t enable;
        int irq;
    } rows[] = {
        {lay::kTim2, 0x40000000, lay::Bus::apb1, 1u << 0, 28},
        {lay::kUsart3, 0x40004800, lay::Bus::apb1, 1u << 18, 39},
        {lay::kAfio, 0x40010000, lay::Bus::apb2, 1u << 0, lay::kNoIrq},
        {lay::kGpioA, 0x40010800, lay::Bus::apb2, 1u << 2, lay::kNoIrq},
        {lay::kGpioB, 0x40010C00, lay::Bus::apb2, 1u << 3, lay::kNoIrq},
        {lay::kGpioC, 0x40011000, lay::Bus::apb2, 1u << 4, lay::kNoIrq},
        {lay::kRcc, 0x40021000, lay::Bus::ahb, 0, lay::kNoIrq},
        {lay::kFlashIf, 0x40022000, lay::Bus::ahb, 0, lay::kNoIrq},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block.name);
        EXPECT_EQ(r.block.base, r.base);
        EXPECT_EQ(r.block.bus, r.bus);
        EXPECT_EQ(r.block.enable, r.enable);
        EXPECT_EQ(r.block.reset, r.enable) << "reset bits sit where the enable bits do";
        EXPECT_EQ(r.block.irq, r.irq);
        EXPECT_TRUE(lay::kPeripherals.contains(r.block.base + r.block.size - 1));
    }
    EXPECT_EQ(lay::kBlocks.size(), std::size(rows));
    EXPECT_EQ(lay::kFlash.base, 0x08000000u);
    EXPECT_EQ(lay::kFlash.size, 64u << 10);
    EXPECT_EQ(lay::kRam.base, 0x20000000u);
    EXPECT_EQ(lay::kRam.size, 20u << 10);
    EXPECT_EQ(lay::kScs.base, 0xE000E000u);
}

// --- clocks -----------------------------------------------------------------------------------

constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr uint32_t kPllSrcHse = 1u << 16, kPpre1Div2 = 4u << 8, kSwPll = 2u, kSwsPll = 2u << 2;
constexpr uint32_t pll_mul(unsigned m) {
    return (m - 2) << 18;
}

TEST_F(ModelTest, CrystalThenPllStartAfterTheirStartUpTimesAndTheSwitchFollows) {
    const vb::Rcc::Options times{};
    // The crystal: the chip datasheet's typical start-up time of an 8 MHz crystal, 2 ms.
    const Tick t0 = board.now();
    set_bits(kRccCr, kHseOn);
    run_to(t0 + vb::from_ms(2) - vb::from_us(10));
    EXPECT_FALSE(rd(kRccCr) & kHseRdy);
    run_to(t0 + vb::from_ms(2) + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kHseRdy);

    wr(kFlashAcr, 0x12); // prefetch, 2 wait states
    wr(kRccCfgr, kPllSrcHse | pll_mul(9) | kPpre1Div2);
    const Tick t1 = board.now();
    set_bits(kRccCr, kPllOn);
    run_to(t1 + times.pll_lock - vb::from_us(10));
    EXPECT_FALSE(rd(kRccCr) & kPllRdy);
    run_to(t1 + times.pll_lock + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kPllRdy);

    set_bits(kRccCfgr, kSwPll);
    EXPECT_EQ(rd(kRccCfgr) & (3u << 2), kSwsPll);
    EXPECT_EQ(board.rcc().sysclk_hz(), 72'000'000u);
    EXPECT_EQ(board.rcc().hclk_hz(), 72'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 36'000'000u);
    EXPECT_EQ(board.rcc().pclk2_hz(), 72'000'000u);
    EXPECT_EQ(board.rcc().tim_apb1_hz(), 72'000'000u);
    EXPECT_EQ(board.cycle_ticks(), 1u);
    EXPECT_EQ(board.log().entries().size(), 0u) << board.log().dump();
}

TEST_F(ModelTest, PllStartedWithTheCrystalLocksOnlyAfterTheCrystalIsReady) {
    const vb::Rcc::Options times{};
    wr(kRccCfgr, kPllSrcHse | pll_mul(9));
    const Tick t0 = board.now();
    set_bits(kRccCr, kHseOn | kPllOn);
    run_to(t0 + std::max(times.hse_start, times.pll_lock) + vb::from_us(10));
    EXPECT_EQ(rd(kRccCr) & (kHseRdy | kPllRdy), kHseRdy);
    run_to(t0 + times.hse_start + times.pll_lock + vb::from_us(10));
    EXPECT_TRUE(rd(kRccCr) & kPllRdy);
}

class NoCrystalTest : public ModelTest {
  protected:
    static vb::Board::Options no_crystal() {
        vb::Board::Options o = model_options();
        o.rcc.crystal = false;
        return o;
    }
    NoCrystalTest() : ModelTest(no_crystal()) {}
};

TEST_F(NoCrystalTest, CrystalNeverReadyAndTheSystemStaysOnTheInternalOscillator) {
    wr(kRccCfgr, kPllSrcHse | pll_mul(9));
    set_bits(kRccCr, kHseOn | kPllOn);
    set_bits(kRccCfgr, kSwPll);
    run_to(board.now() + vb::from_ms(100));
    EXPECT_EQ(rd(kRccCr) & (kHseRdy | kPllRdy), 0u);
    EXPECT_EQ(rd(kRccCfgr) & (3u << 2), 0u);
    EXPECT_EQ(board.rcc().sysclk_hz(), 8'000'000u);
    EXPECT_EQ(board.rcc().pclk1_hz(), 8'000'000u);
}

TEST_F(ModelTest, ClockSettingsBeyondTheChipsLimitsAreLogged) {
    struct Row {
        unsigned mul;
        uint32_t ppre1, latency;
        const char *expected; // nullptr: nothing logged
    } rows[] = {
        {9, kPpre1Div2, 2, nullptr},
        {6, kPpre1Div2, 1, nullptr},       // 48 MHz needs only one wait state
        {9, 0, 2, "APB1 clock of 72 MHz"}, // APB1 undivided
        {9, kPpre1Div2, 1, "flash wait states"},
        {4, 0, 0, "flash wait states"}, // 32 MHz with none
        {16, kPpre1Div2, 2, "above the 72 MHz limit"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("PLL x" + std::to_string(r.mul));
        vb::Board b(model_options());
        auto w = [&](uint32_t a, uint32_t v) { b.bus_write(a, v, 4); };
        w(kFlashAcr, 0x10 | r.latency);
        w(kRccCr, 0x83 | kHseOn);
        w(kRccCfgr, kPllSrcHse | pll_mul(r.mul) | r.ppre1);
        w(kRccCr, 0x83 | kHseOn | kPllOn);
        w(kRccCfgr, kPllSrcHse | pll_mul(r.mul) | r.ppre1 | kSwPll);
        b.run_for(vb::from_ms(3));
        ASSERT_EQ(b.bus_read(kRccCfgr, 4) & (3u << 2), kSwsPll);
        if (r.expected)
            EXPECT_EQ(b.log().count(r.expected), 1u) << b.log().dump();
        else
            EXPECT_EQ(b.log().entries().size(), 0u) << b.log().dump();
    }
}

// --- GPIO -------------------------------------------------------------------------------------

TEST_F(ModelTest, PinLevelFollowsModeLatchAndWhatIsAttached) {
    using vb::Drive;
    struct Row {
        const char *name;
        uint32_t nibble;
        bool odr;
        Drive ext;
        bool alt;
        bool idr;
        size_t fights; // "two drivers" entries
    } rows[] = {
        {"floating, nothing on it", 0x4, false, Drive::None, true, false, 0},
        {"floating, driven high", 0x4, false, Drive::High, true, true, 0},
        {"pull-up", 0x8, true, Drive::None, true, true, 0},
        {"pull-down", 0x8, false, Drive::None, true, false, 0},
        {"pull-up, pressed to ground", 0x8, true, Drive::Low, true, false, 0},
        {"push-pull high", 0x2, true, Drive::None, true, true, 0},
        {"push-pull low", 0x2, false, Drive::None, true, false, 0},
        {"push-pull low against a high driver", 0x2, false, Drive::High, true, false, 1},
        {"open-drain released", 0x6, true, Drive::None, true, false, 0},
        {"open-drain released, driven high", 0x6, true, Drive::High, true, true, 0},
        {"open-drain low beside another low", 0x6, false, Drive::Low, true, false, 0},
        {"open-drain low against a high driver", 0x6, false, Drive::High, true, false, 1},
        {"alternate push-pull, peripheral high", 0xA, false, Drive::None, true, true, 0},
        {"alternate push-pull, peripheral low", 0xA, true, Drive::None, false, false, 0},
        {"alternate open-drain, peripheral low", 0xE, true, Drive::None, false, false, 0},
        {"analog input reads 0", 0x0, false, Drive::High, true, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vb::Board b(model_options());
        b.bus_write(kRccApb2Enr, kApb2IopA, 4);
        vb::GpioPort &a = b.gpio('A');
        a.set_external(3, r.ext);
        a.set_alternate(3, r.alt);
        b.bus_write(kGpioA + kBsrr, r.odr ? (1u << 3) : (1u << 19), 4);
        b.bus_write(kGpioA + kCrl, (0x44444444u & ~(0xFu << 12)) | (r.nibble << 12), 4);
        EXPECT_EQ(bool(b.bus_read(kGpioA + kIdr, 4) & (1u << 3)), r.idr);
        EXPECT_EQ(b.log().count("two drivers on PA3"), r.fights) << b.log().dump();
    }
}

TEST_F(ModelTest, SetResetRegistersChangeOnlyTheirPinsAndSetWins) {
    wr(kRccApb2Enr, kApb2IopB);
    wr(kGpioB + kOdr, 0x00F0);
    wr(kGpioB + kBsrr, (1u << 1) | (1u << (16 + 4)) | (1u << 2) | (1u << (16 + 2)));
    EXPECT_EQ(rd(kGpioB + kOdr), 0x00E6u); // 1 and 2 set (set beats reset), 4 reset
    wr(kGpioB + kBrr, 1u << 7);
    EXPECT_EQ(rd(kGpioB + kOdr), 0x0066u);
    board.bus_write(kGpioB + kBsrr + 2, 1u << 5, 2); // upper half alone: reset
    EXPECT_EQ(rd(kGpioB + kOdr), 0x0046u);
    EXPECT_EQ(rd(kGpioB + kBsrr), 0u); // write-only
}

TEST_F(ModelTest, TwoDriversAreLoggedOncePerEpisode) {
    wr(kRccApb2Enr, kApb2IopB);
    vb::GpioPort &b = board.gpio('B');
    b.set_external(11, vb::Drive::High);
    pin_mode(kGpioB, 11, 0x2); // output while the line is driven
    wr(kGpioB + kBsrr, 1u << 11);
    wr(kGpioB + kBsrr, 1u << 27);
    EXPECT_EQ(logged("two drivers on PB11"), 1u) << board.log().dump();
    b.set_external(11, vb::Drive::None);
    b.set_external(11, vb::Drive::Low);
    EXPECT_EQ(logged("two drivers on PB11"), 2u);
}

TEST_F(ModelTest, ListenersSeeChangesInOrderIncludingThoseTheyCause) {
    wr(kRccApb2Enr, kApb2IopA);
    vb::GpioPort &a = board.gpio('A');
    std::vector<std::string> trace;
    a.on_change(0x3, [&](unsigned pin, bool level) {
        trace.push_back("first " + std::to_string(pin) + "=" + std::to_string(level));
        if (pin == 0 && level)
            a.set_external(1, vb::Drive::High); // reacts at once, like a part on the bus
    });
    a.on_change(0x1, [&](unsigned pin, bool level) {
        trace.push_back("second " + std::to_string(pin) + "=" + std::to_string(level) +
                        (a.level(1) ? " (1 high)" : ""));
    });
    pin_mode(kGpioA, 0, 0x2);
    wr(kGpioA + kBsrr, 1u << 0);
    wr(kGpioA + kBsrr, 1u << 0); // no change, no call
    const std::vector<std::string> expected{"first 0=1", "second 0=1 (1 high)", "first 1=1"};
    EXPECT_EQ(trace, expected);
}

// --- USART ------------------------------------------------------------------------------------

class UsartTest : public ModelTest {
  protected:
    void SetUp() override {
        wr(kRccApb2Enr, kApb2IopB | kApb2Afio);
        wr(kRccApb1Enr, kApb1Usart3);
        pin_mode(kGpioB, 10, 0x9); // alternate push-pull, 10 MHz
        board.usart3().on_tx_byte = [this](Tick t, uint8_t b, Tick) {
            tx_starts.push_back(t);
            tx_bytes.push_back(b);
        };
        board.usart3().on_rx_byte = [this](Tick, uint8_t b, bool ne, bool fe, bool ore) {
            rx.push_back(Rx{b, ne, fe, ore});
        };
    }
    // The port at 9600 baud from the 8 MHz reset clock, past the idle frame that enabling the
    // transmitter sends; no status read done.
    void open(uint32_t cr1 = kUe | kTe | kRe) {
        wr(kCr1, kUe);
        wr(kCr1, cr1);
        wr(kBrrReg, kBrr9600At8MHz);
        run_to(board.now() + vb::from_ms(2));
        bit = board.usart3().bit_ticks();
    }
    struct Rx {
        uint8_t byte;
        bool ne, fe, ore;
    };
    Tick bit = 0;
    std::vector<Tick> tx_starts;
    std::vector<uint8_t> tx_bytes;
    std::vector<Rx> rx;
    static constexpr Tick kMargin = 200; // a few bus accesses at 8 MHz
};

TEST_F(UsartTest, TcStaysSetForTheFirstByteAfterResetAndCoversBackToBackBytes) {
    open();
    ASSERT_EQ(bit, 833u * 9);
    wr(kDr, 0x31); // no status read since reset
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), kTc | kTxe) << "moved to the shifter, TC untouched";
    wr(kDr, 0x32); // after a status read: clears TC, waits in the data register
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), 0u);
    ASSERT_EQ(tx_starts.size(), 1u);
    const Tick t1 = tx_starts[0];

    run_to(t1 + 10 * bit - kMargin);
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), 0u);
    run_to(t1 + 10 * bit + kMargin);
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), kTxe);
    ASSERT_EQ(tx_starts.size(), 2u);
    EXPECT_EQ(tx_starts[1], t1 + 10 * bit) << "second byte follows without a gap";

    run_to(t1 + 20 * bit - kMargin);
    EXPECT_FALSE(rd(kSr) & kTc);
    run_to(t1 + 20 * bit + kMargin);
    EXPECT_TRUE(rd(kSr) & kTc) << "set once both bytes have left the line";
    EXPECT_EQ(tx_bytes, (std::vector<uint8_t>{0x31, 0x32}));
}

TEST_F(UsartTest, TcClearsByWritingZeroAndNotWithoutAFreshStatusRead) {
    open();
    wr(kSr, ~kTc);
    EXPECT_FALSE(rd(kSr) & kTc);
    wr(kDr, 0x41);
    run_to(board.now() + 11 * bit);
    EXPECT_TRUE(rd(kSr) & kTc);
    // TC was read as set, then a byte is written: the sequence clears it.
    wr(kDr, 0x42);
    EXPECT_FALSE(rd(kSr) & kTc);
    run_to(board.now() + 11 * bit);
    // TC set again, no status read since: the next write leaves it set.
    wr(kDr, 0x43);
    EXPECT_TRUE(rd(kSr) & kTc);
}

TEST_F(UsartTest, FrameGoesOutOnTheLineAndThePin) {
    open();
    std::vector<std::pair<Tick, bool>> pin;
    board.gpio('B').on_change(1u << 10,
                              [&](unsigned, bool level) { pin.emplace_back(board.now(), level); });
    wr(kDr, 0xA5);
    const Tick t = tx_starts.at(0);
    const vb::SerialLine &line = board.usart3().tx_line();
    EXPECT_TRUE(line.level_at(t - 1));
    EXPECT_FALSE(line.level_at(t + bit / 2)) << "start bit";
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(line.level_at(t + (k + 1) * bit + bit / 2), bool((0xA5 >> k) & 1)) << k;
    EXPECT_TRUE(line.level_at(t + 9 * bit + bit / 2)) << "stop bit";

    run_to(t + 11 * bit);
    // 0xA5 LSB first between start and stop: 0 1 0 1 0 0 1 0 1 1 -> 8 level changes.
    ASSERT_EQ(pin.size(), 8u);
    for (const auto &[when, level] : pin) {
        EXPECT_EQ(level, line.level_at(when));
        EXPECT_NE(line.level_at(when - board.cycle_ticks()), level) << "pin changes with line";
    }
}

TEST_F(UsartTest, DataWrittenWhileTheBufferIsFullOverwritesItAndIsLogged) {
    open();
    wr(kDr, 0x01); // to the shifter
    wr(kDr, 0x02); // waits
    wr(kDr, 0x03); // replaces 0x02
    run_to(board.now() + 25 * bit);
    EXPECT_EQ(tx_bytes, (std::vector<uint8_t>{0x01, 0x03}));
    EXPECT_EQ(logged("overwritten"), 1u) << board.log().dump();
}

TEST_F(UsartTest, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    wr(kCr1, kUe);
    wr(kBrrReg, kBrr9600At8MHz);
    wr(kCr1, kUe | kTe);
    const Tick enabled = board.now();
    wr(kDr, 0x55);
    EXPECT_FALSE(rd(kSr) & kTxe) << "the byte waits behind the idle frame";
    run_to(enabled + 11 * board.usart3().bit_ticks());
    ASSERT_EQ(tx_starts.size(), 1u);
    EXPECT_EQ(tx_starts[0], enabled + 10 * board.usart3().bit_ticks());
}

TEST_F(UsartTest, LoopbackCarriesEveryFrameFormat) {
    struct Row {
        const char *name;
        uint32_t cr1, stop, written, read;
        unsigned bits; // frame length in bits
    } rows[] = {
        {"8N1", 0, 0, 0xA5, 0xA5, 10},          {"9N1", kM, 0, 0x1A5, 0x1A5, 11},
        {"8E1", kM | kPce, 0, 0xA7, 0x1A7, 11}, // five ones: parity bit 1
        {"7O1", kPce | kPs, 0, 0x05, 0x85, 10}, // two ones: odd parity bit 1
        {"8N2", 0, 2u << 12, 0x3C, 0x3C, 11},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vb::Board b(model_options());
        vb::Usart &u = b.usart3();
        vb::SerialLine &rxl = u.rx_line();
        const auto src = rxl.add_source();
        u.tx_line().on_edge([&rxl, src](Tick t, bool level) { rxl.drive(src, t, level); });
        Tick start = 0;
        u.on_tx_byte = [&](Tick t, uint8_t, Tick) { start = t; };
        b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        b.bus_write(kRccApb2Enr, kApb2IopB, 4);
        b.bus_write(kGpioB + kCrh, 0x44444944, 4); // PB10 alternate push-pull, PB11 floating
        b.bus_write(kCr2, r.stop, 4);
        b.bus_write(kCr1, kUe | kTe | kRe | r.cr1, 4);
        b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
        b.run_for(vb::from_ms(3));
        b.bus_read(kSr, 4);
        b.bus_write(kDr, r.written, 4);
        const Tick bt = u.bit_ticks();
        b.run_until(start + r.bits * bt - kMargin);
        EXPECT_FALSE(b.bus_read(kSr, 4) & kTc);
        b.run_until(start + r.bits * bt + kMargin);
        const uint32_t sr = b.bus_read(kSr, 4);
        EXPECT_TRUE(sr & kTc);
        EXPECT_EQ(sr & (kRxne | kPe | kFe | kNe), kRxne);
        EXPECT_EQ(b.bus_read(kDr, 4), r.read);
    }
}

TEST_F(UsartTest, ReceivedByteIsReadyAfterTheStopBitsMiddle) {
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick t0 = board.now() + 1000;
    peer.send(t0, 0x41); // announced whole, ahead of time
    run_to(t0 + 9 * bit + bit / 2);
    EXPECT_FALSE(rd(kSr) & kRxne);
    run_to(t0 + 9 * bit + bit * 3 / 4);
    EXPECT_EQ(rd(kSr) & (kRxne | kNe | kFe | kOre), kRxne);
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_FALSE(rd(kSr) & kRxne) << "cleared by the data read";
}

TEST_F(UsartTest, OverrunKeepsTheUnreadByteUntilStatusThenDataRead) {
    open();
    EXPECT_FALSE(rd(kSr) & kOre);
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick end = peer.send(board.now(), 0x41);
    peer.send(end, 0x42);
    run_to(end + 11 * bit);
    EXPECT_EQ(logged("overrun"), 1u) << board.log().dump();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_TRUE(rx[1].ore);

    EXPECT_EQ(rd(kDr), 0x41u) << "the unread byte stays, the new one is lost";
    EXPECT_EQ(rd(kSr) & (kRxne | kOre), kOre) << "a data read alone leaves the overrun";
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_EQ(rd(kSr) & (kRxne | kOre), 0u) << "status read, then data read: cleared";

    peer.send(board.now(), 0x43);
    run_to(board.now() + 11 * bit);
    EXPECT_EQ(rd(kDr), 0x43u) << "reception goes on";
}

TEST_F(UsartTest, BaudMismatchGivesNoiseThenFramingErrors) {
    struct Row {
        double sender_faster_pct;
        bool byte_ok, ne, fe;
    } rows[] = {
        {0, true, false, false},  {3, true, false, false}, {-3, true, false, false},
        {4.5, true, true, false}, {8, false, true, true},  {-8, false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("sender " + std::to_string(r.sender_faster_pct) + " % fast");
        rx.clear();
        const Tick sbit = static_cast<Tick>(double(833 * 9) / (1 + r.sender_faster_pct / 100));
        open();
        vb::UartSender peer(board.usart3().rx_line(), sbit);
        const Tick end = peer.send(board.now() + 1000, 0x55);
        peer.send(end, 0x55); // back to back, as a frame's bytes come
        run_to(end + 12 * bit);
        rd(kSr);
        rd(kDr);
        ASSERT_FALSE(rx.empty());
        EXPECT_EQ(rx[0].byte == 0x55, r.byte_ok) << int(rx[0].byte);
        EXPECT_EQ(rx[0].ne, r.ne);
        EXPECT_EQ(rx[0].fe, r.fe);
        if (r.sender_faster_pct == 0 || r.sender_faster_pct == 3) {
            ASSERT_EQ(rx.size(), 2u);
            EXPECT_EQ(rx[1].byte, 0x55);
        }
    }
}

TEST_F(UsartTest, GlitchIsAFalseStartAndTheNextByteIsReceived) {
    open();
    vb::SerialLine &line = board.usart3().rx_line();
    const auto glitch = line.add_source();
    const Tick t = board.now() + 1000;
    line.drive(glitch, t, false);
    line.drive(glitch, t + bit * 3 / 16, true);
    vb::UartSender peer(line, bit);
    peer.send(t + 2 * bit, 0x5A);
    run_to(t + 13 * bit);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].byte, 0x5A);
    EXPECT_FALSE(rx[0].ne || rx[0].fe);
}

TEST_F(UsartTest, EdgesFromThePastAreStillReceived) {
    open();
    run_to(board.now() + vb::from_ms(5)); // the receiver has been on for a while
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick now = board.now();
    peer.send(now - vb::from_us(2500), 0x11); // whole frame already over
    peer.send(now - vb::from_us(500), 0x22);  // started half a millisecond ago
    EXPECT_TRUE(rd(kSr) & kRxne);
    EXPECT_EQ(rd(kDr), 0x11u);
    run_to(now + vb::from_ms(1));
    EXPECT_TRUE(rd(kSr) & kRxne);
    EXPECT_EQ(rd(kDr), 0x22u);
    EXPECT_EQ(logged("overrun"), 0u);
}

// The pins decide what reaches the line: TX only as an alternate-function output, RX only
// through an input stage that analog mode switches off (it reads 0).
TEST_F(UsartTest, TxPinNotInAlternateFunctionModeKeepsTheByteOffTheLine) {
    for (const uint32_t mode : {0x1u, 0x4u}) { // general push-pull output; floating input
        SCOPED_TRACE("PB10 mode nibble " + std::to_string(mode));
        pin_mode(kGpioB, 10, mode);
        open();
        wr(kDr, 0x00);
        const Tick t = tx_starts.back();
        const vb::SerialLine &line = board.usart3().tx_line();
        for (unsigned b = 0; b < 10; ++b)
            EXPECT_TRUE(line.level_at(t + b * bit + bit / 2)) << "bit " << b;
        run_to(t + 11 * bit);
        EXPECT_EQ(logged("does not reach the line"), 1u) << board.log().dump();
    }
}

TEST_F(UsartTest, RxPinInAnalogModeShowsTheReceiverALowLine) {
    pin_mode(kGpioB, 11, 0x0);
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now() + 1000, 0x55);
    run_to(board.now() + 12 * bit);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].byte, 0x00);
    EXPECT_TRUE(rx[0].fe);
    EXPECT_EQ(logged("analog mode"), 1u) << board.log().dump();
    pin_mode(kGpioB, 11, 0x4); // floating input again: the link is back
    peer.send(board.now() + 1000, 0x55);
    run_to(board.now() + 12 * bit);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].byte, 0x55);
    EXPECT_FALSE(rx[1].fe);
}

TEST_F(UsartTest, BytesArrivingWhileTheReceiverIsOffAreLoggedNotReceived) {
    open(kUe | kTe);
    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now(), 0x41);
    run_to(board.now() + 12 * bit);
    EXPECT_FALSE(rd(kSr) & kRxne);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(logged("byte arriving on RX while its receiver is off"), 1u) << board.log().dump();
    EXPECT_EQ(board.gpio('B').level(11), true) << "the RX pin follows the line";
}

TEST_F(UsartTest, InterruptLineFollowsFlagsAndTheirEnables) {
    open(kUe | kTe | kRe);
    vb::Core &core = board.core();
    // Pending bits follow the line whether or not the interrupt is enabled in the NVIC.
    wr(kCr1, kUe | kTe | kRe | kTcIe); // TC is set after reset
    EXPECT_TRUE(core.irq_pending(kUsart3Irq));
    wr(kCr1, kUe | kTe | kRe);
    wr(NVIC_ICPR_ADDR + 4, 1u << (kUsart3Irq - 32));

    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now(), 0x41);
    run_to(board.now() + 11 * bit);
    EXPECT_FALSE(core.irq_pending(kUsart3Irq)) << "receive interrupt not enabled";
    wr(kCr1, kUe | kTe | kRe | kRxneIe);
    EXPECT_TRUE(core.irq_pending(kUsart3Irq));
}

// What this firmware does not use but the model promises: IDLE is raised once a frame time of
// idle line follows a received byte, is cleared by a status read and then a data read, and is
// not raised again until another byte has come in; and the bits of modes the model does not
// implement are kept but logged once per register.
TEST_F(UsartTest, IdleLineIsFlaggedOnceAfterEachReceivedByte) {
    constexpr uint32_t kIdle = 1u << 4;
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick end = peer.send(board.now() + 1000, 0x41);
    run_to(end + bit / 2);
    EXPECT_EQ(rd(kSr) & (kRxne | kIdle), kRxne);
    run_to(end + 9 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle) << "less than a frame time of idle line";
    run_to(end + 11 * bit);
    EXPECT_TRUE(rd(kSr) & kIdle);
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_FALSE(rd(kSr) & kIdle) << "status read, then data read: cleared";
    run_to(end + 40 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle) << "not again without a byte";
    // A byte that follows within a frame time leaves no IDLE between the two.
    const Tick end2 = peer.send(board.now(), 0x42);
    peer.send(end2 + 5 * bit, 0x43);
    run_to(end2 + 10 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle);
}

TEST_F(UsartTest, BitsOfModesNotModelledAreKeptAndLoggedOncePerRegister) {
    constexpr uint32_t kCr3 = kUsart + USART_CR3_OFS;
    wr(kCr3, 1u << 7); // DMA for transmission
    wr(kCr3, (1u << 7) | (1u << 6));
    EXPECT_EQ(rd(kCr3), 0xC0u);
    wr(kCr2, 1u << 14);                // LIN mode
    wr(kCr2, (2u << 12) | (1u << 14)); // two stop bits are modelled
    EXPECT_EQ(rd(kCr2), 0x6000u);
    EXPECT_EQ(logged("CR3 bits the model does not implement"), 1u) << board.log().dump();
    EXPECT_EQ(logged("CR2 bits the model does not implement"), 1u) << board.log().dump();
    wr(kCr1, kUe | kTe | kRe);
    EXPECT_EQ(logged("CR1 bits"), 0u) << "the bits the firmware sets are all modelled";
}

// A board may run ahead of what is known of its receive line as far as the receiver's
// look-ahead says: the bytes, their times and flags, and the status register come out the same
// whether the rest of the line is there from the start or handed over only then. Lines with
// back-to-back bytes, a gap too short for IDLE, silence (IDLE), glitches (false starts) and a
// sender at another baud rate, each cut at every quarter bit.
TEST_F(UsartTest, RunningAheadOfTheLineAsFarAsTheLookAheadChangesNothing) {
    struct Edge {
        double bits; // time from the first edge, in bit times of the receiver
        bool level;
    };
    // 8N1 frames of `byte` from `at` bits, at `scale` times the receiver's bit time.
    auto frame = [](std::vector<Edge> &e, double at, uint8_t byte, double scale = 1.0) {
        e.push_back({at, false});
        for (unsigned b = 0; b < 8; ++b)
            e.push_back({at + (b + 1) * scale, ((byte >> b) & 1u) != 0});
        e.push_back({at + 9 * scale, true});
    };
    struct Row {
        const char *name;
        std::vector<Edge> edges;
    };
    std::vector<Row> rows;
    rows.push_back({"back to back", {}});
    frame(rows.back().edges, 0, 0x55);
    frame(rows.back().edges, 10, 0xA3);
    rows.push_back({"gap shorter than a frame", {}});
    frame(rows.back().edges, 0, 0x41);
    frame(rows.back().edges, 14.5, 0x42);
    rows.push_back({"one byte then silence", {}});
    frame(rows.back().edges, 0, 0x7E);
    rows.push_back({"glitch then a byte", {{0, false}, {0.2, true}}});
    frame(rows.back().edges, 0.8, 0x3C);
    rows.push_back({"glitches", {{0, false}, {0.1, true}, {0.7, false}, {0.8, true}}});
    frame(rows.back().edges, 1.5, 0x81);
    rows.push_back({"slower sender", {}});
    frame(rows.back().edges, 0, 0xF0, 1.25);
    frame(rows.back().edges, 12.5, 0x0F, 1.25);

    struct Seen {
        Tick t;
        uint8_t byte;
        bool ne, fe, ore;
        bool operator==(const Seen &) const = default;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (double cut = -1; cut < 32; cut += 0.25) {
            SCOPED_TRACE("line known up to " + std::to_string(cut) + " bits");
            struct Run {
                vb::Board board{model_options()};
                std::vector<Seen> seen;
                std::vector<uint32_t> status;
                vb::SerialLine::SourceId src = 0;
                Tick base = 0, bit = 0;
            };
            auto start = [&](Run &run) {
                vb::Board &b = run.board;
                b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
                b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
                b.bus_write(kCr1, kUe | kRe, 4);
                b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
                b.run_for(vb::from_ms(1));
                b.usart3().on_rx_byte = [&run](Tick t, uint8_t v, bool ne, bool fe, bool ore) {
                    run.seen.push_back(Seen{t, v, ne, fe, ore});
                };
                run.src = b.usart3().rx_line().add_source();
                run.bit = b.usart3().bit_ticks();
                run.base = b.now() + 1000;
            };
            auto at = [](const Run &run, double bits) {
                return run.base + static_cast<Tick>(bits * double(run.bit));
            };
            auto drive = [&](Run &run, bool before_cut) {
                for (const Edge &e : r.edges)
                    if ((e.bits < cut) == before_cut)
                        run.board.usart3().rx_line().drive(run.src, at(run, e.bits), e.level);
            };
            // The status register at every quarter bit from `from` on, until `until` (as the
            // firmware could read it).
            auto sample = [&](Run &run, Tick from, Tick until) {
                for (double b = -1; b < 45; b += 0.25) {
                    if (at(run, b) < from || at(run, b) >= until)
                        continue;
                    run.board.run_until(at(run, b));
                    run.status.push_back(run.board.usart3().read(0x00, 4));
                }
            };
            Run whole, ahead;
            start(whole);
            start(ahead);
            drive(whole, true);
            drive(whole, false);
            // `ahead` knows the line up to the cut and runs as far as the look-ahead lets it.
            drive(ahead, true);
            const Tick known = at(ahead, cut);
            const Tick horizon = ahead.board.usart3().rx_horizon(known);
            ASSERT_GE(horizon, std::min(known, ahead.board.now()));
            const Tick stop = std::min(horizon, at(ahead, 60)) - ahead.board.cycle_ticks();
            sample(ahead, 0, stop);
            ahead.board.run_until(stop);
            drive(ahead, false);
            sample(ahead, stop, vb::kNever);
            sample(whole, 0, vb::kNever);
            EXPECT_EQ(whole.seen, ahead.seen);
            EXPECT_EQ(whole.status, ahead.status);
            if (whole.seen != ahead.seen || whole.status != ahead.status)
                return; // one cut is enough to show it
        }
    }
}

// --- TIM2 -------------------------------------------------------------------------------------

class TimerTest : public ModelTest {
  protected:
    void SetUp() override { wr(kRccApb1Enr, kApb1Tim2); }
    // Timer clock 8 MHz: PSC 7 counts at 1 MHz, ARR 99 overflows every 100 us.
    static constexpr Tick kPeriod = vb::from_us(100);
    void init(uint32_t psc = 7, uint32_t arr = 99) {
        wr(kTimPsc, psc);
        wr(kTimArr, arr);
        wr(kTimEgr, 1);
    }
    Tick start() {
        wr(kTimCr1, rd(kTimCr1) | 1);
        return board.now();
    }
    bool uif() { return rd(kTimSr) & 1u; }
};

TEST_F(TimerTest, UpdateGenerationRestartsAndRaisesTheFlagThenOverflowsEveryPeriod) {
    init();
    EXPECT_TRUE(uif());
    EXPECT_EQ(rd(kTimCnt), 0u);
    wr(kTimSr, 0);
    const Tick t0 = start();
    EXPECT_EQ(board.tim2().next_update(), t0 + kPeriod);
    run_to(t0 + kPeriod / 2);
    const uint32_t cnt = rd(kTimCnt);
    EXPECT_EQ(cnt, (board.now() - t0) / vb::kTicksPerUs);
    run_to(t0 + kPeriod - 100);
    EXPECT_FALSE(uif());
    run_to(t0 + kPeriod + 20);
    EXPECT_TRUE(uif());
    wr(kTimSr, 0);
    run_to(t0 + 3 * kPeriod + 20);
    EXPECT_TRUE(uif());
    EXPECT_EQ(board.tim2().next_update(), t0 + 4 * kPeriod) << "no drift over periods";
}

TEST_F(TimerTest, PrescalerTakesEffectAtTheNextUpdate) {
    init();
    const Tick t0 = start();
    run_to(t0 + kPeriod / 2);
    wr(kTimPsc, 15);
    EXPECT_EQ(board.tim2().next_update(), t0 + kPeriod) << "this period keeps its prescaler";
    run_to(t0 + kPeriod + 10);
    EXPECT_EQ(board.tim2().next_update(), t0 + 3 * kPeriod) << "the next one is twice as long";
}

TEST_F(TimerTest, AutoReloadIsImmediateWithoutPreloadAndAtTheUpdateWithIt) {
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "ARPE" : "no ARPE");
        vb::Board b(model_options());
        b.bus_write(kRccApb1Enr, kApb1Tim2, 4);
        b.bus_write(kTimPsc, 7, 4);
        b.bus_write(kTimArr, 99, 4);
        b.bus_write(kTimEgr, 1, 4);
        b.bus_write(kTimCr1, preload ? 0x81 : 0x01, 4);
        const Tick t0 = b.now();
        b.run_until(t0 + kPeriod / 2);
        b.bus_write(kTimArr, 199, 4);
        if (preload)
            EXPECT_EQ(b.tim2().next_update(), t0 + kPeriod);
        else
            EXPECT_EQ(b.tim2().next_update(), t0 + 2 * kPeriod);
    }
}

TEST_F(TimerTest, UpdateGenerationUnderUrsAndUdis) {
    struct Row {
        const char *name;
        uint32_t cr1;
        bool uif, reloads;
    } rows[] = {
        {"plain", 0, true, true},
        {"URS: only overflows raise the flag", 1u << 2, false, true},
        {"UDIS: no update event", 1u << 1, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vb::Board b(model_options());
        b.bus_write(kRccApb1Enr, kApb1Tim2, 4);
        b.bus_write(kTimCr1, r.cr1, 4);
        b.bus_write(kTimPsc, 7, 4);
        b.bus_write(kTimArr, 99, 4);
        b.bus_write(kTimCnt, 40, 4);
        b.bus_write(kTimEgr, 1, 4);
        EXPECT_EQ(bool(b.bus_read(kTimSr, 4) & 1u), r.uif);
        EXPECT_EQ(b.bus_read(kTimCnt, 4), 0u) << "the counter restarts in every case";
        b.bus_write(kTimCr1, r.cr1 | 1, 4);
        const Tick t0 = b.now();
        // Reloaded: 100 counts at 1 MHz; not reloaded: the reset prescaler, 100 counts at 8 MHz.
        EXPECT_EQ(b.tim2().next_update(), r.reloads ? t0 + kPeriod : t0 + 9 * 100);
    }
}

TEST_F(TimerTest, StatusFlagsClearOnlyWhereZeroIsWritten) {
    init();
    wr(kTimSr, 0xFFFF);
    EXPECT_TRUE(uif());
    wr(kTimSr, ~1u);
    EXPECT_FALSE(uif());
}

TEST_F(TimerTest, InterruptLineIsTheUpdateFlagAndItsEnable) {
    init();
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq));
    wr(kTimDier, 1);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq)) << "flag already up: interrupts at once";
    wr(NVIC_ICPR_ADDR, 1u << kTim2Irq);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq)) << "the line is still high: pending again";
    wr(kTimSr, 0);
    wr(NVIC_ICPR_ADDR, 1u << kTim2Irq);
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq)) << "flag cleared first, then the pending";
    const Tick t0 = start();
    run_to(t0 + kPeriod - 100);
    EXPECT_FALSE(board.core().irq_pending(kTim2Irq));
    run_to(t0 + kPeriod + 10);
    EXPECT_TRUE(board.core().irq_pending(kTim2Irq));
}

TEST_F(TimerTest, ClockSwitchRetimesTheRunningCount) {
    // PLL ready but not selected: 72 MHz system, APB1 at 36 MHz, timers at 72 MHz.
    wr(kFlashAcr, 0x12);
    wr(kRccCfgr, kPllSrcHse | pll_mul(9) | kPpre1Div2);
    set_bits(kRccCr, kHseOn | kPllOn);
    run_to(board.now() + vb::from_ms(3));
    ASSERT_TRUE(rd(kRccCr) & kPllRdy);

    init();
    const Tick t0 = start();
    run_to(t0 + kPeriod / 2);
    set_bits(kRccCfgr, kSwPll);
    const Tick t_switch = board.now();
    ASSERT_EQ(board.rcc().tim_apb1_hz(), 72'000'000u);
    // About 50 counts of 8 timer clocks left, now at one tick each.
    const Tick left = board.tim2().next_update() - t_switch;
    EXPECT_GE(left, 380u);
    EXPECT_LE(left, 400u);
}

} // namespace

namespace {
// A receiver whose oscillator is off by `ppm`, at 9600 baud from the 8 MHz internal oscillator
// (divisor 52 1/16), takes `bytes` sent back to back by an exact 9600-baud peer, starting at
// `phase` ticks into a bit. What it received, byte by byte.
struct ErrRx {
    uint8_t byte;
    bool ne, fe;
};
std::vector<ErrRx> receive_with_clock_error(int32_t ppm, const std::vector<uint8_t> &bytes,
                                            Tick phase) {
    vb::Board::Options o = model_options();
    o.rcc.osc_ppm = ppm;
    vb::Board b(o);
    std::vector<ErrRx> out;
    b.usart3().on_rx_byte = [&](Tick, uint8_t v, bool ne, bool fe, bool) {
        out.push_back({v, ne, fe});
    };
    b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
    b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
    b.bus_write(kCr1, kUe | kRe, 4);
    b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
    vb::UartSender peer(b.usart3().rx_line(), 7500); // 9600 baud exactly
    Tick t = b.now() + vb::from_ms(1) + phase;
    for (uint8_t v : bytes)
        t = peer.send(t, v);
    b.run_until(t + vb::from_ms(3));
    return out;
}
} // namespace

// The receiver's tolerance to clock deviation at 9600 baud, 8N1, from the node's own oscillator
// error against an exact peer: the reference manual gives 3.75 % (3.33 % with a fractional
// divisor, as 52 1/16 is) for the total deviation. Within it every byte arrives clean at every
// phase; a fast receiver a little beyond it raises the noise flag on bytes it still reads
// right; further out, and on the slow side as soon as the stop bit's sampling runs into the
// next start bit, framing errors and wrong or lost bytes.
TEST(UsartClockError, ReceiverToleranceAt9600Baud) {
    const std::vector<uint8_t> bytes{0x55, 0x00, 0xFF, 0xF0, 0x0F, 0x80, 0x01, 0xAA, 0x7F, 0xFE};
    enum class Want { Clean, NoiseOnly, Broken };
    const struct Row {
        int32_t ppm;
        Want want;
    } rows[] = {
        {0, Want::Clean},      {20000, Want::Clean},     {-20000, Want::Clean},
        {33300, Want::Clean},  {-33300, Want::Clean},    {37500, Want::Clean},
        {-37500, Want::Clean}, {50000, Want::NoiseOnly}, {-45000, Want::Broken},
        {70000, Want::Broken}, {-70000, Want::Broken},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("receiver off by " + std::to_string(r.ppm) + " ppm");
        unsigned ne = 0, fe = 0, wrong = 0;
        for (Tick phase = 0; phase < 7500; phase += 250) {
            const auto got = receive_with_clock_error(r.ppm, bytes, phase);
            for (size_t i = 0; i < std::max(got.size(), bytes.size()); ++i) {
                const bool right = i < got.size() && i < bytes.size() && got[i].byte == bytes[i];
                wrong += right ? 0u : 1u;
                ne += i < got.size() && got[i].ne ? 1u : 0u;
                fe += i < got.size() && got[i].fe ? 1u : 0u;
            }
        }
        switch (r.want) {
        case Want::Clean:
            EXPECT_EQ(ne + fe + wrong, 0u) << ne << " noise, " << fe << " framing, " << wrong;
            break;
        case Want::NoiseOnly:
            EXPECT_GT(ne, 0u);
            EXPECT_EQ(fe + wrong, 0u) << fe << " framing, " << wrong << " wrong";
            break;
        case Want::Broken:
            EXPECT_GT(fe, 0u);
            EXPECT_GT(wrong, 0u);
            break;
        }
    }
}

// The receiver sees a falling edge at the next tick of its 16x sample clock, not at the edge's
// exact time: edges a little apart inside one sample period give the same reception time, and
// the reception time stays within one sample period after edge + a fixed delay.
TEST(UsartStartBit, DetectedOnTheSampleClock) {
    const Tick sample = 833 * 9 / 16; // ticks per sample at 8 MHz, rounded down
    std::vector<Tick> delay;          // reception time minus edge time
    for (Tick offset = 0; offset < 2 * sample; offset += 37) {
        vb::Board b(model_options());
        Tick ready = 0;
        b.usart3().on_rx_byte = [&](Tick t, uint8_t, bool, bool, bool) { ready = t; };
        b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
        b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        b.bus_write(kCr1, kUe | kRe, 4);
        b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
        vb::UartSender peer(b.usart3().rx_line(), 833 * 9);
        const Tick edge = b.now() + vb::from_ms(1) + offset;
        peer.send(edge, 0x41);
        b.run_until(edge + vb::from_ms(2));
        ASSERT_NE(ready, 0u);
        delay.push_back(ready - edge);
    }
    const auto [lo, hi] = std::minmax_element(delay.begin(), delay.end());
    EXPECT_GE(*hi - *lo, sample - 40) << "the delay varies with the edge's phase";
    EXPECT_LE(*hi - *lo, sample + 1) << "by at most one sample period";
}

// --- USART receiver: the sampling decides --------------------------------------------------------

namespace {
// A receiver at `brr` from the 8 MHz internal oscillator, off by `ppm`, and a sender at the
// receiver's nominal rate (brr bus clocks a bit, exactly). The sample clock starts with the
// divisor's write: its tick j is floor(j * brr / 16) bus clocks later.
struct SampledRx {
    struct Got {
        uint8_t byte;
        bool ne, fe;
        bool operator==(const Got &) const = default;
    };
    explicit SampledRx(uint32_t divisor, int32_t ppm = 0) : board(options(ppm)), brr(divisor) {
        board.usart3().on_rx_byte = [this](Tick, uint8_t v, bool ne, bool fe, bool) {
            got.push_back({v, ne, fe});
        };
        board.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
        board.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        board.bus_write(kCr1, kUe | kRe, 4);
        board.bus_write(kBrrReg, brr, 4);
        clock0 = board.now();
        src = board.usart3().rx_line().add_source();
    }
    static vb::Board::Options options(int32_t ppm) {
        vb::Board::Options o = model_options();
        o.rcc.osc_ppm = ppm;
        return o;
    }
    Tick bit() const { return Tick(brr) * 9; } // 9 ticks a bus clock at 8 MHz
    // Tick j of the sample clock with no oscillator error.
    Tick tick(uint64_t j) const { return clock0 + (j * brr / 16) * 9; }

    vb::Board board;
    uint32_t brr;
    Tick clock0 = 0;
    vb::SerialLine::SourceId src = 0;
    std::vector<Got> got;
};
} // namespace

// The receiver's tolerance to clock deviation, 8N1, from the receiver's own oscillator error
// against an exact sender, at every phase of the sender's start bit against the sample clock
// (over a whole bit: a divisor's fraction repeats its pattern every 16 samples). Nothing decides
// but the samples: on the slow side the 10th sample of the stop bit must come before the next
// start bit, which with a clock 3.75 % slow it does at every phase when the divisor has no
// fraction. A fraction spaces the ticks by the mantissa or one bus clock more, so a sample lies
// up to a bus clock off its even place, and the limit comes in by that much: a little with this
// firmware's 52 1/16, more where a bus clock is most of a sample (1 1/16), never as far as the
// 3.33 % that the reference manual guarantees for fractional divisors. The fast side has the
// start bit's detection delay in hand (about 4.85 %); beyond it a sample of the last data bit
// falls in the stop bit (noise flag, byte still right), then a second one.
TEST(UsartSampling, ToleranceFollowsTheSampleClock) {
    const std::vector<uint8_t> bytes{0x55, 0x00, 0xFF, 0xF0, 0x0F, 0x80, 0x01, 0xAA, 0x7F, 0xFE};
    enum class Want { Clean, NoiseSomewhere, BrokenSomewhere };
    const struct Row {
        uint32_t brr;
        int32_t ppm; // the receiver's oscillator error
        Want want;
    } rows[] = {
        {0x340, -33300, Want::Clean},
        {0x340, -37500, Want::Clean},
        {0x340, -37750, Want::BrokenSomewhere},
        {0x340, 48500, Want::Clean},
        {0x340, 49000, Want::NoiseSomewhere},
        {0x341, -33300, Want::Clean},
        {0x341, -37250, Want::Clean},
        {0x341, -37500, Want::BrokenSomewhere},
        {0x341, 48500, Want::Clean},
        {0x011, -33300, Want::Clean},
        {0x011, -35250, Want::Clean},
        {0x011, -35500, Want::BrokenSomewhere},
        {0x011, -37500, Want::BrokenSomewhere},
        {0x011, 45750, Want::Clean},
        {0x011, 46500, Want::NoiseSomewhere},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("BRR " + std::to_string(r.brr) + ", receiver off by " + std::to_string(r.ppm) +
                     " ppm");
        unsigned noisy = 0, broken = 0;
        const Tick bit = Tick(r.brr) * 9;
        for (Tick phase = 0; phase < bit; phase += std::max<Tick>(1, bit / 256)) {
            SampledRx rx(r.brr, r.ppm);
            vb::UartSender peer(rx.board.usart3().rx_line(), bit);
            Tick t = rx.board.now() + vb::from_us(200) + phase;
            for (uint8_t v : bytes)
                t = peer.send(t, v);
            rx.board.run_until(t + 40 * bit);
            bool wrong = rx.got.size() != bytes.size();
            bool ne = false;
            for (size_t i = 0; i < rx.got.size() && i < bytes.size(); ++i) {
                wrong = wrong || rx.got[i].byte != bytes[i] || rx.got[i].fe;
                ne = ne || rx.got[i].ne;
            }
            broken += wrong ? 1u : 0u;
            noisy += ne && !wrong ? 1u : 0u;
        }
        switch (r.want) {
        case Want::Clean:
            EXPECT_EQ(noisy + broken, 0u) << noisy << " phases noisy, " << broken << " broken";
            break;
        case Want::NoiseSomewhere:
            EXPECT_GT(noisy, 0u);
            EXPECT_EQ(broken, 0u);
            break;
        case Want::BrokenSomewhere:
            EXPECT_GT(broken, 0u);
            break;
        }
    }
}

// Glitches against the two sample groups of the start bit (3, 5, 7 and 8, 9, 10) and the three
// samples of a data or stop bit (8, 9, 10): a group that reads a majority high rejects the start
// bit, a single high sample in either group confirms it with the noise flag, and samples outside
// the groups count for nothing. A byte 0x00 whose bits are inverted around the samples listed,
// then a clean 0x5A.
TEST(UsartSampling, GlitchesAgainstTheSampleGroups) {
    using Got = SampledRx::Got;
    const struct Row {
        const char *name;
        unsigned bit; // 0: the start bit, 1 to 8 the data bits, 9 the stop bit
        std::vector<unsigned> samples;
        std::vector<Got> want;
    } rows[] = {
        {"no glitch", 0, {}, {{0x00, false, false}, {0x5A, false, false}}},
        {"outside both groups",
         0,
         {1, 2, 4, 6, 11, 12},
         {{0x00, false, false}, {0x5A, false, false}}},
        {"one early sample", 0, {3}, {{0x00, true, false}, {0x5A, false, false}}},
        {"early majority", 0, {3, 5}, {{0x5A, false, false}}},
        {"one late sample", 0, {8}, {{0x00, true, false}, {0x5A, false, false}}},
        {"late majority", 0, {8, 9}, {{0x5A, false, false}}},
        {"one of each group", 0, {7, 8}, {{0x00, true, false}, {0x5A, false, false}}},
        {"data bit, one sample", 1, {9}, {{0x00, true, false}, {0x5A, false, false}}},
        {"data bit, two samples", 1, {8, 10}, {{0x01, true, false}, {0x5A, false, false}}},
        {"data bit, around the window", 4, {7, 11}, {{0x00, false, false}, {0x5A, false, false}}},
        {"stop bit, one sample", 9, {10}, {{0x00, true, false}, {0x5A, false, false}}},
        {"stop bit, two samples", 9, {8, 9}, {{0x00, true, true}, {0x5A, false, false}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SampledRx rx(0x340); // 52 bus clocks a sample: ticks evenly spaced
        const uint64_t j0 = 40;
        const Tick sample = rx.tick(1) - rx.tick(0);
        const Tick edge = rx.tick(j0) - sample / 2; // sample 1 of the start bit is tick j0
        auto at_sample = [&](unsigned b, unsigned k) { return rx.tick(j0 + 16 * b + k - 1); };
        // The frame's level at t, glitches included.
        auto level = [&](Tick t) {
            const Tick bit_no = (t - edge) / rx.bit();
            bool v = bit_no >= 9; // start and data bits of 0x00 low, the stop bit high
            for (unsigned k : r.samples) {
                const Tick c = at_sample(r.bit, k);
                if (t + 60 >= c && t < c + 60)
                    v = !v;
            }
            return v;
        };
        std::vector<Tick> changes{edge, edge + 9 * rx.bit(), edge + 10 * rx.bit()};
        for (unsigned k : r.samples)
            for (Tick c : {at_sample(r.bit, k) - 60, at_sample(r.bit, k) + 60})
                changes.push_back(c);
        std::sort(changes.begin(), changes.end());
        vb::SerialLine &line = rx.board.usart3().rx_line();
        bool prev = true;
        for (Tick c : changes) {
            if (level(c) != prev)
                line.drive(rx.src, c, prev = level(c));
        }
        vb::UartSender peer(line, rx.bit());
        const Tick end = peer.send(edge + 12 * rx.bit(), 0x5A);
        rx.board.run_until(end + 2 * rx.bit());
        EXPECT_EQ(rx.got, r.want);
    }
}
