// `ring sim`: a ring of virtual nodes, in the terminal, for a number of virtual seconds, or
// driven by a scenario. The run's steps are here; the terminal view (sim_view.cpp), the headless
// run (sim_headless.cpp), the final state (sim_state.cpp) and the files (sim_files.cpp) are
// their own.
#include "checks.h"
#include "chip_debug.h"
#include "chip_images.h"
#include "commands.h"
#include "output.h"
#include "scenario.h"
#include "sim_files.h"
#include "sim_headless.h"
#include "sim_run.h"
#include "sim_state.h"
#include "sim_view.h"
#include "trace.h"
#include "view.h"

#include "vboard/ring.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

namespace ringtool {

namespace {

// How long a debugger at its prompt is given, after the run, to learn that it ended.
constexpr int kLingerMs = 15000;

// One `ring sim`, step by step: the scenario read, the ring's nodes and chip nodes taken from
// the options and the scenario, the ring built with its outputs, a debugger started, the
// events hooked, the run played (web, terminal view or headless), and its end told. A step
// that returns an exit code ends the run there.
class SimCommandRun {
  public:
    explicit SimCommandRun(const SimOptions &opt) : opt_(opt) {}

    int run() {
        for (auto step :
             {&SimCommandRun::read_scenario, &SimCommandRun::take_nodes, &SimCommandRun::take_chips,
              &SimCommandRun::build_ring, &SimCommandRun::start_debugger})
            if (auto rc = (this->*step)())
                return *rc;
        hook_events();
        return end(play());
    }

  private:
    Step fail(int rc, const std::string &message) const {
        return fail_step(opt_.command(), rc, message);
    }

    // The scenario first: a malformed one is reported before anything runs.
    Step read_scenario() {
        if (opt_.scenario.empty())
            return kGoOn;
        std::string err;
        const std::string text = read_whole(opt_.scenario, err);
        if (!err.empty())
            return fail(kExitBadInput, err);
        std::vector<ScenarioError> errors;
        sc_ = parse_scenario(text, opt_.scenario, errors);
        std::vector<unsigned> ring_nodes{1, 2, 3, 4};
        if (opt_.nodes) {
            std::string e;
            if (auto l = parse_node_list(*opt_.nodes, e))
                ring_nodes = *l;
        } else if (sc_->nodes) {
            ring_nodes = *sc_->nodes;
        }
        check_nodes(*sc_, ring_nodes, errors);
        std::stable_sort(
            errors.begin(), errors.end(),
            [](const ScenarioError &x, const ScenarioError &y) { return x.line < y.line; });
        if (errors.empty())
            return kGoOn;
        // The first errors are enough to go on with; a file that is not a scenario at all would
        // otherwise bury the summary under a line for each of its lines.
        constexpr size_t kShown = 20;
        for (size_t k = 0; k < errors.size() && k < kShown; ++k) {
            const ScenarioError &e = errors[k];
            const std::string where =
                e.line > 0 ? opt_.scenario + ":" + std::to_string(e.line) : opt_.scenario;
            std::fprintf(stderr, "%s: %s: %s\n", opt_.command(), where.c_str(), e.message.c_str());
        }
        if (errors.size() > kShown)
            std::fprintf(stderr, "%s: ... and %zu more\n", opt_.command(), errors.size() - kShown);
        std::fprintf(stderr, "%s: %zu error%s in %s; nothing was run\n", opt_.command(),
                     errors.size(), errors.size() == 1 ? "" : "s", opt_.scenario.c_str());
        return kExitBadInput;
    }

    // The ring's addresses: --nodes, else the scenario's, else 1 to 4.
    Step take_nodes() {
        if (opt_.nodes) {
            std::string e;
            auto l = parse_node_list(*opt_.nodes, e);
            if (!l)
                return fail(kExitBadInput, "--nodes: " + e);
            addresses_ = *l;
        } else if (sc_ && sc_->nodes) {
            addresses_ = *sc_->nodes;
        }
        return kGoOn;
    }

    bool in_ring(unsigned a) const {
        return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
    }

