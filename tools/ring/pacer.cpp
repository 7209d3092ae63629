/*
 * Drives a ring's virtual time against the wall clock. Pacer keeps an anchor, a pair of wall and
 * virtual times, and derives from it how far the ring should have come; run steps the ring towards
 * that point and then updates the measured rate. NodePaces compares two readings of each node's
 * work to get a pace per node, and KeepUp turns a lag into one-off change events.
 */
#include "sim_run.h"

#include <algorithm>

namespace ringtool {

namespace {
constexpr double kSlowest = 1.0 / 64, kFastest = 1024;
}

Pacer::Pacer(vb::Tick now, double speed, bool fast)
    : speed_(std::clamp(speed, kSlowest, kFastest)), fast_(fast), wall_ref_(Clock::now()),
      virt_ref_(now), rate_wall_(wall_ref_), rate_virt_(now) {}

vb::Tick Pacer::target(vb::Tick now) const {
    if (paused_)
        return now;
    if (fast_)
        return vb::kNever;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_ref_).count();
    return virt_ref_ + vb::from_seconds(wall * speed_);
}

void Pacer::run(vb::Ring &ring, Clock::duration budget, const std::function<bool()> &stop,
                vb::Tick limit) {
    const auto budget_end = Clock::now() + budget;
    if (!paused_) {
        const vb::Tick want = target(ring.now());
        const vb::Tick to = std::min(want, limit);
        // As fast as it goes, slices as long as a headless run's: each costs a little.
        const vb::Tick slice = fast_ ? vb::from_ms(20) : vb::from_ms(2);
        // The budget and stop are tested between slices, not inside one, so a call can overrun its
        // budget by the work of one slice.
        while (ring.now() < to && Clock::now() < budget_end && !(stop && stop()))
            ring.run_until(std::min(to, ring.now() + slice));
        // Far behind the wall clock: carry on from here rather than race to catch up.
        if (!fast_ && want != vb::kNever && want > ring.now() + vb::from_ms(500) &&
            ring.now() < limit)
            reanchor(ring.now());
    }
    measure(ring.now());
}

void Pacer::measure(vb::Tick now) {
    const auto wall = Clock::now();
    const double since = std::chrono::duration<double>(wall - rate_wall_).count();
    if (since < 1.0)
        return;
    rate_ = vb::to_seconds(now - rate_virt_) / since;
    rate_wall_ = wall;
    rate_virt_ = now;
}

void Pacer::reanchor(vb::Tick now) {
    wall_ref_ = Clock::now();
    virt_ref_ = now;
}

void Pacer::set_speed(double s, vb::Tick now) {
    speed_ = std::clamp(s, kSlowest, kFastest);
    // Without a new anchor the changed speed would also apply to time already gone: after 10 s at
    // speed 1, a change to 2 would move the target from 10 s to 20 s at once.
    reanchor(now);
}

void Pacer::set_fast(bool f, vb::Tick now) {
    fast_ = f;
    reanchor(now);
}

void Pacer::set_paused(bool p, vb::Tick now) {
    paused_ = p;
    reanchor(now);
}

void NodePaces::measure(const vb::Ring &ring, Clock::duration period) {
    const auto now = Clock::now();
    if (last_.size() != ring.size()) {
        last_.resize(ring.size());
        for (size_t i = 0; i < ring.size(); ++i)
            last_[i] = ring.work(i);
        pace_.assign(ring.size(), 0);
        at_ = now;
        return;
    }
    if (now - at_ < period)
        return;
    at_ = now;
    for (size_t i = 0; i < ring.size(); ++i) {
        const vb::Ring::Work w = ring.work(i);
        const auto wall = w.wall - last_[i].wall;
        // A node that has not run since the last reading keeps its old pace, and the wall test
        // avoids a division by zero.
        if (w.ran > last_[i].ran && wall.count() > 0)
            pace_[i] =
                vb::to_seconds(w.ran - last_[i].ran) / std::chrono::duration<double>(wall).count();
        last_[i] = w;
    }
}

KeepUp::Change KeepUp::update(vb::Tick now, vb::Tick wanted) {
    const vb::Tick lag = wanted > now ? wanted - now : 0;
    // behind_ remembers the state, so a change is reported once and not on each call.
    if (!behind_ && lag > behind_by_) {
        behind_ = true;
        return Change::FellBehind;
    }
    if (behind_ && lag < back_within_) {
        behind_ = false;
        return Change::CaughtUp;
    }
    return Change::None;
}

} // namespace ringtool
