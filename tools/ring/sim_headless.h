// `ring sim` without the terminal view: a ring run as fast as it goes towards its end, and a
// scenario's checks made on it with the result written at the end.
#pragma once
#include "checks.h"
#include "chip_debug.h"
#include "scenario.h"
#include "sim_run.h"
#include "view.h"

#include "vboard/ring.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace ringtool {

// Runs a headless ring towards an end time in slices of whole rounds (so that the rounds are
// those of one uninterrupted run), and between slices looks for a stop signal, an output that
// failed, and the time to show progress. The terminal view has its own loop.
class HeadlessRun final : public RunTo {
  public:
    enum class Stop { None, Signal, Output, Debugger };

    HeadlessRun(vb::Ring &ring, const Outputs &out, const SimOptions &opt, vb::Tick total,
                const ChipDebugger *dbg)
        : ring_(ring), out_(out), dbg_(dbg), total_(total),
          start_(std::chrono::steady_clock::now()), progress_(::isatty(STDERR_FILENO) != 0),
          progress_after_(opt.progress_after),
          slice_(opt.quantum * std::max<vb::Tick>(1, vb::from_ms(20) / opt.quantum)) {
        catch_interrupts();
    }
    ~HeadlessRun() { clear_progress(); }

    // Runs to `t`; false when the run has to stop before it (see stop()).
    bool run_until(vb::Tick t) override {
        while (ring_.now() < t) {
            if (Terminal::interrupted()) {
                stop_ = Stop::Signal;
                return false;
            }
            if (dbg_ && dbg_->kill_requested()) {
                stop_ = Stop::Debugger;
                return false;
            }
            ring_.run_until(std::min(t, ring_.now() + slice_));
            if (!out_.failure().empty()) {
                stop_ = Stop::Output;
                return false;
            }
            show_progress();
        }
        return true;
    }
    Stop stop() const { return stop_; }
    // Takes the progress line away, so that whatever is written next starts a line of its own
    // (it comes back at the next progress).
    void clear_progress() override {
        if (!shown_)
            return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

    // Says which output failed and where the run was then.
    void report_output(const std::string &failure) {
        clear_progress();
        std::fprintf(stderr, "ring sim: %s (at %s of virtual time)\n", failure.c_str(),
                     seconds_text(ring_.now()).c_str());
    }
    // Says where a signal stopped the run, and returns the exit code a shell gives a process the
    // signal ended: 128 + its number.
    int report_signal() {
        clear_progress();
        const int sig = interrupting_signal();
        const char *closed = out_.trace && out_.vcd ? "; the trace and the VCD end there"
                             : out_.trace           ? "; the trace ends there"
                             : out_.vcd             ? "; the VCD ends there"
                                                    : "";
        std::fprintf(stderr, "ring sim: stopped by %s at %s of virtual time (of %s)%s\n",
                     sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                                      : "SIGHUP",
                     seconds_text(ring_.now()).c_str(), seconds_text(total_).c_str(), closed);
        return 128 + sig;
    }

  private:
    // "ring sim: 12.5 of 60 s virtual, x7.6, about 6 s left", rewritten in place on a terminal
    // a few times a second once the run has taken `progress_after` seconds of wall time.
    void show_progress() {
        if (!progress_)
            return;
        const auto now = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(now - start_).count();
        if (wall < progress_after_ || now - last_shown_ < std::chrono::milliseconds(250))
            return;
        last_shown_ = now;
        const double done = vb::to_seconds(ring_.now());
        const double pace = wall > 0 ? done / wall : 0;
        const double left = pace > 0 ? (vb::to_seconds(total_) - done) / pace : 0;
        std::fprintf(stderr, "\rring sim: %.1f of %.1f s virtual, x%.2f, about %.0f s left\x1b[K",
                     done, vb::to_seconds(total_), pace, left);
        std::fflush(stderr);
        shown_ = true;
    }
    vb::Ring &ring_;
    const Outputs &out_;
    const ChipDebugger *dbg_; // its kill ends the run
    vb::Tick total_;
    std::chrono::steady_clock::time_point start_, last_shown_{};
    bool progress_;
    double progress_after_;
    vb::Tick slice_;
    bool shown_ = false;
    Stop stop_ = Stop::None;
};

// Runs the scenario's checks in time order, those without a time at the end, and writes the
// result. Returns the exit code; a run stopped early writes no result.
int run_scenario(vb::Ring &ring, const Scenario &sc, const SimOptions &opt, RunTo &run,
                 vb::Tick end, const std::function<void(const CheckResult &)> &on_check = {});

} // namespace ringtool
