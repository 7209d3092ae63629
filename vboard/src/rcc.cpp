/*
 * Simulates the clock controller, with the flash wait-state register and the alternate-function
 * registers. Frequencies are not stored but worked out from CFGR at each call. Starting an
 * oscillator queues a board event; when it fires, source_ready marks the source ready, then lets a
 * waiting PLL lock and a pending clock switch go through. Each switch is checked against the flash
 * latency, and the board is told only when a bus clock has really moved. Register writes enter
 * through write, which hands CR and CFGR to their own functions because those bits depend on the
 * present clock state.
 */
#include "vboard/rcc.h"

#include "vboard/board.h"

#include <string>

namespace vb {

namespace {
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
// BDCR and CSR
constexpr uint32_t kBdcrWritable = 0x00018305u, kBdrst = 1u << 16;
constexpr uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0xFCu << 24;
constexpr uint32_t kSftRstF = 1u << 28;

constexpr uint32_t kMaxSysclk = 72'000'000, kMaxPclk1 = 36'000'000;

// Gives one decimal at most, cut rather than rounded: 36,550,000 becomes "36.5 MHz" and 72,000,000
// becomes "72 MHz".
std::string mhz(uint32_t hz) {
    std::string s = std::to_string(hz / 1'000'000);
    if (hz % 1'000'000)
        s += "." + std::to_string((hz % 1'000'000) / 100'000);
    return s + " MHz";
}

// Without bit 3 the clock is undivided. The table has no step of 32, so 11 gives 16 and 12 gives
// 64.
uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 8u) ? div[hpre & 7u] : 1u;
}
// Values 0 to 3 leave the clock undivided; 4, 5, 6 and 7 give 2, 4, 8 and 16.
uint32_t apb_divider(uint32_t ppre) {
    return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u;
}
} // namespace

Rcc::Rcc(Board &board, Options opt) : board_(board), opt_(opt) {}

// --- frequencies ------------------------------------------------------------------------------

uint32_t Rcc::pll_hz() const {
    uint32_t in;
    if (regs_[kRegCfgr] & kPllSrc)
        in = (regs_[kRegCfgr] & kPllXtpre) ? kHseHz / 2 : kHseHz;
    else
        in = kHsiHz / 2;
    const uint32_t mulbits = (regs_[kRegCfgr] & kPllMul) >> 18;
    // A field of 7 multiplies by 9, so an 8 MHz input gives 72 MHz. Fields 14 and 15 both mean 16.
    const uint32_t mul = mulbits >= 14 ? 16 : mulbits + 2;
    return in * mul;
}

// Goes by SWS, the source in use, and not by SW, the one asked for, so a switch still waiting for
// its source does not alter the clocks.
uint32_t Rcc::sysclk_hz() const {
    switch ((regs_[kRegCfgr] & kSws) >> 2) {
    case kHse:
        return kHseHz;
    case kPll:
        return pll_hz();
    default:
        return kHsiHz;
    }
}

uint32_t Rcc::hclk_hz() const {
    return sysclk_hz() / ahb_divider((regs_[kRegCfgr] & kHpre) >> 4);
}
uint32_t Rcc::pclk1_hz() const {
    return hclk_hz() / apb_divider((regs_[kRegCfgr] & kPpre1) >> 8);
}
uint32_t Rcc::pclk2_hz() const {
    return hclk_hz() / apb_divider((regs_[kRegCfgr] & kPpre2) >> 11);
}
// Timers run at twice the bus clock once APB1 is divided: 72 MHz HCLK with a divider of 2 gives a
// 36 MHz bus and 72 MHz timers.
uint32_t Rcc::tim_apb1_hz() const {
    return apb_divider((regs_[kRegCfgr] & kPpre1) >> 8) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}

// --- oscillators, PLL and the clock switch ----------------------------------------------------

bool Rcc::ready(uint32_t source) const {
    switch (source) {
    case kHsi:
        return regs_[kRegCr] & kHsiRdy;
    case kHse:
        return regs_[kRegCr] & kHseRdy;
    case kPll:
        return regs_[kRegCr] & kPllRdy;
    default:
        return false;
    }
}

