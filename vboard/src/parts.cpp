/*
 * Puts simulated parts on a board's GPIO pins: a button that pulls its pin low, and a probe that
 * records when a pin changes level. Button calls only queue events, and the pin moves when the
 * scheduler reaches their time. The probe fills its history from the port's change callback and
 * answers queries from it, so a query sees only what the board has already run through.
 */
#include "vboard/parts.h"

#include "vboard/board.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vb {

namespace {
// The probe's 16-bit mask of 1u << pin relies on this limit.
void check_pin(unsigned pin) {
    if (pin > 15)
        throw std::invalid_argument("no pin " + std::to_string(pin) + " on a GPIO port");
}
} // namespace

// --- PushButton -------------------------------------------------------------------------------

PushButton::PushButton(Board &board, char port, unsigned pin)
    : scheduler_(board.scheduler()), gpio_(board.gpio(port)), port_(port), pin_(pin) {
    check_pin(pin);
}

void PushButton::press(Tick at, bool bounce) {
    schedule(at, true, bounce);
}
void PushButton::release(Tick at, bool bounce) {
    schedule(at, false, bounce);
}

void PushButton::schedule(Tick at, bool close, bool bounce) {
    if (!bounce) {
        // The event holds a bare pointer to the button, which must outlive it.
        scheduler_.at(at, [this, close] { set(close); });
        return;
    }
    // Even steps of the chatter take the new state, odd steps fall back to the old one; the
    // pattern has an odd number of steps, so it ends on the new state.
    static_assert(std::size(kBounce) % 2 == 1);
    for (size_t i = 0; i < std::size(kBounce); ++i) {
        const bool state = (i % 2 == 0) ? close : !close;
        scheduler_.at(at + kBounce[i], [this, state] { set(state); });
    }
}

void PushButton::set(bool close) {
    closed_ = close;
    gpio_.set_external(pin_, close ? Drive::Low : Drive::None);
}

// --- LedProbe ---------------------------------------------------------------------------------

LedProbe::LedProbe(Board &board, char port, unsigned pin) : port_(port), pin_(pin) {
    check_pin(pin);
    GpioPort &gpio = board.gpio(port);
    level_ = gpio.level(pin);
    // Keeps the history from starting empty. The scans from index 1 skip this entry because it is
    // a state, not a change.
    history_.push_back({board.now(), level_});
    gpio.on_change(static_cast<uint16_t>(1u << pin), [this, &board](unsigned p, bool level) {
        // Dropping repeats of the same level makes successive entries alternate.
        if (p != pin_ || level == level_)
            return;
        level_ = level;
        history_.push_back({board.now(), level});
        if (history_.size() > kHistoryLimit)
            history_.pop_front();
    });
}

bool LedProbe::level_at(Tick t) const {
    // Last entry at or before t; the starting entry stands for everything before it.
    auto it = std::upper_bound(history_.begin(), history_.end(), t,
                               [](Tick v, const Change &c) { return v < c.time; });
    if (it == history_.begin())
        return history_.front().level;
    return std::prev(it)->level;
}

Tick LedProbe::first_change_to(bool level, Tick from) const {
    for (size_t i = 1; i < history_.size(); ++i)
        if (history_[i].time >= from && history_[i].level == level)
            return history_[i].time;
    return kNever;
}

// The window is half-open: with changes at 10, 20 and 30, a call with 10 and 30 gives 2.
size_t LedProbe::changes_between(Tick from, Tick to) const {
    size_t n = 0;
    for (size_t i = 1; i < history_.size(); ++i)
        if (history_[i].time >= from && history_[i].time < to)
            ++n;
    return n;
}

} // namespace vb
