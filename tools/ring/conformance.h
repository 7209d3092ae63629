// The conformance suite of `ring check`: what a node must do on the ring, behaviour by
// behaviour, as scenarios for the node under test among reference nodes. Each scenario's
// checks have windows wide enough for any firmware that does the thing (a few hundred
// milliseconds where the reference takes a few) and narrow enough that one that does
// something else fails.
#pragma once
#include "vboard/ring.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ringtool {

struct Behaviour {
    std::string id;       // "delivery", "forward", ...: for --only and the reports
    std::string title;    // "delivery and the acknowledge"
    std::string scenario; // the scenario text (its ring in a `nodes` line)
    // A check the scenario language cannot say, made at the end: nullopt when it holds.
    std::function<std::optional<std::string>(vb::Ring &)> extra;
};

// The ring the node under test runs in: the addresses the button frames go to (1, 2 and 4)
// and the node itself, four nodes in all.
std::vector<unsigned> conformance_ring(unsigned node);

// The suite for node `node` (1 to 15).
std::vector<Behaviour> conformance_suite(unsigned node);

} // namespace ringtool
