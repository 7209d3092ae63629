#include "vboard/usart.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vb {

namespace {
// SR
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4,
                   kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kLbd = 1u << 8, kCts = 1u << 9;
constexpr uint32_t kErrors = kPe | kFe | kNe | kOre | kIdle; // cleared by SR read, then DR read
// CR1
constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleIe = 1u << 4, kRxneIe = 1u << 5,
                   kTcIe = 1u << 6, kTxeIe = 1u << 7, kPeIe = 1u << 8, kPs = 1u << 9,
                   kPce = 1u << 10, kM = 1u << 12, kUe = 1u << 13;

std::string hex2(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0x1FFu);
    return buf;
}

unsigned parity_of(uint32_t v) {
    return static_cast<unsigned>(__builtin_popcount(v)) & 1u;
}
} // namespace

Usart::Usart(const layout::Block &block, layout::Pin tx, Ports ports)
    : sched_(ports.scheduler), log_(ports.log), irq_(ports.irq), clock_(ports.clock),
      pins_(ports.pins), name_(block.name),
      gate_(ports.log, block.name, ports.enable_register, block.enable), tx_port_(tx.port),
      tx_pin_(tx.pin), tx_src_(tx_.add_source()) {
    rx_.on_edge([this](Tick t, bool level) { on_rx_edge(t, level); });
}

void Usart::reset() {
    if (rx_event_)
        sched_.cancel(rx_event_);
    rx_event_ = 0;
    static_assert(kSpecs[kSr].clear_w0 == (kRxne | kTc | kLbd | kCts));
    regs_.reset();
    dr_rx_ = 0;
    seen_errors_ = 0;
    tc_armed_ = false;
    tdr_full_ = false;
    idle_pending_ = false;
    idle_armed_ = false;
    ++rx_gen_;
    rx_enable_changed();
    update_irq();
    // A frame being shifted out is already on the line; its end finds nothing more to send.
}

// --- configuration ----------------------------------------------------------------------------

bool Usart::enabled() const {
    return (regs_[kCr1] & kUe) && regs_[kBrr] >= 16 && gate_.on();
}

bool Usart::rx_enabled() const {
    return enabled() && (regs_[kCr1] & kRe);
}

Usart::Timing Usart::timing() const {
    return Timing{regs_[kBrr], clock_.hz()};
}

Tick Usart::Timing::at(Tick t0, uint64_t num, uint64_t den) const {
    const uint64_t n = uint64_t(brr) * num * kTicksPerSecond;
    const uint64_t d = den * pclk;
    return t0 + (n + d / 2) / d;
}

Tick Usart::bit_ticks() const {
    if (!enabled())
        return kNever;
    return timing().at(0, 1, 1);
}

unsigned Usart::data_bits() const {
    return (regs_[kCr1] & kM) ? 9 : 8;
}

uint32_t Usart::stop_halves() const {
    static constexpr uint32_t halves[4] = {2, 1, 4, 3}; // 1, 0.5, 2, 1.5 stop bits
    return halves[(regs_[kCr2] >> 12) & 3u];
}

void Usart::update_irq() {
    const bool line = ((regs_[kSr] & (kRxne | kOre)) && (regs_[kCr1] & kRxneIe)) ||
                      ((regs_[kSr] & kTxe) && (regs_[kCr1] & kTxeIe)) ||
                      ((regs_[kSr] & kTc) && (regs_[kCr1] & kTcIe)) ||
                      ((regs_[kSr] & kIdle) && (regs_[kCr1] & kIdleIe)) ||
                      ((regs_[kSr] & kPe) && (regs_[kCr1] & kPeIe));
    irq_.set(line);
}

void Usart::set_tc() {
    if (!(regs_[kSr] & kTc))
        tc_armed_ = false; // the clearing sequence starts over from this moment
    regs_[kSr] |= kTc;
}

// --- transmitter ------------------------------------------------------------------------------

void Usart::kick_tx(Tick at) {
    if (shifting_ || !enabled() || !(regs_[kCr1] & kTe))
        return;
    if (idle_pending_)
        start_idle_frame(at);
    else if (tdr_full_)
        start_frame(at);
}

