// Making a scenario's checks on a running ring: at their time, over their window (`by T`,
// `from T1 to T2`), or at the end. Used by `ring sim --scenario` and by `ring check`.
#pragma once
#include "scenario.h"

#include "vboard/ring.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ringtool {

struct CheckResult {
    const Command *check = nullptr;
    bool passed = false;
    vb::Tick time = 0;   // when it was decided
    std::string message; // what was expected and what was found, for a failed check
};

// What a check finds on the ring now: nullopt when it holds, else what was expected and found
// ("node 3 line 0: expected ..., found ...").
std::optional<std::string> evaluate(vb::Ring &ring, const Command &c);

// "stuck since 3.6 s: usage fault: undefined instruction at PC 0x08000512"
std::string stuck_text(const vb::Chip &c);

// Node `address` as the scenario sets it up (display, crystal, clock, display controller).
vb::Ring::NodeSpec node_spec(const Scenario &sc, unsigned address);

// Schedules the scenario's inputs on the ring.
void schedule_inputs(vb::Ring &ring, const Scenario &sc);

// Runs the ring with `advance` (which runs it to a time and returns false when the run has to
// stop early) to `end`, making every check of `sc` on the way; windows are looked at every
// `step` while they are open. Each result goes to `on_result` as soon as it is known. Returns
// false when `advance` stopped the run (the checks still to be made are then not reported).
bool run_checks(vb::Ring &ring, const Scenario &sc, vb::Tick end, vb::Tick step,
                const std::function<bool(vb::Tick)> &advance,
                const std::function<void(const CheckResult &)> &on_result);

} // namespace ringtool