    // Chip nodes: --chip, then the scenario's chip lines (with their image files, relative to the
    // scenario's directory); the debugged node among them; the emulator and the images there.
    Step take_chips() {
        for (const std::string &value : opt_.chip) {
            if (value == "all") {
                for (unsigned a : addresses_)
                    chips_[a] = "";
                continue;
            }
            // N=FILE: node N runs that image (ELF, Intel HEX or raw binary).
            std::string list = value, file;
            if (const size_t eq = value.find('='); eq != std::string::npos) {
                list = value.substr(0, eq);
                file = value.substr(eq + 1);
                if (file.empty())
                    return fail(kExitBadInput, "--chip " + value + ": no image file after '='");
            }
            std::string e;
            auto l = parse_node_list(list, e);
            if (!l || (!file.empty() && l->size() != 1))
                return fail(kExitBadInput, "--chip: " + (l ? "N=FILE names one node" : e));
            for (unsigned a : *l) {
                if (!in_ring(a))
                    return fail(kExitBadInput,
                                "--chip: node " + std::to_string(a) + " is not in the ring");
                chips_[a] = file;
            }
        }
        if (sc_)
            for (const Scenario::Setting *c : sc_->settings_of("chip")) {
                std::string file = c->text;
                if (!file.empty() && file[0] != '/') {
                    const auto dir = std::filesystem::path(opt_.scenario).parent_path();
                    file = (dir / file).string();
                }
                chips_[c->node] = file;
            }
        if (opt_.gdb) {
            const std::string node = std::to_string(opt_.gdb->node);
            if (!in_ring(opt_.gdb->node))
                return fail(kExitBadInput, "--gdb: node " + node + " is not in the ring");
            if (!chips_.count(opt_.gdb->node))
                return fail(kExitBadInput, "--gdb: node " + node +
                                               " is not a chip node (give --chip " + node +
                                               " too)");
        }
        if (chips_.empty())
            return kGoOn;
        if (auto why = vb::Chip::engine_missing())
            return fail(kExitEnvironment, *why);
        for (const auto &[a, file] : chips_)
            if (file.empty())
                if (auto missing = chip_image_missing(a))
                    return fail(kExitEnvironment, *missing);
        for (const auto &[a, file] : chips_)
            if (file.empty())
                if (auto stale = chip_image_stale(a))
                    std::fprintf(stderr, "%s: warning: %s\n", opt_.command(), stale->c_str());
        return kGoOn;
    }

    // The outputs that would not clash, the ring itself, the VCD on its nodes, and a scenario to
    // play in the terminal view scheduled.
    Step build_ring() {
        if (auto clash = clashing_outputs(opt_, chips_))
            return fail(kExitBadInput, *clash + "; nothing was run");
        vb::Ring::Options ro;
        ro.quantum = opt_.quantum;
        ro.threads = opt_.threads ? *opt_.threads : vb::usable_cpus();
        ro.chips = chips_;
        ro.seed = opt_.seed ? *opt_.seed : sc_ && sc_->seed ? *sc_->seed : 1;
        for (unsigned a : addresses_)
            ro.nodes.push_back(sc_ ? node_spec(*sc_, a) : vb::Ring::NodeSpec{a});

        try {
            if (!opt_.trace.empty())
                out_.trace = std::make_unique<OutputFile>(opt_.trace, "trace");
        } catch (const OutputError &e) {
            return fail(kExitEnvironment, e.what());
        }
        try {
            ring_ = std::make_unique<vb::Ring>(ro);
        } catch (const vb::ImageError &e) {
            return fail(kExitBadInput, e.what());
        } catch (const vb::EngineError &e) {
            return fail(kExitEnvironment, e.what());
        } catch (const std::exception &e) {
            fail(kExitEnvironment, e.what());
            return fail(kExitEnvironment,
                        "the node images are built with the host build (cmake --build build/host)");
        }
        vb::Ring &r = *ring_;
        for (size_t i = 0; i < r.size(); ++i)
            if (auto w = r.node(i).image_warning())
                std::fprintf(stderr, "%s: warning: %s\n", opt_.command(), w->c_str());
        if (!opt_.vcd.empty()) {
            try {
                out_.vcd = std::make_unique<VcdWriter>(opt_.vcd);
            } catch (const OutputError &e) {
                return fail(kExitEnvironment, e.what());
            }
            for (size_t i = 0; i < r.size(); ++i)
                out_.vcd->attach(r.node(i), "node" + std::to_string(r.node(i).address()));
        }
        // The terminal view: without a scenario, or with --view to watch one play.
        interactive_ = !opt_.web && (!sc_ || opt_.view) && !opt_.seconds && !opt_.json &&
                       ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
        if (interactive_ && sc_) {
            schedule_inputs(r, *sc_);
            play_.emplace(*sc_);
        }
        hook_trace();
        return kGoOn;
    }

