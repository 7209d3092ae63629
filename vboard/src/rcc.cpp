#include "vboard/rcc.h"

#include "vboard/board.h"

#include <string>

namespace vb {

namespace {
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10,
                   kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

// CR
constexpr uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHsiTrim = 0x1Fu << 3;
constexpr uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19;
constexpr uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25;
// CFGR
constexpr uint32_t kSw = 3u, kSws = 3u << 2, kHpre = 0xFu << 4, kPpre1 = 7u << 8, kPpre2 = 7u << 11,
                   kPllSrc = 1u << 16, kPllXtpre = 1u << 17, kPllMul = 0xFu << 18;
constexpr uint32_t kPllBits = kPllSrc | kPllXtpre | kPllMul;
constexpr uint32_t kCfgrWritable = 0x07FFFFF3u; // everything but SWS and the reserved top bits
// CIR: ready flags 0..4, their enables 8..12, their clears 16..20; CSS flag 7, clear 23
constexpr uint32_t kHsiRdyF = 1u << 2, kHseRdyF = 1u << 3, kPllRdyF = 1u << 4;
constexpr uint32_t kCirEnables = 0x1Fu << 8;
// Enable register masks (implemented bits of the medium-density line)
constexpr uint32_t kAhbEnrMask = 0x557u, kApb2EnrMask = 0x0038FFFDu, kApb1EnrMask = 0x3AFEC9FFu;
// BDCR and CSR
constexpr uint32_t kBdcrWritable = 0x00018305u, kBdrst = 1u << 16;
constexpr uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0xFCu << 24;

constexpr uint32_t kMaxSysclk = 72'000'000, kMaxPclk1 = 36'000'000;

std::string mhz(uint32_t hz) {
    std::string s = std::to_string(hz / 1'000'000);
    if (hz % 1'000'000)
        s += "." + std::to_string((hz % 1'000'000) / 100'000);
    return s + " MHz";
}

uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 8u) ? div[hpre & 7u] : 1u;
}
uint32_t apb_divider(uint32_t ppre) {
    return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u;
}
} // namespace

Rcc::Rcc(Board &board, Options opt) : board_(board), opt_(opt) {}

// --- frequencies ------------------------------------------------------------------------------

uint32_t Rcc::pll_hz() const {
    uint32_t in;
    if (cfgr_ & kPllSrc)
        in = (cfgr_ & kPllXtpre) ? kHseHz / 2 : kHseHz;
    else
        in = kHsiHz / 2;
    const uint32_t mulbits = (cfgr_ & kPllMul) >> 18;
    const uint32_t mul = mulbits >= 14 ? 16 : mulbits + 2;
    return in * mul;
}

uint32_t Rcc::sysclk_hz() const {
    switch ((cfgr_ & kSws) >> 2) {
    case kHse:
        return kHseHz;
    case kPll:
        return pll_hz();
    default:
        return kHsiHz;
    }
}

uint32_t Rcc::hclk_hz() const {
    return sysclk_hz() / ahb_divider((cfgr_ & kHpre) >> 4);
}
uint32_t Rcc::pclk1_hz() const {
    return hclk_hz() / apb_divider((cfgr_ & kPpre1) >> 8);
}
uint32_t Rcc::pclk2_hz() const {
    return hclk_hz() / apb_divider((cfgr_ & kPpre2) >> 11);
}
uint32_t Rcc::tim_apb1_hz() const {
    return apb_divider((cfgr_ & kPpre1) >> 8) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}

// --- oscillators, PLL and the clock switch ----------------------------------------------------

bool Rcc::ready(uint32_t source) const {
    switch (source) {
    case kHsi:
        return cr_ & kHsiRdy;
    case kHse:
        return cr_ & kHseRdy;
    case kPll:
        return cr_ & kPllRdy;
    default:
        return false;
    }
}

void Rcc::source_ready(uint32_t ready, uint32_t flag, uint64_t &event) {
    event = 0;
    cr_ |= ready;
    if (cir_ & (flag << 8))
        cir_ |= flag;
    update_irq();
    try_pll_lock(); // a PLL waiting for this source locks from now
    try_switch();
}

void Rcc::try_pll_lock() {
    if (!(cr_ & kPllOn) || (cr_ & kPllRdy) || pll_event_)
        return;
    if (!ready((cfgr_ & kPllSrc) ? kHse : kHsi))
        return; // locks once its source is running
    pll_event_ = board_.events().at(board_.now() + opt_.pll_lock,
                                    [this] { source_ready(kPllRdy, kPllRdyF, pll_event_); });
}

void Rcc::try_switch() {
    const uint32_t sw = cfgr_ & kSw;
    if (sw == 3 || sw == (cfgr_ & kSws) >> 2 || !ready(sw))
        return;
    cfgr_ = (cfgr_ & ~kSws) | (sw << 2);
    board_.flash().check_clock(sysclk_hz());
    clocks_moved();
}

