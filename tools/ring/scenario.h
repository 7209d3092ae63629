// Scenario scripts for `ring sim --scenario`: one command per line, `#` starts a comment, times
// in virtual seconds ("0.5", "250ms", "1500us", "2s"). A line is a setting before the start
// ("nodes 1,2,3,4", "unplug 2 display"), an input at a time ("at 4 press 3 BTN1"), a check at a
// time, over a window or at the end ("at 8 expect 1 led d1 on", "by 5 expect ...", "from 5 to 6
// expect ...", "expect 1 delivered 1"), or the end of the run ("run 10"). The commands are the
// entries of scenario_commands.h; docs/scenarios.md is their reference.
#pragma once
#include "vboard/node.h"
#include "vboard/ring.h"
#include "vboard/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool {

struct ScenarioError {
    int line; // 1-based; 0 for the file as a whole
    std::string message;
};

struct CommandDef;

// One timed or checking line of a scenario: an input (`at T press ...`) or a check (`expect ...`).
// Its arguments are in the fields its command reads (scenario_commands.cpp).
struct Command {
    const CommandDef *def = nullptr; // what it is: its entry in the command table
    int line = 0;
    std::optional<vb::Tick> at; // checks without one run at the end; a window's end
    // When a check must hold: at its time, at some moment of the run up to it (`by T`), or all
    // the time from `from` to `at` (`from T1 to T2`). Windows are looked at every round.
    enum class When : uint8_t { At, By, Throughout };
    When when = When::At;
    vb::Tick from = 0; // Throughout: the window's start
    unsigned node = 0; // node address
    vb::Node::Button button = vb::Node::Button::BTN1;
    vb::Tick hold = 0;                       // click: the release comes this long after `at`
    vb::Node::Led led = vb::Node::Led::Live; // expect led
    bool on = false;                         // expect led; expect stuck (true) or running
    unsigned row = 0;                        // expect line
    std::string text;                        // expect line: exactly 16 characters
    ringframe::Bytes bytes;                  // inject, expect sent
    uint32_t baud = 9600;                    // inject
    double probability = 0;                  // noise
    vb::Fate fate = vb::Fate::Delivered;     // expect FATE: frames of this fate
    uint64_t count = 0;                      // expect FATE

    // It is the command the table names `name` ("click", "line", "running", "consumed"); a name
    // the table does not have is a programming error (std::logic_error).
    bool is(std::string_view name) const;
    bool is_check() const;
    // The last moment it acts: its time, or a click's release.
    vb::Tick last() const { return *at + hold; }
};

struct Scenario {
    std::string name; // file name, for messages
    std::optional<std::vector<unsigned>> nodes;
    std::optional<uint64_t> seed;
    // A node's set-up before the start: `unplug 2 display`, `crystal 3 3ms`, `chip 3 FILE`.
    struct Setting {
        const CommandDef *def = nullptr;
        unsigned node = 0;
        int line = 0;
        int64_t value = 0;  // crystal: start-up ticks; clock: ppm; display: Hz
        std::string text{}; // chip: the image file (empty: the build's image for the node)
        bool is(std::string_view command) const;
    };
    std::vector<Setting> settings; // in file order
    std::vector<Command> commands; // in file order
    // When the run ends: the last `run` or the latest time in the file.
    vb::Tick end = 0;

    // The settings made with the command named `command`, in file order.
    std::vector<const Setting *> settings_of(std::string_view command) const;
};

// Parses a scenario. Every malformed line adds an error; the scenario is usable only when
// `errors` stays empty.
Scenario parse_scenario(std::string_view text, std::string name,
                        std::vector<ScenarioError> &errors);
// The words of the language's own that a line can start with besides the commands of the table:
// at, by, from, expect, run.
const std::vector<std::string> &time_words();

// Checks that every node the scenario names is in `ring`.
void check_nodes(const Scenario &s, const std::vector<unsigned> &ring,
                 std::vector<ScenarioError> &errors);

// "2.5 s", "0.000000097 s": a virtual time for messages, a plain number to the tick's nine
// decimals (trailing zeros dropped).
std::string seconds_text(vb::Tick t);
// A text from the input as a message shows it: bytes outside printable ASCII as \xNN (a
// backslash as \\), and cut to its first 40 characters with "..." after them.
std::string shown(std::string_view s);
// The line-noise seed of a scenario's `seed` and of --seed: a whole number 0 to 2^64-1 in
// decimal, nothing else (no sign, no spaces); nullopt otherwise.
std::optional<uint64_t> parse_seed(std::string_view s);
inline constexpr const char *kSeedRange = "a whole number from 0 to 18446744073709551615";
// "0.5", "250ms", "1500us", "2s": virtual seconds as ticks; nullopt for anything else.
std::optional<vb::Tick> parse_time(std::string_view s);
// Values of the node settings, or nullopt with `error` set: a crystal start-up time in ticks
// ("3ms"), an oscillator error in ppm ("+0.8%", "-1.5%", "+200ppm"), a display controller
// oscillator in Hz ("190kHz").
std::optional<int64_t> parse_crystal_start(std::string_view s, std::string &error);
std::optional<int64_t> parse_clock_error(std::string_view s, std::string &error);
std::optional<int64_t> parse_display_osc(std::string_view s, std::string &error);
// "3,1,4" or "3 1 4": node addresses 1 to 15 without repeats. Sets `error` and returns nullopt
// when malformed.
std::optional<std::vector<unsigned>> parse_node_list(std::string_view s, std::string &error);
// Hex bytes: tokens of an even number of hex digits, "0x" allowed ("40 31", "4031", "0x40").
std::optional<ringframe::Bytes> parse_hex(const std::vector<std::string> &tokens,
                                          std::string &error);

// LED by name: live, rx, d1, d2, d3, or the firmware's LED_Live, LED4, LED1 to LED3.
std::optional<vb::Node::Led> parse_led(std::string_view s);
std::optional<vb::Node::Button> parse_button(std::string_view s);

} // namespace ringtool
