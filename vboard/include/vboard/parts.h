// Small parts wired to the board's pins: push-buttons that pull their pin low while pressed, and
// probes that follow an LED pin's level with its history.
#pragma once
#include "vboard/gpio.h"
#include "vboard/time.h"
#include <cstdint>
#include <deque>

namespace vb {

class Board;

// A push-button between a pin and ground. Pressed, it drives the pin low; released, it lets go
// and the pin's pull-up (the chip's own, when the firmware selected it) decides the level.
//
// Presses and releases are scheduled on the board's event queue at given virtual times, so a test
// can script a whole gesture before running the board. With `bounce`, the contact chatters for a
// little over a millisecond before it settles (see kBounce), as a real button does.
class PushButton {
  public:
    // Offsets, from the moment of a press or release, at which a bouncing contact changes
    // between the new and the old state. The first offset (0) takes the new state; the last
    // settles on it. 1.1 ms of chatter, well inside the firmware's 5 ms poll of a held button.
    static constexpr Tick kBounce[] = {0, from_us(150), from_us(400), from_us(700), from_us(1100)};

    PushButton(Board &board, char port, unsigned pin);
    PushButton(const PushButton &) = delete;
    PushButton &operator=(const PushButton &) = delete;

    // Schedules the press or the release at virtual time `at` (not before now; an earlier time
    // takes effect at the next event check). Gestures may be queued in any number and order.
    void press(Tick at, bool bounce = false);
    void release(Tick at, bool bounce = false);

    // Whether the contact is closed now (during bounce: its momentary state).
    bool pressed() const { return closed_; }
    char port() const { return port_; }
    unsigned pin() const { return pin_; }

  private:
    void schedule(Tick at, bool close, bool bounce);
    void set(bool close);
    Scheduler scheduler_;
    GpioPort &gpio_;
    char port_;
    unsigned pin_;
    bool closed_ = false;
};

// Follows the resolved level of one pin from the moment it is attached: the present level and
// its changes with their virtual times, the most recent kHistoryLimit of them (as the display
// model bounds its bus history), so that a long run does not grow with its length.
// An LED on the pin is lit while the level is high.
class LedProbe {
  public:
    struct Change {
        Tick time;
        bool level;
        bool operator==(const Change &) const = default;
    };

    LedProbe(Board &board, char port, unsigned pin);
    LedProbe(const LedProbe &) = delete;
    LedProbe &operator=(const LedProbe &) = delete;

    bool level() const { return level_; }
    static constexpr size_t kHistoryLimit = 1024;
    // A starting level first (at attachment, or the oldest change kept once older ones were
    // dropped), then one entry per change, in time order.
    const std::deque<Change> &history() const { return history_; }
    // The level the pin had at `t` (the starting level for earlier times).
    bool level_at(Tick t) const;
    // Time of the first change to `level` at or after `from`; kNever if there is none yet.
    Tick first_change_to(bool level, Tick from = 0) const;
    // Number of changes (entries after the first) in [from, to).
    size_t changes_between(Tick from, Tick to) const;
    char port() const { return port_; }
    unsigned pin() const { return pin_; }

  private:
    char port_;
    unsigned pin_;
    bool level_;
    std::deque<Change> history_;
};

} // namespace vb
