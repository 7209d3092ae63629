// The ring a parsed scenario describes: its nodes with their settings, and its inputs put on the
// ring's schedule. Shared by `ring sim --scenario` and `ring explore`, which run the same files.
#pragma once
#include "scenario.h"

#include "vboard/ring.h"

#include <vector>

namespace ringtool {

// Ring options for the nodes `addresses` (ring order) with the scenario's per-node settings
// (unplugged display, crystal, oscillator errors) and its noise seed. Threads, quantum and chip
// nodes are left for the caller.
vb::Ring::Options scenario_ring_options(const Scenario &sc, const std::vector<unsigned> &addresses);

// Puts every input of the scenario (buttons, injected bytes, cuts, mends, noise) on the ring's
// schedule.
void schedule_inputs(vb::Ring &ring, const Scenario &sc);

} // namespace ringtool