void Usart::start_idle_frame(Tick t) {
    // Enabling the transmitter first sends one frame time of idle line.
    idle_pending_ = false;
    const Timing tm = timing();
    shifting_ = true;
    shift_end_ = tm.at(t, 2 * (1 + data_bits()) + stop_halves(), 2);
    sched_.at(shift_end_, [this] { tx_frame_end(); });
}

void Usart::start_frame(Tick t) {
    const Timing tm = timing();
    const unsigned n = data_bits();
    uint32_t word = tdr_ & ((1u << n) - 1u);
    if (regs_[kCr1] & kPce) {
        // The last data bit carries the parity of the others.
        const uint32_t low = word & ((1u << (n - 1)) - 1u);
        const unsigned odd = (regs_[kCr1] & kPs) ? 1u : 0u;
        word = low | ((parity_of(low) ^ odd) << (n - 1));
    }
    tdr_full_ = false;
    regs_[kSr] |= kTxe;
    shifting_ = true;
    shift_end_ = tm.at(t, 2 * (1 + n) + stop_halves(), 2);

    if (t > kLineHistory)
        tx_.forget_before(t - kLineHistory);
    GpioPort &port = pins_;
    const bool to_pin = port.is_alternate(tx_pin_) && port.is_output(tx_pin_);
    if (!to_pin) {
        if (!pin_logged_)
            log_(name_, std::string("byte sent while P") + tx_port_ + std::to_string(tx_pin_) +
                            " is not in alternate-function mode: it does not reach the "
                            "line");
        pin_logged_ = true;
    } else {
        pin_logged_ = false;
    }
    // Levels from the start bit to the first stop bit; the line then stays high.
    bool prev = true;
    for (unsigned b = 0; b <= n + 1; ++b) {
        const bool lvl = b == 0 ? false : b > n ? true : bool((word >> (b - 1)) & 1u);
        if (lvl == prev)
            continue;
        prev = lvl;
        const Tick at = tm.at(t, b, 1);
        if (to_pin) {
            tx_.drive(tx_src_, at, lvl);
            if (at <= sched_.now())
                port.set_alternate(tx_pin_, lvl);
            else
                sched_.at(at, [&port, pin = tx_pin_, lvl] { port.set_alternate(pin, lvl); });
        }
    }
    sched_.at(shift_end_, [this] { tx_frame_end(); });
    if (on_tx_byte)
        on_tx_byte(t, static_cast<uint8_t>(word), tm.at(0, 1, 1));
}

void Usart::tx_frame_end() {
    shifting_ = false;
    if (tdr_full_ && enabled() && (regs_[kCr1] & kTe)) {
        start_frame(shift_end_); // back to back
    } else if (idle_pending_ && enabled() && (regs_[kCr1] & kTe)) {
        start_idle_frame(shift_end_);
    } else {
        set_tc();
    }
    update_irq();
}

// --- receiver ---------------------------------------------------------------------------------

void Usart::rx_enable_changed() {
    const bool on = rx_enabled();
    if (on == rx_on_)
        return;
    rx_on_ = on;
    if (on) {
        rx_off_logged_ = false;
        rx_clock0_ = sched_.now();
        hunt(sched_.now());
    } else if (rx_event_) {
        // A frame being received is abandoned.
        sched_.cancel(rx_event_);
        rx_event_ = 0;
    }
}

void Usart::on_rx_edge(Tick t, bool level) {
    // The RX pin follows the line, as the previous node's output drives it.
    const unsigned rx_pin = tx_pin_ + 1;
    const Drive d = rx_.level_at(t) ? Drive::High : Drive::Low;
    auto drive_pin = [this, rx_pin, d] { pins_.set_external(rx_pin, d); };
    if (t <= sched_.now())
        drive_pin();
    else
        sched_.at(t, drive_pin);

    if (level)
        return;
    rx_enable_changed(); // the bus clock may have been switched since the last access
    if (rx_on_) {
        if (!rx_event_ && t > hunt_from_)
            hunt(hunt_from_);
    } else if (!rx_off_logged_ && !rx_off_check_) {
        rx_off_check_ = true;
        sched_.at(std::max(t, sched_.now()), [this] { rx_off_check(); });
    }
}