// The caller passes its own event handle by reference. It is zeroed first because the event has
// fired: a stale handle would look like a lock still pending to try_pll_lock and would be
// cancelled later. The interrupt flag is raised only if its enable, eight bits higher, is set.
void Rcc::source_ready(uint32_t ready, uint32_t flag, uint64_t &event) {
    event = 0;
    regs_[kRegCr] |= ready;
    if (regs_[kRegCir] & (flag << 8))
        regs_[kRegCir] |= flag;
    update_irq();
    try_pll_lock(); // a PLL waiting for this source locks from now
    try_switch();
}

void Rcc::try_pll_lock() {
    // A pending event means the lock time is already running, so repeated calls do not restart it.
    if (!(regs_[kRegCr] & kPllOn) || (regs_[kRegCr] & kPllRdy) || pll_event_)
        return;
    if (!ready((regs_[kRegCfgr] & kPllSrc) ? kHse : kHsi))
        return; // locks once its source is running
    pll_event_ = board_.events().at(board_.now() + opt_.pll_lock,
                                    [this] { source_ready(kPllRdy, kPllRdyF, pll_event_); });
}

// SW uses the same numbers as the source constants, so it can go straight to ready(). If the
// source is not ready, SW stays as written and source_ready tries again later.
void Rcc::try_switch() {
    const uint32_t sw = regs_[kRegCfgr] & kSw;
    if (sw == 3 || sw == (regs_[kRegCfgr] & kSws) >> 2 || !ready(sw))
        return;
    // SWS must change before the check, since sysclk_hz reads it.
    regs_[kRegCfgr] = (regs_[kRegCfgr] & ~kSws) | (sw << 2);
    board_.flash().check_clock(sysclk_hz());
    clocks_moved();
}

