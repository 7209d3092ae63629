// Scenario scripts for `ring sim --scenario`: one command per line, `#` starts a comment, times
// in virtual seconds ("0.5", "250ms", "1500us", "2s").
//
//   nodes 1,2,3,4                      ring order (the default)
//   seed 7                             line-noise seed
//   unplug 2 display                   before the start: node 2 without its display
//   nocrystal 4                        before the start: node 4 without its 8 MHz crystal
//   crystal 3 3ms                      node 3's crystal takes 3 ms to start (default 2 ms)
//   clock 3 +0.8%                      node 3's oscillator is 0.8 % fast (also -1.5%, +200ppm;
//                                      at most 10 % either way)
//   display 2 190kHz                   node 2's display controller oscillator (190 to 350 kHz)
//   chip 3 [FILE.elf]                  before the start: node 3 runs the chip image (its
//                                      build's nodes/node3.elf, or FILE.elf)
//   at 4 press 3 BTN1                  also release, and click N BTN [HOLD] (press, release
//                                      HOLD later, 100ms by default)
//   at 5 inject 2 40 23 02 41 42       bytes into node 2's receive line at 9600 baud
//   at 5 inject 2 frame 1>3 "AB"       a frame built from source, destination and text
//   at 5 inject 2 frame 1>3 hex 41 42  ... or data bytes
//   at 5 inject 2 baud 9984 40 ...     ... at another baud rate
//   at 6 cut 2 / at 7 mend 2           the line into node 2 goes quiet, and comes back
//   at 6 noise 2 0.01                  bit errors on the line into node 2 (0 ends them)
//   at 8 expect 1 line 0 "T>03 Q>08 C>001 "
//   at 8 expect 1 led d1 on            LEDs: live, rx, d1, d2, d3
//   at 8 expect 3 sent 40 31 08 ...    node 3's last complete frame on its transmit line
//   expect 1 delivered 1               at the end; also consumed (or acknowledged), forwarded,
//                                      dropped, lost, bad-length, abandoned, other
//   expect 3 stuck                     chip node 3 sits in its default handler (a fault); also
//                                      running (it does not)
//   by 5 expect 1 led d1 on            holds at some moment from the start up to 5 s
//   from 5 to 6 expect 1 led d1 on     holds throughout, from 5 s to 6 s
//   run 10                             run until 10 s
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

struct Command {
    enum class Kind : uint8_t {
        Press,
        Release,
        Click,
        Inject,
        Cut,
        Mend,
        Noise,
        ExpectLine,
        ExpectLed,
        ExpectSent,
        ExpectCount,
        ExpectStuck, // a chip node in its default handler (`on`), or running (not `on`)
        Run,
    };
    Kind kind;
    int line = 0;
    std::optional<vb::Tick> at; // checks without one run at the end; a window's end
    // When a check must hold: at its time, at some moment of the run up to it (`by T`), or all
    // the time from `from` to `at` (`from T1 to T2`). Windows are looked at every round.
    enum class When : uint8_t { At, By, Throughout };
    When when = When::At;
    vb::Tick from = 0; // Throughout: the window's start
    unsigned node = 0; // node address
    vb::Node::Button button = vb::Node::Button::BTN1;
    vb::Tick hold = 0;                       // Click
    vb::Node::Led led = vb::Node::Led::Live; // ExpectLed
    bool on = false;                         // ExpectLed; ExpectStuck: stuck
    unsigned row = 0;                        // ExpectLine
    std::string text;                        // ExpectLine: exactly 16 characters
    ringframe::Bytes bytes;                  // Inject, ExpectSent
    uint32_t baud = 9600;                    // Inject
    double probability = 0;                  // Noise
    vb::Fate fate = vb::Fate::Delivered;     // ExpectCount: frames of this fate
    uint64_t count = 0;                      // ExpectCount
    bool is_check() const { return kind >= Kind::ExpectLine && kind <= Kind::ExpectStuck; }
};

struct Scenario {
    std::string name; // file name, for messages
    std::optional<std::vector<unsigned>> nodes;
    std::optional<uint64_t> seed;
    struct Setting {
        unsigned node;
        int line;
        int64_t value = 0; // crystal: start-up ticks; clock: ppm; display: Hz
    };
    std::vector<Setting> unplugged; // nodes without display
    std::vector<Setting> no_crystal;
    std::vector<Setting> crystal_start;
    std::vector<Setting> clock_error;
    std::vector<Setting> display_osc;
    struct ChipSetting {
        unsigned node;
        int line;
        std::string image; // empty: the build's image for the node
    };
    std::vector<ChipSetting> chips;
    std::vector<Command> commands; // in file order
    // When the run ends: the last `run` or the latest time in the file.
    vb::Tick end = 0;
};

// Parses a scenario. Every malformed line adds an error; the scenario is usable only when
// `errors` stays empty.
Scenario parse_scenario(std::string_view text, std::string name,
                        std::vector<ScenarioError> &errors);
// The commands a line can start with, and those that follow "at T" (the reference in docs/
// lists them all).
const std::vector<std::string> &scenario_commands();
const std::vector<std::string> &timed_commands();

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