void Usart::rx_off_check() {
    rx_off_check_ = false;
    if (rx_on_ || rx_off_logged_)
        return;
    rx_off_logged_ = true;
    const char *why = !gate_.on()            ? "its clock is off"
                      : !(regs_[kCr1] & kUe) ? "it is disabled (UE off)"
                      : regs_[kBrr] < 16     ? "its baud divisor is not set"
                                             : "its receiver is off (RE off)";
    log_(name_, std::string("byte arriving on RX while ") + why);
}

Tick Usart::Timing::sample(Tick clock0, uint64_t j) const {
    __extension__ using U128 = unsigned __int128;
    const U128 cycles = U128(j) * brr / 16;
    return clock0 + static_cast<Tick>((cycles * kTicksPerSecond + pclk / 2) / pclk);
}

uint64_t Usart::Timing::sample_at_or_after(Tick clock0, Tick t) const {
    if (t <= clock0)
        return 0;
    // An estimate from the mean spacing, then the exact tick by stepping.
    __extension__ using U128 = unsigned __int128;
    const U128 num = U128(t - clock0) * 16u * pclk;
    const U128 den = U128(brr) * kTicksPerSecond;
    uint64_t j = static_cast<uint64_t>(num / den);
    while (sample(clock0, j) < t)
        ++j;
    while (j > 0 && sample(clock0, j - 1) >= t)
        --j;
    return j;
}

void Usart::hunt(Tick from) {
    hunt_from_ = from;
    const Tick edge = rx_.next_fall_after(from);
    if (edge == kNever)
        return;
    // The receiver sees the falling edge at the next tick of its 16x sample clock: the first
    // sample of the start bit.
    rx_timing_ = timing();
    rx_j0_ = rx_timing_.sample_at_or_after(rx_clock0_, edge);
    rx_t0_ = rx_timing_.sample(rx_clock0_, rx_j0_);
    rx_cr1_ = regs_[kCr1];
    rx_cr2_ = regs_[kCr2];
    ++rx_gen_;
    const unsigned n = (rx_cr1_ & kM) ? 9 : 8;
    // The frame is evaluated at the 10th sample of its (first) stop bit.
    rx_end_ = rx_tick(rx_timing_, rx_j0_, n + 1, 10);
    rx_eval_at_ = std::max(rx_end_, sched_.now());
    rx_event_ = sched_.at(rx_eval_at_, [this] { rx_complete(); });
}

bool Usart::false_start(const Timing &tm, uint64_t j0, bool blind, bool &noise) const {
    const int early = rx_sample(tm, j0, 0, 3, blind) + rx_sample(tm, j0, 0, 5, blind) +
                      rx_sample(tm, j0, 0, 7, blind);
    const int late = rx_sample(tm, j0, 0, 8, blind) + rx_sample(tm, j0, 0, 9, blind) +
                     rx_sample(tm, j0, 0, 10, blind);
    noise = early != 0 || late != 0;
    return early >= 2 || late >= 2;
}

Tick Usart::frame_end(const Timing &tm, uint64_t j0, unsigned n) const {
    return tm.sample(rx_clock0_, j0 + 8 * (2 * (1 + n) + stop_halves()));
}

Tick Usart::tx_settled() const {
    const Tick now = sched_.now();
    return shifting_ && shift_end_ > now ? shift_end_ : now;
}

