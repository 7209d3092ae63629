// `ring sim` in the terminal: every node's display and LEDs, the log of frames and notes, keys
// that press buttons and disturb the lines, and a scenario played with its checks in the log.
#pragma once
#include "checks.h"
#include "commands.h"
#include "scenario.h"
#include "sim_run.h"

#include "vboard/ring.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace ringtool {

class ChipDebugger;

// A frame's line in the log shows when its last byte reached the node, so that a frame comes
// before the acknowledge it caused even when the node is done with both at the same moment.
std::string log_line(const vb::Ring &ring, const vb::Ring::FrameEvent &e);
std::string log_line(const vb::Ring &ring, const vb::Ring::NoteEvent &e);

// The log of the terminal view: the most recent lines, in the order of the times they show.
class LogLines {
  public:
    void add(vb::Tick t, std::string line);
    std::vector<std::string> text() const;

  private:
    std::deque<std::pair<vb::Tick, std::string>> lines_;
};

// A scenario played in the terminal view: its checks made as the ring reaches them (windows
// too), each passed or failed said in the log.
struct Play {
    const Scenario &sc;
    size_t total = 0, made = 0, failed = 0;
    bool done = false; // the end reached
    explicit Play(const Scenario &s) : sc(s) {
        for (const Command &c : s.commands)
            total += c.is_check();
    }
    // Counts the check and says in the log how it went.
    void result(const CheckResult &r, LogLines &log);
    std::string passed_text() const {
        return std::to_string(made - failed) + " of " + std::to_string(total) + " checks passed";
    }
    std::string summary() const { return "scenario " + sc.name + ": " + passed_text(); }
};

// The view until the user quits (q), a signal, an output that fails or the debugger's kill; with
// `play`, the scenario's checks as the view reaches them, the ring paused at its end. The exit
// code.
int run_interactive(vb::Ring &ring, const SimOptions &opt, LogLines &log, const Outputs &out,
                    ChipDebugger *dbg, Play *play);

} // namespace ringtool