void Rcc::clocks_moved() {
    const uint32_t h = hclk_hz(), p1 = pclk1_hz(), p2 = pclk2_hz();
    if (p1 > kMaxPclk1) {
        if (!apb1_fast_logged_)
            board_.misuse("RCC", "APB1 clock of " + mhz(p1) + " above its 36 MHz limit");
        apb1_fast_logged_ = true;
    } else {
        apb1_fast_logged_ = false;
    }
    if (h == last_hclk_ && p1 == last_pclk1_ && p2 == last_pclk2_)
        return;
    last_hclk_ = h;
    last_pclk1_ = p1;
    last_pclk2_ = p2;
    board_.clock_changed();
}

void Rcc::update_irq() {
    board_.core().set_irq_line(kIrq, (cir_ & 0x1Fu) & ((cir_ >> 8) & 0x1Fu));
}

void Rcc::write_cr(uint32_t value) {
    const uint32_t sws = (cfgr_ & kSws) >> 2;
    const bool pll_on_hse = cfgr_ & kPllSrc;
    const bool pll_running = cr_ & kPllOn;

    // Internal oscillator: kept on while it clocks the system or the running PLL.
    if (value & kHsiOn) {
        if (!(cr_ & kHsiOn)) {
            cr_ |= kHsiOn;
            hsi_event_ = board_.events().at(board_.now() + opt_.hsi_start, [this] {
                source_ready(kHsiRdy, kHsiRdyF, hsi_event_);
            });
        }
    } else if ((cr_ & kHsiOn) && sws != kHsi && !(sws == kPll && !pll_on_hse) &&
               !(pll_running && !pll_on_hse)) {
        cr_ &= ~(kHsiOn | kHsiRdy);
        if (hsi_event_)
            board_.events().cancel(hsi_event_);
        hsi_event_ = 0;
    }
    cr_ = (cr_ & ~kHsiTrim) | (value & kHsiTrim);

    // Bypass can only change while the crystal oscillator is off.
    if (!(cr_ & kHseOn))
        cr_ = (cr_ & ~kHseByp) | (value & kHseByp);

    // Crystal oscillator: ready after its start-up time when a crystal is fitted, never
    // otherwise. It cannot be stopped while it clocks the system.
    if (value & kHseOn) {
        if (!(cr_ & kHseOn)) {
            cr_ |= kHseOn;
            if (opt_.crystal)
                hse_event_ = board_.events().at(board_.now() + opt_.hse_start, [this] {
                    source_ready(kHseRdy, kHseRdyF, hse_event_);
                });
        }
    } else if ((cr_ & kHseOn) && sws != kHse && !(sws == kPll && pll_on_hse)) {
        cr_ &= ~(kHseOn | kHseRdy);
        if (hse_event_)
            board_.events().cancel(hse_event_);
        hse_event_ = 0;
        if (pll_running && pll_on_hse) {
            board_.misuse("RCC", "crystal oscillator stopped under the running PLL");
            cr_ &= ~kPllRdy;
            if (pll_event_)
                board_.events().cancel(pll_event_);
            pll_event_ = 0;
        }
    }

    cr_ = (cr_ & ~kCssOn) | (value & kCssOn);

    // PLL: locks after its lock time once its source is ready; cannot be stopped while it
    // clocks the system.
    if (value & kPllOn) {
        if (!(cr_ & kPllOn)) {
            cr_ |= kPllOn;
            if (pll_hz() > kMaxSysclk)
                board_.misuse("RCC",
                              "PLL started at " + mhz(pll_hz()) + ", above the 72 MHz limit");
            try_pll_lock();
        }
    } else if ((cr_ & kPllOn) && sws != kPll) {
        cr_ &= ~(kPllOn | kPllRdy);
        if (pll_event_)
            board_.events().cancel(pll_event_);
        pll_event_ = 0;
    }
}

void Rcc::write_cfgr(uint32_t value) {
    uint32_t next = (cfgr_ & ~kCfgrWritable) | (value & kCfgrWritable);
    if ((cr_ & kPllOn) && ((next ^ cfgr_) & kPllBits)) {
        board_.misuse("RCC", "PLL configuration written while the PLL is on (ignored)");
        next = (next & ~kPllBits) | (cfgr_ & kPllBits);
    }
    if ((next & kSw) == 3)
        board_.misuse("RCC", "system clock switch set to the reserved value 3");
    cfgr_ = next;
    try_switch();
    clocks_moved();
}

void Rcc::reset_peripherals(uint32_t apb2_bits, uint32_t apb1_bits) {
    for (const layout::Block &b : layout::kBlocks) {
        const uint32_t bits = b.bus == layout::Bus::apb2   ? apb2_bits
                              : b.bus == layout::Bus::apb1 ? apb1_bits
                                                           : 0;
        if (b.reset & bits)
            board_.device(b).reset();
    }
}