    // The trace's and the view's log's lines from the ring's events.
    void hook_trace() {
        vb::Ring &r = *ring_;
        if (out_.trace)
            r.on_byte = [this, &r](const vb::Ring::ByteEvent &e) {
                out_.trace->line(trace_line(r, e));
            };
        r.on_frame = [this, &r](const vb::Ring::FrameEvent &e) {
            if (out_.trace)
                out_.trace->line(trace_line(r, e));
            if (interactive_)
                log_.add(e.received, log_line(r, e));
        };
        r.on_note = [this, &r](const vb::Ring::NoteEvent &e) {
            if (out_.trace)
                out_.trace->line(trace_line(r, e));
            if (interactive_)
                log_.add(e.time, log_line(r, e));
        };
    }

    // The debugged node waits halted at its reset vector for a debugger; between rounds the
    // server takes the debugger's interrupt and new clients.
    Step start_debugger() {
        if (!opt_.gdb)
            return kGoOn;
        vb::Ring &r = *ring_;
        vb::Node &n = r.node(*r.index_of(opt_.gdb->node));
        r.start();
        try {
            dbg_ = std::make_unique<ChipDebugger>(*n.chip(), opt_.gdb->node, opt_.gdb->port);
            dbg_->interrupted = [] { return Terminal::interrupted(); };
        } catch (const gdb::PortError &e) {
            return fail(kExitEnvironment, std::string("--gdb: ") + e.what());
        }
        // In the view's log at the debugged node's own time (it may be ahead of the ring's).
        dbg_->on_event = [this, &n](const std::string &e) {
            if (interactive_) {
                char head[24];
                std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(n.now()));
                log_.add(n.now(), head + e);
            } else {
                if (run_)
                    run_->clear_progress();
                std::fprintf(stderr, "%s: %s\n", opt_.command(), e.c_str());
            }
        };
        // Without the view, a signal ends a halted run too.
        if (!interactive_)
            dbg_->idle = [this] {
                if (Terminal::interrupted())
                    dbg_->kill();
            };
        dbg_->halt_at_start();
        // Called with the ring at rest (the other nodes have finished their part of the step):
        // while the node is halted nothing runs, and the view and the keys see and touch a ring
        // that stands still.
        r.on_chip_stop(*r.index_of(opt_.gdb->node),
                       [this](const vb::Chip::Stop &s) { dbg_->stopped(s); });
        // `monitor reset ring`, with the ring at rest: every other node restarts where it is in
        // virtual time (a chip node through its chip's system reset, a host node's firmware from
        // its reset entry with its globals as at load).
        dbg_->reset_ring = [&r, debugged = *r.index_of(opt_.gdb->node)]() -> std::string {
            for (size_t i = 0; i < r.size(); ++i)
                if (i != debugged)
                    r.node(i).restart();
            return {};
        };
        // A signal that comes once the line below is out ends the waiting run as it should.
        catch_interrupts();
        char waits[600];
        std::snprintf(waits, sizeof waits,
                      "node %u waits for a debugger on 127.0.0.1:%u "
                      "(gdb-multiarch %s -ex 'target remote 127.0.0.1:%u')",
                      opt_.gdb->node, dbg_->port(), n.chip()->image().path().c_str(), dbg_->port());
        std::fprintf(stderr, "%s: %s\n", opt_.command(), waits);
        if (interactive_)
            log_.add(0, std::string(11, ' ') + "  " + waits);
        return kGoOn;
    }

    // After each round: the VCD written up to it, the debugger polled, a chip node that got
    // stuck told in the view's log at the time it did.
    void hook_events() {
        told_stuck_.assign(ring_->size(), false);
        if (out_.vcd || dbg_ || (interactive_ && !chips_.empty()))
            ring_->on_round = [this](vb::Tick end) {
                if (out_.vcd)
                    out_.vcd->flush(end);
                if (dbg_)
                    dbg_->poll();
                if (interactive_)
                    watch_stuck();
            };
    }

    void watch_stuck() {
        vb::Ring &r = *ring_;
        for (size_t i = 0; i < r.size(); ++i)
            if (const vb::Chip *c = r.node(i).chip();
                c && c->stuck_exception() && !told_stuck_[i]) {
                told_stuck_[i] = true;
                char head[48];
                std::snprintf(head, sizeof head, "%11.6f  node %-2u  ",
                              vb::to_seconds(c->stuck_time()), r.node(i).address());
                log_.add(c->stuck_time(), head + ("stuck: " + c->stuck_reason() +
                                                  " (the chip stays in its default handler)"));
            }
    }