void Rcc::clocks_moved() {
    const uint32_t h = hclk_hz(), p1 = pclk1_hz(), p2 = pclk2_hz();
    if (p1 > kMaxPclk1) {
        // The flag limits this to one report per stretch above the limit; dropping back to 36 MHz
        // or less arms it again.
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

// The line is up while some flag in bits 0 to 4 has its enable set. The CSS flag in bit 7 lies
// outside this mask.
void Rcc::update_irq() {
    board_.core().set_irq_line(kIrq, (regs_[kRegCir] & 0x1Fu) & ((regs_[kRegCir] >> 8) & 0x1Fu));
}

// Expects CR to hold its old value still, so that comparing it with the new value shows which bits
// turn on or off. The three states read here are sampled once, and the blocks below judge by them
// even after changing CR.
void Rcc::write_cr(uint32_t value) {
    const uint32_t sws = (regs_[kRegCfgr] & kSws) >> 2;
    const bool pll_on_hse = regs_[kRegCfgr] & kPllSrc;
    const bool pll_running = regs_[kRegCr] & kPllOn;

    // Internal oscillator: kept on while it clocks the system or the running PLL.
    if (value & kHsiOn) {
        if (!(regs_[kRegCr] & kHsiOn)) {
            regs_[kRegCr] |= kHsiOn;
            hsi_event_ = board_.events().at(board_.now() + opt_.hsi_start, [this] {
                source_ready(kHsiRdy, kHsiRdyF, hsi_event_);
            });
        }
    } else if ((regs_[kRegCr] & kHsiOn) && sws != kHsi && !(sws == kPll && !pll_on_hse) &&
               !(pll_running && !pll_on_hse)) {
        regs_[kRegCr] &= ~(kHsiOn | kHsiRdy);
        // A start still pending must go too, or it would later mark a stopped oscillator as ready.
        if (hsi_event_)
            board_.events().cancel(hsi_event_);
        hsi_event_ = 0;
    }
    regs_[kRegCr] = (regs_[kRegCr] & ~kHsiTrim) | (value & kHsiTrim);

    // Bypass can only change while the crystal oscillator is off.
    if (!(regs_[kRegCr] & kHseOn))
        regs_[kRegCr] = (regs_[kRegCr] & ~kHseByp) | (value & kHseByp);

    // Crystal oscillator: ready after its start-up time when a crystal is fitted, never
    // otherwise. It cannot be stopped while it clocks the system.
    if (value & kHseOn) {
        if (!(regs_[kRegCr] & kHseOn)) {
            regs_[kRegCr] |= kHseOn;
            if (opt_.crystal)
                hse_event_ = board_.events().at(board_.now() + opt_.hse_start, [this] {
                    source_ready(kHseRdy, kHseRdyF, hse_event_);
                });
        }
    } else if ((regs_[kRegCr] & kHseOn) && sws != kHse && !(sws == kPll && pll_on_hse)) {
        regs_[kRegCr] &= ~(kHseOn | kHseRdy);
        if (hse_event_)
            board_.events().cancel(hse_event_);
        hse_event_ = 0;
        if (pll_running && pll_on_hse) {
            board_.misuse("RCC", "crystal oscillator stopped under the running PLL");
            // PLLON stays set, so when the crystal is ready again source_ready starts a new lock.
            regs_[kRegCr] &= ~kPllRdy;
            if (pll_event_)
                board_.events().cancel(pll_event_);
            pll_event_ = 0;
        }
    }

    regs_[kRegCr] = (regs_[kRegCr] & ~kCssOn) | (value & kCssOn);

    // PLL: locks after its lock time once its source is ready; cannot be stopped while it
    // clocks the system.
    if (value & kPllOn) {
        if (!(regs_[kRegCr] & kPllOn)) {
            regs_[kRegCr] |= kPllOn;
            // Checking at the start is enough, because write_cfgr refuses changes to the PLL bits
            // while it is on.
            if (pll_hz() > kMaxSysclk)
                board_.misuse("RCC",
                              "PLL started at " + mhz(pll_hz()) + ", above the 72 MHz limit");
            try_pll_lock();
        }
    } else if ((regs_[kRegCr] & kPllOn) && sws != kPll) {
        regs_[kRegCr] &= ~(kPllOn | kPllRdy);
        if (pll_event_)
            board_.events().cancel(pll_event_);
        pll_event_ = 0;
    }
}

void Rcc::write_cfgr(uint32_t value) {
    uint32_t next = (regs_[kRegCfgr] & ~kCfgrWritable) | (value & kCfgrWritable);
    // Rewriting the same PLL bits is accepted. When they differ, only those bits are held back and
    // the rest of the write takes effect.
    if ((regs_[kRegCr] & kPllOn) && ((next ^ regs_[kRegCfgr]) & kPllBits)) {
        board_.misuse("RCC", "PLL configuration written while the PLL is on (ignored)");
        next = (next & ~kPllBits) | (regs_[kRegCfgr] & kPllBits);
    }
    if ((next & kSw) == 3)
        board_.misuse("RCC", "system clock switch set to the reserved value 3");
    regs_[kRegCfgr] = next;
    try_switch();
    // Needed for prescaler changes that come without a switch. After a switch it finds the clocks
    // unchanged and does nothing more.
    clocks_moved();
}

void Rcc::reset() {
    // Events go before the registers, since one left over would set a ready bit in the freshly
    // reset CR.
    for (uint64_t *e : {&hsi_event_, &hse_event_, &pll_event_}) {
        if (*e)
            board_.events().cancel(*e);
        *e = 0;
    }
    // These outlive the reset, so they are saved before the registers are wiped. Earlier reset
    // flags stay beside the new software-reset flag until RMVF clears them.
    const uint32_t flags = regs_[kRegCsr] & kResetFlags, bdcr = regs_[kRegBdcr];
    regs_.reset();
    regs_[kRegCsr] = (regs_[kRegCsr] & ~kResetFlags) | flags | kSftRstF;
    regs_[kRegBdcr] = bdcr;
    apb1_fast_logged_ = false;
    board_.gates_changed();
    update_irq();
    clocks_moved();
}

void Rcc::reset_peripherals(uint32_t apb2_bits, uint32_t apb1_bits) {
    for (const layout::Block &b : layout::kBlocks) {
        // The same bit number can mean different devices on the two buses, so each block is tested
        // only against its own bus's bits.
        const uint32_t bits = b.bus == layout::Bus::apb2   ? apb2_bits
                              : b.bus == layout::Bus::apb1 ? apb1_bits
                                                           : 0;
        if (b.reset & bits)
            board_.device(b).reset();
    }
}

// --- registers --------------------------------------------------------------------------------

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    if (regs_.find(offset) == RegWrite::kNoReg)
        board_.misuse("RCC", "read of unimplemented register at offset " + std::to_string(offset));
    return regs_.read(offset, size);
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size) {
    board_.gates_changed();
    const RegWrite w = regs_.write(offset, value, size);
    switch (w.reg) {
    case kRegCr:
        // The register bank has already stored the merged value; the old one is put back so that
        // write_cr can see the transitions.
        regs_[kRegCr] = w.old;
        write_cr(w.merged);
        break;
    case kRegCfgr:
        regs_[kRegCfgr] = w.old;
        write_cfgr(w.merged);
        break;
    case kRegCir: {
        // The enables are written; a 1 in a clear bit clears its flag.
        const uint32_t v = w.merged;
        // Moves clear bits 16 to 20 and 23 down onto flags 0 to 4 and 7: writing 1 << 20 gives
        // 0x10, the PLL ready flag. Flag bits in the written value itself are ignored.
        const uint32_t clears = ((v >> 16) & 0x1Fu) | ((v >> 16) & 0x80u);
        regs_[kRegCir] = (w.old & ~kCirEnables & ~clears) | (v & kCirEnables);
        update_irq();
        break;
    }
    case kRegApb2Rstr:
        // Only bits going from 0 to 1 reset a device: 0x4 followed by 0xC resets just the one at
        // 0x8.
        reset_peripherals(regs_[kRegApb2Rstr] & ~w.old, 0);
        break;
    case kRegApb1Rstr:
        reset_peripherals(0, regs_[kRegApb1Rstr] & ~w.old);
        break;
    case kRegBdcr:
        // While the reset bit is set, the other bits are held at 0.
        regs_[kRegBdcr] = (w.merged & kBdrst) ? kBdrst : (w.merged & kBdcrWritable);
        break;
    case kRegCsr:
        // The low-speed oscillator is ready as soon as it is enabled, with no start event.
        regs_[kRegCsr] =
            (w.old & kResetFlags) | (w.merged & kLsiOn) | ((w.merged & kLsiOn) ? kLsiRdy : 0);
        if (w.merged & kRmvf)
            regs_[kRegCsr] &= ~kResetFlags;
        break;
    case RegWrite::kNoReg:
        board_.misuse("RCC", "write to unimplemented register at offset " + std::to_string(offset));
        break;
    default:
        break; // the enable registers: their implemented bits are written
    }
}

// --- flash interface --------------------------------------------------------------------------

void FlashIf::check_clock(uint32_t sysclk_hz) {
    // The limits are inclusive: 24 MHz needs 0 wait states, 48 MHz needs 1 and 72 MHz needs 2.
    const uint32_t needed = sysclk_hz > 48'000'000 ? 2 : sysclk_hz > 24'000'000 ? 1 : 0;
    if (latency() < needed)
        board_.misuse("FLASH", "system clock of " + mhz(sysclk_hz) + " with " +
                                   std::to_string(latency()) + " flash wait states (needs " +
                                   std::to_string(needed) + ")");
}

uint32_t FlashIf::read(uint32_t offset, unsigned size) {
    return regs_.read(offset, size);
}

void FlashIf::write(uint32_t offset, uint32_t value, unsigned size) {
    const RegWrite w = regs_.write(offset, value, size);
    if (w.reg != kAcr) {
        board_.misuse("FLASH", "flash programming registers are not modelled");
        return;
    }
    if ((w.merged & 7u) > 2)
        board_.misuse("FLASH", "reserved flash latency " + std::to_string(w.merged & 7u));
    // The prefetch status follows its enable.
    regs_[kAcr] = (w.merged & 0x1Fu) | ((w.merged & 0x10u) << 1);
    // Checked here as well as at a clock switch, so lowering the latency under a fast clock is
    // also reported.
    check_clock(board_.rcc().sysclk_hz());
}

// --- alternate-function I/O ---------------------------------------------------------------------

Afio::Afio(Board &board)
    : board_(board), gate_(board, layout::kAfio.name, board.rcc().apb2enr(), layout::kAfio.enable) {
}

void Afio::reset() {
    regs_.reset();
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    // With the block's clock gate closed, reads give 0 and writes are dropped.
    if (!gate_.admit_read())
        return 0;
    const size_t r = regs_.find(offset);
    // The bits are masked only in the value returned; the stored register keeps them.
    if (r == kMapr)
        return regs_.part(regs_[kMapr] & ~kSwjCfg, offset, size); // SWJ_CFG is write-only
    return regs_.read(offset, size);
}

void Afio::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    const RegWrite w = regs_.write(offset, value, size);
    // Tests the stored register, so a partial write elsewhere in MAPR also reports while the remap
    // is set.
    if (w.reg == kMapr && (regs_[kMapr] & kUsart3Remap))
        board_.misuse("AFIO", "USART3 remap is not modelled: its pins stay PB10 and PB11");
}

} // namespace vb
