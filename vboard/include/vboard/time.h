// Virtual time of the board.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace vb {

// Virtual time in cycles of a 72 MHz reference clock: one core cycle at 72 MHz, nine at 8 MHz.
// Every clock of the board (8 MHz oscillators, 36 and 72 MHz buses) is a whole number of ticks.
using Tick = uint64_t;
constexpr Tick kTicksPerSecond = 72'000'000;
constexpr Tick kTicksPerMs = 72'000;
constexpr Tick kTicksPerUs = 72;
constexpr Tick kNever = UINT64_MAX;

constexpr Tick from_us(uint64_t us) {
    return us * kTicksPerUs;
}
constexpr Tick from_ms(uint64_t ms) {
    return ms * kTicksPerMs;
}
constexpr Tick from_seconds(double s) {
    return static_cast<Tick>(s * double(kTicksPerSecond));
}
constexpr double to_us(Tick t) {
    return double(t) / double(kTicksPerUs);
}
constexpr double to_seconds(Tick t) {
    return double(t) / double(kTicksPerSecond);
}

// Ticks per cycle of a clock of `hz`, rounded to the nearest tick and at least 1; kNever for a
// stopped clock.
constexpr Tick ticks_per_cycle(uint32_t hz) {
    if (hz == 0)
        return kNever;
    const Tick t = (kTicksPerSecond + hz / 2) / hz;
    return t == 0 ? 1 : t;
}

// Timed callbacks, run in order of time and, at equal times, in order of scheduling.
class EventQueue {
  public:
    using Id = uint64_t;
    Id at(Tick when, std::function<void()> fn);
    void cancel(Id id);
    Tick next_time() const { return next_; }
    // Runs every event due at or before `now`, including events that those events schedule.
    void run_due(Tick now);
    bool empty() const { return heap_.empty(); }
    // The queue lowers *hint whenever an event earlier than it is scheduled, so that a runner
    // caching the time of its next duty notices new work, and sets *stale when an event is
    // cancelled (the next event may then be later than the hint says).
    void watch(Tick *hint, bool *stale = nullptr) {
        hint_ = hint;
        stale_ = stale;
    }

  private:
    struct Entry {
        Tick when;
        Id id;
        std::function<void()> fn;
    };
    static bool later(const Entry &a, const Entry &b) {
        return a.when != b.when ? a.when > b.when : a.id > b.id;
    }
    void pop_cancelled();
    // After every change of the heap: next_time() without looking at it.
    void renew_next() { next_ = heap_.empty() ? kNever : heap_.front().when; }
    std::vector<Entry> heap_;
    Tick next_ = kNever; // the time of the heap's first event, kNever while it is empty
    std::vector<Id> cancelled_;
    Id next_id_ = 1;
    Tick *hint_ = nullptr;
    bool *stale_ = nullptr;
};

} // namespace vb
