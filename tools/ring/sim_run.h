// What the front ends of a running ring share: the outputs a run writes, and the way a ring is
// run towards a time (headless as fast as it may, or paced to the wall clock by a view).
#pragma once
#include "checks.h"
#include "commands.h"
#include "output.h"
#include "trace.h"

#include "vboard/ring.h"
#include "vboard/time.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ringtool {

class ChipDebugger;
struct Scenario;

struct Outputs {
    std::unique_ptr<OutputFile> trace;
    std::unique_ptr<VcdWriter> vcd;
    // The first output that could not be written, empty while all is well.
    std::string failure() const {
        if (trace && trace->failed())
            return trace->error();
        if (vcd && vcd->file().failed())
            return vcd->file().error();
        return {};
    }
    // Ends the VCD at `end` and closes both files; the first failure, or empty.
    std::string finish(vb::Tick end) {
        if (vcd)
            vcd->finish(end);
        if (trace)
            trace->close();
        return failure();
    }
};

// Runs a ring on towards a time; false when the run has to stop before it (a signal, an output
// that failed, the debugger's kill).
class RunTo {
  public:
    virtual ~RunTo() = default;
    virtual bool run_until(vb::Tick t) = 0;
    // Takes a progress line it may show off the terminal, before other output there.
    virtual void clear_progress() {}
};

// Keeps virtual time in step with the wall clock at a speed, or lets it run as fast as it goes,
// or holds it; measures the pace it reaches (virtual time per wall time over about a second).
class Pacer {
  public:
    using Clock = std::chrono::steady_clock;
    Pacer(vb::Tick now, double speed, bool fast);

    // Runs `ring` towards where the wall clock says it should be, but not past `limit`, with at
    // most `budget` of wall time spent, in slices of 2 ms (20 ms as fast as possible) so that
    // `stop` is looked at often. Far
    // behind the wall clock it carries on from where it is rather than race to catch up.
    void run(vb::Ring &ring, Clock::duration budget, const std::function<bool()> &stop,
             vb::Tick limit = vb::kNever);
    // Virtual time the wall clock asks for (kNever as fast as possible; now while paused).
    vb::Tick target(vb::Tick now) const;
    // Nothing to run until the wall clock moves on: paused, or at the time it asks for.
    bool caught_up(vb::Tick now) const { return !fast_ && (paused_ || target(now) <= now); }

    double speed() const { return speed_; }
    bool fast() const { return fast_; }
    bool paused() const { return paused_; }
    double rate() const { return rate_; }
    void set_speed(double s, vb::Tick now);
    void set_fast(bool f, vb::Tick now);
    void set_paused(bool p, vb::Tick now);
    // Keeps pace from here: virtual time `now` at this wall time (after a wait that must not be
    // made up, such as one for a debugger).
    void reanchor(vb::Tick now);

  private:
    void measure(vb::Tick now);

    double speed_;
    bool fast_;
    bool paused_ = false;
    Clock::time_point wall_ref_;
    vb::Tick virt_ref_;
    Clock::time_point rate_wall_;
    vb::Tick rate_virt_;
    double rate_ = 0;
};

// Each node's own pace: the virtual time it ran per wall time its runs took (vb::Ring::work),
// over about a second as the Pacer measures the ring's. A node far above the ring's pace waits
// for the others; the one near it (a chip node, typically) holds the ring back.
class NodePaces {
  public:
    using Clock = std::chrono::steady_clock;
    // Takes a new measurement once `period` has passed since the last (the first call starts).
    void measure(const vb::Ring &ring, Clock::duration period = std::chrono::seconds(1));
    // Node i's pace (0 before the first measurement); a node that did not run in the last
    // period keeps the pace it had.
    double of(size_t i) const { return i < pace_.size() ? pace_[i] : 0; }

  private:
    Clock::time_point at_{};
    std::vector<vb::Ring::Work> last_;
    std::vector<double> pace_;
};

// A real-time runner's place against the wall clock: it falls behind once its virtual time
// lags the time the wall clock asks for by more than `behind_by`, and has caught up again once
// the lag is below `back_within`. The gap between the two keeps a runner near the edge from
// saying so over and over.
class KeepUp {
  public:
    enum class Change { None, FellBehind, CaughtUp };
    explicit KeepUp(vb::Tick behind_by = vb::from_ms(500), vb::Tick back_within = vb::from_ms(50))
        : behind_by_(behind_by), back_within_(back_within) {}
    // `now`: where the runner is; `wanted`: where the wall clock asks it to be.
    Change update(vb::Tick now, vb::Tick wanted);
    bool behind() const { return behind_; }

  private:
    vb::Tick behind_by_, back_within_;
    bool behind_ = false;
};

// A ring set up by `ring sim`'s options, handed to the web front end.
struct WebSession {
    vb::Ring &ring;
    const SimOptions &opt;
    Outputs &out;
    ChipDebugger *dbg;        // the debugger of a chip node, or nullptr
    const Scenario *scenario; // nullptr without one
    vb::Tick end = 0;         // the scenario's end
    // Runs the scenario's inputs and checks through `run`, telling `on_check` each check as it
    // is made; returns the exit code (0 all passed, 1 one failed), and 0 for a run stopped early.
    std::function<int(RunTo &, const std::function<void(const CheckResult &)> &)> run_scenario;
};
// Serves the ring on the web until the user ends it; returns the exit code.
int run_web(WebSession &s);

} // namespace ringtool
