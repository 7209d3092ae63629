#include "vboard/usart.h"

#include "vboard/board.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vb {

namespace {
constexpr uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14,
                   kGtpr = 0x18;
// SR
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4,
                   kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kLbd = 1u << 8, kCts = 1u << 9;
constexpr uint32_t kErrors = kPe | kFe | kNe | kOre | kIdle; // cleared by SR read, then DR read
constexpr uint32_t kSrRcw0 = kRxne | kTc | kLbd | kCts;      // cleared by writing 0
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

Usart::Usart(Board &board, const layout::Block &block, layout::Pin tx)
    : board_(board), name_(block.name),
      gate_(board, block.name, board.rcc().apb1enr(), block.enable), irq_(unsigned(block.irq)),
      tx_port_(tx.port), tx_pin_(tx.pin), tx_src_(tx_.add_source()) {
    rx_.on_edge([this](Tick t, bool level) { on_rx_edge(t, level); });
}

void Usart::reset() {
    if (rx_event_)
        board_.events().cancel(rx_event_);
    rx_event_ = 0;
    sr_ = kTxe | kTc;
    dr_rx_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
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
    return (cr1_ & kUe) && brr_ >= 16 && gate_.on();
}

bool Usart::rx_enabled() const {
    return enabled() && (cr1_ & kRe);
}

Usart::Timing Usart::timing() const {
    const Rcc &rcc = board_.rcc();
    return Timing{brr_, rcc.actual_hz(rcc.pclk1_hz())};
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
    return (cr1_ & kM) ? 9 : 8;
}

uint32_t Usart::stop_halves() const {
    static constexpr uint32_t halves[4] = {2, 1, 4, 3}; // 1, 0.5, 2, 1.5 stop bits
    return halves[(cr2_ >> 12) & 3u];
}

void Usart::update_irq() {
    const bool line = ((sr_ & (kRxne | kOre)) && (cr1_ & kRxneIe)) ||
                      ((sr_ & kTxe) && (cr1_ & kTxeIe)) || ((sr_ & kTc) && (cr1_ & kTcIe)) ||
                      ((sr_ & kIdle) && (cr1_ & kIdleIe)) || ((sr_ & kPe) && (cr1_ & kPeIe));
    board_.scs().set_irq_line(irq_, line);
}

void Usart::set_tc() {
    if (!(sr_ & kTc))
        tc_armed_ = false; // the clearing sequence starts over from this moment
    sr_ |= kTc;
}

// --- transmitter ------------------------------------------------------------------------------

void Usart::kick_tx(Tick at) {
    if (shifting_ || !enabled() || !(cr1_ & kTe))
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
    board_.events().at(shift_end_, [this] { tx_frame_end(); });
}

void Usart::start_frame(Tick t) {
    const Timing tm = timing();
    const unsigned n = data_bits();
    uint32_t word = tdr_ & ((1u << n) - 1u);
    if (cr1_ & kPce) {
        // The last data bit carries the parity of the others.
        const uint32_t low = word & ((1u << (n - 1)) - 1u);
        const unsigned odd = (cr1_ & kPs) ? 1u : 0u;
        word = low | ((parity_of(low) ^ odd) << (n - 1));
    }
    tdr_full_ = false;
    sr_ |= kTxe;
    shifting_ = true;
    shift_end_ = tm.at(t, 2 * (1 + n) + stop_halves(), 2);

    if (t > kLineHistory)
        tx_.forget_before(t - kLineHistory);
    GpioPort &port = board_.gpio(tx_port_);
    const bool to_pin = port.is_alternate(tx_pin_) && port.is_output(tx_pin_);
    if (!to_pin) {
        if (!pin_logged_)
            board_.misuse(name_, std::string("byte sent while P") + tx_port_ +
                                     std::to_string(tx_pin_) +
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
            if (at <= board_.now())
                port.set_alternate(tx_pin_, lvl);
            else
                board_.events().at(at,
                                   [&port, pin = tx_pin_, lvl] { port.set_alternate(pin, lvl); });
        }
    }
    board_.events().at(shift_end_, [this] { tx_frame_end(); });
    if (on_tx_byte)
        on_tx_byte(t, static_cast<uint8_t>(word), tm.at(0, 1, 1));
}

void Usart::tx_frame_end() {
    shifting_ = false;
    if (tdr_full_ && enabled() && (cr1_ & kTe)) {
        start_frame(shift_end_); // back to back
    } else if (idle_pending_ && enabled() && (cr1_ & kTe)) {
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
        rx_clock0_ = board_.now();
        hunt(board_.now());
    } else if (rx_event_) {
        // A frame being received is abandoned.
        board_.events().cancel(rx_event_);
        rx_event_ = 0;
    }
}

void Usart::on_rx_edge(Tick t, bool level) {
    // The RX pin follows the line, as the previous node's output drives it.
    const unsigned rx_pin = tx_pin_ + 1;
    const Drive d = rx_.level_at(t) ? Drive::High : Drive::Low;
    auto drive_pin = [this, rx_pin, d] { board_.gpio(tx_port_).set_external(rx_pin, d); };
    if (t <= board_.now())
        drive_pin();
    else
        board_.events().at(t, drive_pin);

    if (level)
        return;
    rx_enable_changed(); // the bus clock may have been switched since the last access
    if (rx_on_) {
        if (!rx_event_ && t > hunt_from_)
            hunt(hunt_from_);
    } else if (!rx_off_logged_ && !rx_off_check_) {
        rx_off_check_ = true;
        board_.events().at(std::max(t, board_.now()), [this] { rx_off_check(); });
    }
}

void Usart::rx_off_check() {
    rx_off_check_ = false;
    if (rx_on_ || rx_off_logged_)
        return;
    rx_off_logged_ = true;
    const char *why = !gate_.on()     ? "its clock is off"
                      : !(cr1_ & kUe) ? "it is disabled (UE off)"
                      : brr_ < 16     ? "its baud divisor is not set"
                                      : "its receiver is off (RE off)";
    board_.misuse(name_, std::string("byte arriving on RX while ") + why);
}

Tick Usart::next_sample_tick(Tick t) const {
    if (t <= rx_clock0_)
        return rx_clock0_;
    // Sample ticks come every brr / 16 bus clocks: tick k at rx_clock0_ + at(0, k, 16).
    const Timing tm = timing();
    __extension__ using U128 = unsigned __int128;
    const U128 num = U128(t - rx_clock0_) * 16u * tm.pclk;
    const U128 den = U128(tm.brr) * kTicksPerSecond;
    uint64_t k = static_cast<uint64_t>((num + den - 1) / den);
    while (tm.at(rx_clock0_, k, 16) < t)
        ++k;
    while (k > 0 && tm.at(rx_clock0_, k - 1, 16) >= t)
        --k;
    return tm.at(rx_clock0_, k, 16);
}

void Usart::hunt(Tick from) {
    hunt_from_ = from;
    const Tick edge = rx_.next_fall_after(from);
    if (edge == kNever)
        return;
    // The receiver sees the falling edge at the next tick of its 16x sample clock: the first
    // sample of the start bit.
    const Tick t0 = next_sample_tick(edge);
    rx_t0_ = t0;
    rx_timing_ = timing();
    rx_cr1_ = cr1_;
    rx_cr2_ = cr2_;
    ++rx_gen_;
    const unsigned n = (rx_cr1_ & kM) ? 9 : 8;
    // The frame is evaluated at the 10th sample of its (first) stop bit.
    rx_end_ = rx_timing_.at(t0, 16 * (n + 1) + 9, 16);
    rx_eval_at_ = std::max(rx_end_, board_.now());
    rx_event_ = board_.events().at(rx_eval_at_, [this] { rx_complete(); });
}

bool Usart::false_start(const Timing &tm, Tick t0, bool blind, bool &noise) const {
    const int early = rx_sample(tm, t0, 0, 3, blind) + rx_sample(tm, t0, 0, 5, blind) +
                      rx_sample(tm, t0, 0, 7, blind);
    const int late = rx_sample(tm, t0, 0, 8, blind) + rx_sample(tm, t0, 0, 9, blind) +
                     rx_sample(tm, t0, 0, 10, blind);
    noise = early != 0 || late != 0;
    return early >= 2 || late >= 2;
}

Tick Usart::tx_settled() const {
    const Tick now = board_.now();
    return shifting_ && shift_end_ > now ? shift_end_ : now;
}

Tick Usart::rx_horizon(Tick known) const {
    // The firmware may switch a receiver that is off on at any moment; one whose pin is in
    // analog mode is an error case not worth following.
    if (!rx_on_ || board_.gpio(tx_port_).mode(tx_pin_ + 1) == PinMode::Analog)
        return known;
    // Follow the receiver from its present state over the known part of the line.
    const Timing next_tm = timing();
    const unsigned next_n = data_bits();
    bool pending = rx_event_ != 0;
    Timing tm = pending ? rx_timing_ : next_tm;
    unsigned n = pending ? ((rx_cr1_ & kM) ? 9 : 8) : next_n;
    Tick t0 = rx_t0_, end = rx_end_, eval = rx_eval_at_;
    Tick from = hunt_from_;
    Tick at = board_.now(); // when the receiver hunts next, at the earliest
    Tick idle = idle_gen_ == rx_gen_ && idle_armed_ ? idle_at_ : kNever;
    for (int frames = 0; frames < 64; ++frames) {
        if (pending) {
            if (end >= known)
                return eval; // its last samples are still to come
            bool noise = false;
            if (false_start(tm, t0, false, noise)) {
                from = tm.at(t0, 9, 16);
            } else {
                from = end;
                // An IDLE check follows a received byte (not an overrun one: assuming it
                // anyway only brings the horizon closer).
                const Tick frame_end = tm.at(t0, 2 * (1 + n) + stop_halves(), 2);
                idle = frame_end + (frame_end - t0);
            }
            at = std::max(at, eval);
            pending = false;
            tm = next_tm;
            n = next_n;
        }
        const Tick f = rx_.next_fall_after(from);
        if (f < known) { // a start bit no later edge can move
            t0 = next_sample_tick(f);
            end = tm.at(t0, 16 * (n + 1) + 9, 16);
            eval = std::max(end, at);
            pending = true;
            idle = kNever; // a new frame makes the check moot
            continue;
        }
        // The next start bit is at `known` at the earliest; an IDLE check at or after `known`
        // depends on whether one comes before it.
        Tick h = std::max(tm.at(known, 16 * (n + 1) + 9, 16), at);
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
    const Tick t0 = rx_t0_;
    // Sample k (1..16) of bit b, with bit 0 the start bit, whose first sample is at t0. An RX pin
    // in analog mode shows the receiver a low line.
    const bool blind = rx_pin_blind();
    auto vote = [&](unsigned b, bool &noise) {
        const int ones = rx_sample(rx_timing_, t0, b, 8, blind) +
                         rx_sample(rx_timing_, t0, b, 9, blind) +
                         rx_sample(rx_timing_, t0, b, 10, blind);
        if (ones == 1 || ones == 2)
            noise = true;
        return ones >= 2;
    };

    bool noise = false;
    // The start bit is confirmed at samples 3, 5, 7 and 8, 9, 10; a high majority in either
    // group is a false start and the receiver goes back to waiting for a falling edge.
    if (false_start(rx_timing_, t0, blind, noise)) {
        hunt(rx_timing_.at(t0, 9, 16));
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

    const bool overrun = sr_ & kRxne;
    if (overrun) {
        // The unread byte stays; the new one is lost.
        sr_ |= kOre;
        board_.misuse(name_, "overrun: received byte " + hex2(word) + " lost, " + hex2(dr_rx_) +
                                 " still unread");
    } else {
        dr_rx_ = word;
        sr_ |= kRxne;
        if (noise)
            sr_ |= kNe;
        if (framing)
            sr_ |= kFe;
        if (parity_error)
            sr_ |= kPe;
        idle_armed_ = true;
        const uint64_t gen = rx_gen_;
        const Tick frame_end = rx_timing_.at(t0, 2 * (1 + n) + stop_halves(), 2);
        const Tick idle_at = frame_end + (frame_end - t0);
        idle_at_ = idle_at;
        idle_gen_ = gen;
        board_.events().at(idle_at, [this, gen, idle_at] { idle_check(gen, idle_at); });
    }
    update_irq();
    if (on_rx_byte)
        on_rx_byte(rx_end_, static_cast<uint8_t>(word), noise, framing, overrun);

    rx_.forget_before(t0);
    hunt(rx_end_);
}

bool Usart::rx_pin_blind() {
    const unsigned rx_pin = tx_pin_ + 1;
    const bool blind = board_.gpio(tx_port_).mode(rx_pin) == PinMode::Analog;
    if (blind && !rx_pin_logged_)
        board_.misuse(name_, std::string("frame arriving while P") + tx_port_ +
                                 std::to_string(rx_pin) +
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
    sr_ |= kIdle;
    update_irq();
}

// --- registers --------------------------------------------------------------------------------

uint32_t Usart::peek(uint32_t offset, unsigned size) {
    if (!gate_.on())
        return 0;
    switch (offset & ~3u) {
    case kSr:
        return extract_subword(sr_, offset, size);
    case kDr:
        return extract_subword(dr_rx_, offset, size);
    default:
        return read(offset, size);
    }
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    if (!gate_.admit_read())
        return 0;
    uint32_t v = 0;
    switch (offset & ~3u) {
    case kSr:
        v = sr_;
        if (sr_ & kTc)
            tc_armed_ = true;
        seen_errors_ = sr_ & kErrors;
        break;
    case kDr:
        v = dr_rx_;
        sr_ &= ~(kRxne | seen_errors_);
        seen_errors_ = 0;
        update_irq();
        break;
    case kBrr:
        v = brr_;
        break;
    case kCr1:
        v = cr1_;
        break;
    case kCr2:
        v = cr2_;
        break;
    case kCr3:
        v = cr3_;
        break;
    case kGtpr:
        v = gtpr_;
        break;
    default:
        break;
    }
    return extract_subword(v, offset, size);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!gate_.admit_write())
        return;
    switch (offset & ~3u) {
    case kSr: {
        const uint32_t v = merge_subword(sr_, offset, value, size);
        sr_ &= v | ~kSrRcw0;
        update_irq();
        return;
    }
    case kDr: {
        const uint32_t v = merge_subword(0, offset, value, size) & 0x1FFu;
        if (!(cr1_ & kUe) || !(cr1_ & kTe)) {
            if (!tx_off_logged_)
                board_.misuse(name_, std::string("byte written to ") + name_ + " while its " +
                                         ((cr1_ & kUe) ? "transmitter is off (TE off)"
                                                       : "port is disabled (UE off)"));
            tx_off_logged_ = true;
        } else {
            tx_off_logged_ = false;
        }
        if (tdr_full_)
            board_.misuse(name_, "DR written while TXE is 0: byte " + hex2(tdr_) +
                                     " overwritten by " + hex2(v));
        if ((sr_ & kTc) && tc_armed_)
            sr_ &= ~kTc;
        tc_armed_ = false;
        tdr_ = static_cast<uint16_t>(v);
        tdr_full_ = true;
        sr_ &= ~kTxe;
        kick_tx(board_.now());
        update_irq();
        return;
    }
    case kBrr:
        brr_ = merge_subword(brr_, offset, value, size) & 0xFFFFu;
        break;
    case kCr1: {
        const uint32_t old = cr1_;
        cr1_ = merge_subword(cr1_, offset, value, size) & 0x3FFFu;
        const bool tx_was = (old & kUe) && (old & kTe), tx_now = (cr1_ & kUe) && (cr1_ & kTe);
        if (tx_now && !tx_was)
            idle_pending_ = true;
        else if (!tx_now && tx_was && shifting_)
            board_.misuse(name_, "transmitter disabled while a frame is on the line");
        if (!tx_now)
            idle_pending_ = false;
        break;
    }
    case kCr2:
        cr2_ = merge_subword(cr2_, offset, value, size) & 0x7F7Fu;
        break;
    case kCr3:
        cr3_ = merge_subword(cr3_, offset, value, size) & 0x07FFu;
        break;
    case kGtpr:
        gtpr_ = merge_subword(gtpr_, offset, value, size) & 0xFFFFu;
        break;
    default:
        return;
    }
    kick_tx(board_.now());
    rx_enable_changed();
    update_irq();
}

} // namespace vb