    // The run itself: in the web page, in the terminal view, or headless to its end.
    int play() {
        vb::Ring &r = *ring_;
        try {
            if (opt_.web) {
                const vb::Tick end = sc_ ? sc_->end : 0;
                WebSession web{r, opt_, out_, dbg_.get(), sc_ ? &*sc_ : nullptr, end, {}};
                if (sc_)
                    web.run_scenario = [this, &r,
                                        end](RunTo &to,
                                             const std::function<void(const CheckResult &)> &f) {
                        return run_scenario(r, *sc_, opt_, to, end, f);
                    };
                return run_web(web);
            }
            if (interactive_) {
                int rc =
                    run_interactive(r, opt_, log_, out_, dbg_.get(), play_ ? &*play_ : nullptr);
                // What the scenario's checks gave, once the view is gone.
                if (play_ && rc == kExitOk) {
                    write_stdout(
                        play_->summary() +
                        (play_->done ? "" : " (q before its end: the rest were not made)") + "\n");
                    if (play_->failed > 0 || !play_->done)
                        rc = kExitCheckFailed;
                }
                return rc;
            }
            // A scenario ends at its last run (or latest time); --seconds makes it longer.
            vb::Tick end = opt_.seconds.value_or(0);
            if (sc_)
                end = std::max(end, sc_->end);
            if (end == 0)
                end = vb::from_seconds(5);
            run_.emplace(r, out_, opt_, end, dbg_.get());
            if (dbg_)
                dbg_->wait_at_start();
            if (sc_)
                return run_scenario(r, *sc_, opt_, *run_, end);
            if (run_->run_until(end)) {
                run_->clear_progress();
                write_stdout(opt_.json ? final_json(r).dump(2) + "\n" : final_text(r));
            }
            return kExitOk;
        } catch (const OutputError &e) {
            std::fprintf(stderr, "%s: %s\n", opt_.command(), e.what());
            return kExitEnvironment;
        }
    }

    // The outputs closed, the debugger told, and what the run's end means for the exit code.
    int end(int rc) {
        vb::Ring &r = *ring_;
        // The trace and the VCD are closed whatever happened, so that they end where the run did.
        const std::string failed = out_.finish(r.now());
        if (!failed.empty()) {
            if (run_)
                run_->report_output(failed);
            else
                std::fprintf(stderr, "%s: %s\n", opt_.command(), failed.c_str());
            return kExitEnvironment;
        }
        if (dbg_) { // the debugger sees the target exit (the view is gone: lines go to stderr)
            dbg_->on_event = [this](const std::string &e) {
                std::fprintf(stderr, "%s: %s\n", opt_.command(), e.c_str());
            };
            dbg_->run_ended(0, kLingerMs);
        }
        if (run_ && run_->stop() == HeadlessRun::Stop::Signal)
            return run_->report_signal();
        // A chip node that got stuck is a failure of the run unless the scenario expects it.
        if (rc == kExitOk && !(run_ && run_->stop() != HeadlessRun::Stop::None)) {
            const auto stuck = unexpected_stuck(r, sc_ ? &*sc_ : nullptr);
            for (const std::string &s : stuck)
                std::fprintf(stderr, "%s: %s\n", opt_.command(), s.c_str());
            if (!stuck.empty())
                rc = kExitCheckFailed;
        }
        if (run_ && run_->stop() == HeadlessRun::Stop::Debugger) {
            std::fprintf(stderr, "%s: the debugger ended the run at %s of virtual time%s\n",
                         opt_.command(), seconds_text(r.now()).c_str(),
                         sc_ ? "; the scenario's checks after it were not made" : "");
            return sc_ ? kExitCheckFailed : kExitOk;
        }
        return rc;
    }

    const SimOptions &opt_;
    std::optional<Scenario> sc_;
    std::vector<unsigned> addresses_{1, 2, 3, 4};
    std::map<unsigned, std::string> chips_; // address -> image file ("" for the build's)
    Outputs out_;
    std::unique_ptr<vb::Ring> ring_;
    bool interactive_ = false;
    LogLines log_;
    std::optional<Play> play_;
    std::optional<HeadlessRun> run_;
    std::unique_ptr<ChipDebugger> dbg_;
    std::vector<bool> told_stuck_;
};

} // namespace

int run_sim(const SimOptions &opt) {
    return SimCommandRun(opt).run();
}

} // namespace ringtool
