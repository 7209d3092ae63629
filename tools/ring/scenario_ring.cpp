/*
 * Turns a parsed scenario into ring options and puts its inputs on a ring's schedule. The caller
 * builds the ring from the options first, because schedule_inputs looks up each input's node by
 * address in that ring.
 */
#include "scenario_ring.h"

namespace ringtool {

vb::Ring::Options scenario_ring_options(const Scenario &sc,
                                        const std::vector<unsigned> &addresses) {
    vb::Ring::Options ro;
    ro.seed = sc.seed ? *sc.seed : 1;
    // The nodes keep the order of `addresses`. Settings for an address not in it have no effect,
    // and when a setting is repeated for a node the last one wins.
    for (unsigned a : addresses) {
        vb::Ring::NodeSpec cfg{a, true, true};
        for (const auto &s : sc.unplugged)
            if (s.node == a)
                cfg.display = false;
        for (const auto &s : sc.no_crystal)
            if (s.node == a)
                cfg.crystal = false;
        for (const auto &s : sc.crystal_start)
            if (s.node == a)
                cfg.crystal_start = static_cast<vb::Tick>(s.value);
        for (const auto &s : sc.clock_error)
            if (s.node == a)
                cfg.osc_ppm = static_cast<int32_t>(s.value);
        for (const auto &s : sc.display_osc)
            if (s.node == a)
                cfg.display_osc_hz = static_cast<uint32_t>(s.value);
        ro.nodes.push_back(cfg);
    }
    return ro;
}

void schedule_inputs(vb::Ring &ring, const Scenario &sc) {
    for (const Command &c : sc.commands) {
        // Has to come before `at` is read below, since a check may have no time.
        if (c.is_check() || c.kind == Command::Kind::Run)
            continue;
        // Used untested: an input's node must be in the ring.
        const size_t i = *ring.index_of(c.node);
        const vb::Tick at = *c.at;
        switch (c.kind) {
        case Command::Kind::Press:
            ring.press(i, c.button, at);
            break;
        case Command::Kind::Release:
            ring.release(i, c.button, at);
            break;
        case Command::Kind::Click:
            ring.press(i, c.button, at);
            // With a hold of 100 ms, a click at 4 s is released at 4.1 s.
            ring.release(i, c.button, at + c.hold);
            break;
        case Command::Kind::Inject:
            ring.inject(i, at, c.bytes, c.baud);
            break;
        case Command::Kind::Cut:
            ring.cut(i, at);
            break;
        case Command::Kind::Mend:
            ring.mend(i, at);
            break;
        case Command::Kind::Noise:
            ring.noise(i, at, c.probability);
            break;
        default:
            break;
        }
    }
}

} // namespace ringtool