// --- registers --------------------------------------------------------------------------------

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case kCr:
        v = cr_;
        break;
    case kCfgr:
        v = cfgr_;
        break;
    case kCir:
        v = cir_;
        break;
    case kApb2Rstr:
        v = apb2rstr_;
        break;
    case kApb1Rstr:
        v = apb1rstr_;
        break;
    case kAhbEnr:
        v = ahbenr_;
        break;
    case kApb2Enr:
        v = apb2enr_;
        break;
    case kApb1Enr:
        v = apb1enr_;
        break;
    case kBdcr:
        v = bdcr_;
        break;
    case kCsr:
        v = csr_;
        break;
    default:
        board_.misuse("RCC", "read of unimplemented register at offset " + std::to_string(offset));
        break;
    }
    return extract_subword(v, offset, size);
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size) {
    board_.gates_changed();
    switch (offset & ~3u) {
    case kCr:
        write_cr(merge_subword(cr_, offset, value, size));
        break;
    case kCfgr:
        write_cfgr(merge_subword(cfgr_, offset, value, size));
        break;
    case kCir: {
        const uint32_t v = merge_subword(cir_ & kCirEnables, offset, value, size);
        const uint32_t clears = ((v >> 16) & 0x1Fu) | ((v >> 16) & 0x80u);
        cir_ = (cir_ & ~kCirEnables & ~clears) | (v & kCirEnables);
        update_irq();
        break;
    }
    case kApb2Rstr: {
        const uint32_t v = merge_subword(apb2rstr_, offset, value, size) & kApb2EnrMask;
        reset_peripherals(v & ~apb2rstr_, 0);
        apb2rstr_ = v;
        break;
    }
    case kApb1Rstr: {
        const uint32_t v = merge_subword(apb1rstr_, offset, value, size) & kApb1EnrMask;
        reset_peripherals(0, v & ~apb1rstr_);
        apb1rstr_ = v;
        break;
    }
    case kAhbEnr:
        ahbenr_ = merge_subword(ahbenr_, offset, value, size) & kAhbEnrMask;
        break;
    case kApb2Enr:
        apb2enr_ = merge_subword(apb2enr_, offset, value, size) & kApb2EnrMask;
        break;
    case kApb1Enr:
        apb1enr_ = merge_subword(apb1enr_, offset, value, size) & kApb1EnrMask;
        break;
    case kBdcr: {
        const uint32_t v = merge_subword(bdcr_, offset, value, size);
        bdcr_ = (v & kBdrst) ? kBdrst : (v & kBdcrWritable);
        break;
    }
    case kCsr: {
        const uint32_t v = merge_subword(csr_, offset, value, size);
        csr_ = (csr_ & kResetFlags) | (v & kLsiOn) | ((v & kLsiOn) ? kLsiRdy : 0);
        if (v & kRmvf)
            csr_ &= ~kResetFlags;
        break;
    }
    default:
        board_.misuse("RCC", "write to unimplemented register at offset " + std::to_string(offset));
        break;
    }
}

// --- flash interface --------------------------------------------------------------------------

void FlashIf::check_clock(uint32_t sysclk_hz) {
    const uint32_t needed = sysclk_hz > 48'000'000 ? 2 : sysclk_hz > 24'000'000 ? 1 : 0;
    if (latency() < needed)
        board_.misuse("FLASH", "system clock of " + mhz(sysclk_hz) + " with " +
                                   std::to_string(latency()) + " flash wait states (needs " +
                                   std::to_string(needed) + ")");
}

uint32_t FlashIf::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case 0x00:
        v = acr_;
        break;
    case 0x10: // CR: locked
        v = 0x80;
        break;
    case 0x1C: // OBR: no read protection, default user options
        v = 0x03FFFFFC;
        break;
    case 0x20: // WRPR: nothing write-protected
        v = 0xFFFFFFFF;
        break;
    default:
        v = 0;
        break;
    }
    return extract_subword(v, offset, size);
}

void FlashIf::write(uint32_t offset, uint32_t value, unsigned size) {
    if ((offset & ~3u) != 0x00) {
        board_.misuse("FLASH", "flash programming registers are not modelled");
        return;
    }
    const uint32_t v = merge_subword(acr_, offset, value, size);
    if ((v & 7u) > 2)
        board_.misuse("FLASH", "reserved flash latency " + std::to_string(v & 7u));
    // The prefetch status follows its enable.
    acr_ = (v & 0x1Fu) | ((v & 0x10u) << 1);
    check_clock(board_.rcc().sysclk_hz());
}

// --- alternate-function I/O ---------------------------------------------------------------------

Afio::Afio(Board &board)
    : board_(board), gate_(board, layout::kAfio.name, board.rcc().apb2enr(), layout::kAfio.enable) {
}

void Afio::reset() {
    for (uint32_t &r : regs_)
        r = 0;
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    const uint32_t i = (offset & 0x1Fu) / 4;
    uint32_t v = regs_[i];
    if (i == 1)
        v &= ~(7u << 24); // SWJ_CFG is write-only
    return extract_subword(v, offset, size);
}

void Afio::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    if (offset >= 0x20)
        return;
    const uint32_t i = offset / 4;
    regs_[i] = merge_subword(regs_[i], offset, value, size);
    if (i == 1 && (regs_[1] & (3u << 4)))
        board_.misuse("AFIO", "USART3 remap is not modelled: its pins stay PB10 and PB11");
}

} // namespace vb
