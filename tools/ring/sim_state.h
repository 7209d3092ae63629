// A running ring as `ring sim` and `ring web` show it: each node's view, the ring's order, and
// the state a run ends with, as text or as one JSON document.
#pragma once
#include "scenario.h"
#include "view.h"

#include "vboard/ring.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ringtool {

// Each node's view with its counts; `selected` is the node the terminal view has selected.
std::vector<NodeView> views(vb::Ring &ring, std::optional<size_t> selected);
// The ring's order: "1>2>3>4".
std::string ring_text(const vb::Ring &ring);
// The chip nodes that got stuck although the scenario (if any) has no `expect N stuck` for them:
// a line for each.
std::vector<std::string> unexpected_stuck(vb::Ring &ring, const Scenario *sc);
// The final state: screens, LEDs, counts, chip figures, the models' log, cycle counts.
nlohmann::ordered_json final_json(vb::Ring &ring);
std::string final_text(vb::Ring &ring);

} // namespace ringtool