Tick Usart::rx_horizon(Tick known) const {
    // The firmware may switch a receiver that is off on at any moment; one whose pin is in
    // analog mode is an error case not worth following.
    if (!rx_on_ || pins_.mode(tx_pin_ + 1) == PinMode::Analog)
        return known;
    // Follow the receiver from its present state over the known part of the line.
    const Timing next_tm = timing();
    const unsigned next_n = data_bits();
    bool pending = rx_event_ != 0;
    Timing tm = pending ? rx_timing_ : next_tm;
    unsigned n = pending ? ((rx_cr1_ & kM) ? 9 : 8) : next_n;
    uint64_t j0 = rx_j0_;
    Tick end = rx_end_, eval = rx_eval_at_;
    Tick from = hunt_from_;
    Tick at = sched_.now(); // when the receiver hunts next, at the earliest
    Tick idle = idle_gen_ == rx_gen_ && idle_armed_ ? idle_at_ : kNever;
    for (int frames = 0; frames < 64; ++frames) {
        if (pending) {
            if (end >= known)
                return eval; // its last samples are still to come
            bool noise = false;
            if (false_start(tm, j0, false, noise)) {
                from = rx_tick(tm, j0, 0, 10);
            } else {
                from = end;
                // An IDLE check follows a received byte (not an overrun one: assuming it
                // anyway only brings the horizon closer).
                const Tick t0 = tm.sample(rx_clock0_, j0);
                const Tick fe = frame_end(tm, j0, n);
                idle = fe + (fe - t0);
            }
            at = std::max(at, eval);
            pending = false;
            tm = next_tm;
            n = next_n;
        }
        const Tick f = rx_.next_fall_after(from);
        if (f < known) { // a start bit no later edge can move
            j0 = tm.sample_at_or_after(rx_clock0_, f);
            end = rx_tick(tm, j0, n + 1, 10);
            eval = std::max(end, at);
            pending = true;
            idle = kNever; // a new frame makes the check moot
            continue;
        }
        // The next start bit is at `known` at the earliest; an IDLE check at or after `known`
        // depends on whether one comes before it.
        const uint64_t j = tm.sample_at_or_after(rx_clock0_, known);
        Tick h = std::max(rx_tick(tm, j, n + 1, 10), at);
        if (idle != kNever && idle >= known)
            h = std::min(h, idle);
        return h;
    }
    return pending ? std::min(eval, known) : known;
}

void Usart::rx_complete() {
    rx_event_ = 0;
    if (!rx_enabled()) {
        rx_enable_changed();
        return;
    }
    const uint64_t j0 = rx_j0_;
    const Tick t0 = rx_t0_;
    // An RX pin in analog mode shows the receiver a low line.
    const bool blind = rx_pin_blind();
    // Samples 8, 9 and 10 of a bit, by majority; a sample that disagrees is noise.
    auto vote = [&](unsigned b, bool &noise) {
        const int ones = rx_sample(rx_timing_, j0, b, 8, blind) +
                         rx_sample(rx_timing_, j0, b, 9, blind) +
                         rx_sample(rx_timing_, j0, b, 10, blind);
        if (ones == 1 || ones == 2)
            noise = true;
        return ones >= 2;
    };

    bool noise = false;
    // The start bit is confirmed at samples 3, 5, 7 and 8, 9, 10; a high majority in either
    // group is a false start and the receiver goes back to waiting for a falling edge.
    if (false_start(rx_timing_, j0, blind, noise)) {
        hunt(rx_tick(rx_timing_, j0, 0, 10));
        return;
    }

    const unsigned n = (rx_cr1_ & kM) ? 9 : 8;
    uint32_t word = 0;
    for (unsigned b = 1; b <= n; ++b)
        if (vote(b, noise))
            word |= 1u << (b - 1);
    const bool half_stop = ((rx_cr2_ >> 12) & 3u) == 1;
    bool stop_noise = false;
    const bool stop = vote(n + 1, stop_noise);
    bool framing = false;
    if (!half_stop) { // half a stop bit is not sampled
        noise = noise || stop_noise;
        framing = !stop;
    }
    bool parity_error = false;
    if (rx_cr1_ & kPce) {
        const unsigned odd = (rx_cr1_ & kPs) ? 1u : 0u;
        parity_error = (parity_of(word) ^ odd) != 0;
    }

    const bool overrun = regs_[kSr] & kRxne;
    if (overrun) {
        // The unread byte stays; the new one is lost.
        regs_[kSr] |= kOre;
        log_(name_,
             "overrun: received byte " + hex2(word) + " lost, " + hex2(dr_rx_) + " still unread");
    } else {
        dr_rx_ = word;
        regs_[kSr] |= kRxne;
        if (noise)
            regs_[kSr] |= kNe;
        if (framing)
            regs_[kSr] |= kFe;
        if (parity_error)
            regs_[kSr] |= kPe;
        idle_armed_ = true;
        const uint64_t gen = rx_gen_;
        const Tick fe = frame_end(rx_timing_, j0, n);
        const Tick idle_at = fe + (fe - t0);
        idle_at_ = idle_at;
        idle_gen_ = gen;
        sched_.at(idle_at, [this, gen, idle_at] { idle_check(gen, idle_at); });
    }
    update_irq();
    if (on_rx_byte)
        on_rx_byte(rx_end_, static_cast<uint8_t>(word), noise, framing, overrun);

    rx_.forget_before(t0);
    hunt(rx_end_);
}

