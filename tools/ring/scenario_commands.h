// The scenario commands, one entry each: the words that name it, where it goes in a line, how its
// reference in docs/scenarios.md introduces it, how its arguments are read, and what it does to
// the ring (an input), what it finds there (a check) or how it sets a node up (a setting). The
// parser, the runner (schedule_inputs, evaluate, node_spec) and the documentation test all walk
// this table; a new command is an entry and its functions in scenario_commands.cpp.
#pragma once
#include "scenario.h"

#include "vboard/ring.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool {

class LineParser;

struct CommandDef {
    enum class Place : uint8_t {
        Setting, // a line of its own, before the start: "unplug 2 display"
        Ring,    // a line of its own about the whole ring: "nodes 1,2", "seed 7"
        Input,   // after "at T": "at 4 press 3 BTN1"
        Check,   // after "expect N", with or without a time: "expect 1 led d1 on"
    };
    Place place;
    std::vector<std::string> names{}; // the words that name it (a check's: the word after N)
    std::vector<std::string> also{};  // further names it takes, not listed in messages
    // Where docs/scenarios.md's reference introduces it: a line of the reference starts with it.
    std::string reference{};

    // Input and Check: reads the words after the node address (and, for a check, its name) into
    // `c`; `name` is the word it was called by. False once `p` holds the error.
    bool (*parse)(LineParser &p, Command &c, std::string_view name) = nullptr;
    // Setting: reads the words after the node address into `s`. Ring: the words after the name
    // into the scenario.
    bool (*parse_setting)(LineParser &p, Scenario::Setting &s) = nullptr;
    bool (*parse_ring)(LineParser &p, Scenario &sc) = nullptr;

    // Input: schedules it on node `index` of the ring.
    void (*apply)(vb::Ring &ring, size_t index, const Command &c) = nullptr;
    // Check: nullopt when it holds on node `index` now, else what was expected and what found,
    // after "node N ".
    std::optional<std::string> (*check)(vb::Ring &ring, size_t index, const Command &c) = nullptr;
    // Setting: what it does to the node's set-up (none: the runner reads it, like `chip`).
    void (*configure)(vb::Ring::NodeSpec &spec, const Scenario::Setting &s) = nullptr;

    bool named(std::string_view word) const; // `word` (lower case) is one of its names
};

// Every command, in the order messages list them.
std::span<const CommandDef> command_table();
// The entry of `place` named `word` (lower case), or nullptr.
const CommandDef *find_command(CommandDef::Place place, std::string_view word);
// The names of the commands of `place`, joined with ", " (for messages).
std::string command_names(CommandDef::Place place);
// The language in brief, for `ring sim --help`: a line or part of one for every command of the
// table (the documentation test holds it to the table).
std::string_view scenario_summary();

} // namespace ringtool