bool Usart::rx_pin_blind() {
    const unsigned rx_pin = tx_pin_ + 1;
    const bool blind = pins_.mode(rx_pin) == PinMode::Analog;
    if (blind && !rx_pin_logged_)
        log_(name_, std::string("frame arriving while P") + tx_port_ + std::to_string(rx_pin) +
                        " is in analog mode: the receiver sees a low line");
    rx_pin_logged_ = blind;
    return blind;
}

void Usart::idle_check(uint64_t gen, Tick when) {
    // Idle when no frame has started since the last one and the line stayed high a frame time.
    if (gen != rx_gen_ || !idle_armed_ || !rx_on_)
        return;
    if (rx_.next_fall_after(hunt_from_) <= when)
        return;
    idle_armed_ = false;
    regs_[kSr] |= kIdle;
    update_irq();
}

// --- registers --------------------------------------------------------------------------------

void Usart::log_register(void *ctx, const char *message) {
    auto *u = static_cast<Usart *>(ctx);
    u->log_(u->name_, message);
}

uint32_t Usart::peek(uint32_t offset, unsigned size) {
    if (!gate_.on())
        return 0;
    switch (regs_.find(offset)) {
    case kSr:
        return regs_.part(regs_[kSr], offset, size);
    case kDr:
        return regs_.part(dr_rx_, offset, size);
    default:
        return read(offset, size);
    }
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    switch (regs_.find(offset)) {
    case kSr:
        if (regs_[kSr] & kTc)
            tc_armed_ = true;
        seen_errors_ = regs_[kSr] & kErrors;
        break;
    case kDr: {
        const uint32_t v = dr_rx_;
        regs_[kSr] &= ~(kRxne | seen_errors_);
        seen_errors_ = 0;
        update_irq();
        return regs_.part(v, offset, size);
    }
    default:
        break;
    }
    return regs_.read(offset, size);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    if (regs_.find(offset) == kDr) {
        const uint32_t v = merge_subword(0, offset, value, size) & 0x1FFu;
        const uint32_t cr1 = regs_[kCr1];
        if (!(cr1 & kUe) || !(cr1 & kTe)) {
            if (!tx_off_logged_)
                log_(name_, std::string("byte written to ") + name_ + " while its " +
                                ((cr1 & kUe) ? "transmitter is off (TE off)"
                                             : "port is disabled (UE off)"));
            tx_off_logged_ = true;
        } else {
            tx_off_logged_ = false;
        }
        if (tdr_full_)
            log_(name_,
                 "DR written while TXE is 0: byte " + hex2(tdr_) + " overwritten by " + hex2(v));
        if ((regs_[kSr] & kTc) && tc_armed_)
            regs_[kSr] &= ~kTc;
        tc_armed_ = false;
        tdr_ = static_cast<uint16_t>(v);
        tdr_full_ = true;
        regs_[kSr] &= ~kTxe;
        kick_tx(sched_.now());
        update_irq();
        return;
    }
    const RegWrite w = regs_.write(offset, value, size, log_register, this);
    switch (w.reg) {
    case RegWrite::kNoReg:
        return;
    case kSr:
        update_irq();
        return;
    case kCr1: {
        const uint32_t cr1 = regs_[kCr1];
        const bool tx_was = (w.old & kUe) && (w.old & kTe), tx_now = (cr1 & kUe) && (cr1 & kTe);
        if (tx_now && !tx_was)
            idle_pending_ = true;
        else if (!tx_now && tx_was && shifting_)
            log_(name_, "transmitter disabled while a frame is on the line");
        if (!tx_now)
            idle_pending_ = false;
        break;
    }
    default:
        break;
    }
    kick_tx(sched_.now());
    rx_enable_changed();
    update_irq();
}

} // namespace vb
