/*
 * Puts `sim` and `web` on the command line, two ways to show the same kind of running ring. Each
 * owns its own SimOptions and RingArgs, lets add_ring_options bind the shared options to them and
 * then adds its own. After parsing, run() first has take_ring_options check the shared part and
 * only then starts the ring.
 */
#include "cli.h"
#include "scenario_commands.h"

#include <cstdio>

namespace ringtool::cli {

namespace {

class SimCommand final : public Subcommand {
  public:
    explicit SimCommand(CLI::App &ring) {
        auto *s = ring.add_subcommand("sim", "Run a ring of virtual nodes: in the terminal, for a "
                                             "number of virtual seconds, or from a scenario");
        add_ring_options(s, sim, sim_args);
        // Stored among the shared arguments so that take_ring_options parses --seconds along with
        // the rest. The handle stays null in WebCommand, which has no such option.
        sim_args.seconds_opt =
            s->add_option("--seconds", sim_args.seconds,
                          "Run this many virtual seconds as fast as possible and print the final "
                          "screens")
                ->type_name("TIME");
        s->add_flag("--json", sim.json, "Print the final state as one JSON document");
        s->add_flag(
            "--view", sim.view,
            "With --scenario in a terminal: play it in the terminal view, its checks in the "
            "log as they pass or fail");
        // The list of scenario commands comes from scenario_summary(), so the help follows the
        // scenario code without a second list here.
        s->footer(
            "In a terminal, the ring runs in real time and shows every node's display and LEDs\n"
            "(L live, R receive, 1 2 3 destination) and a log of the frames. Keys: Tab or arrows\n"
            "select a node, 1 4 7 press its BTN1 BTN4 BTN7 (after h: held down until h again), i\n"
            "injects a frame from the PC into it, c cuts or mends the line into it, n makes that\n"
            "line noisy or clean, PgUp/PgDn scroll the log, space pauses, + and - change the "
            "speed,\n"
            "f runs as fast as possible, q quits. Without a terminal, or with --seconds, it runs\n"
            "that long (5 s by default) and prints the final state; --view plays a scenario in "
            "the\n"
            "terminal view.\n"
            "\n"
            "Times: 10, 2.5s, 250ms, 1500us. A scenario has one command per line, # comments:\n" +
            std::string(scenario_summary()) +
            "The scenario language, the trace and what a node shows: docs/ in the source tree.\n"
            "Example: ring sim --nodes 3,1,4 --seconds 10 --json");
        // Left out of the help by its empty group, but accepted on the command line.
        s->add_option("--progress-after", sim.progress_after,
                      "Wall seconds before a headless run shows its progress (default 2)")
            ->group("");
        app = s;
    }

    // take_ring_options has already said what is wrong when it fails, so nothing is printed here.
    int run() override {
        if (!take_ring_options("ring sim", sim_args, sim))
            return kExitBadInput;
        return run_sim(sim);
    }

  private:
    SimOptions sim;
    RingArgs sim_args;
};

// Fills the same SimOptions as `ring sim`, with the web part kept aside until run().
class WebCommand final : public Subcommand {
  public:
    explicit WebCommand(CLI::App &ring) {
        auto *w =
            ring.add_subcommand("web", "Serve the running ring to browsers: boards to press, the "
                                       "frames, the serial lines as waveforms");
        add_ring_options(w, web, web_args);
        w->add_option("--listen", web_opt.listen,
                      "Address and port to serve on (default 127.0.0.1:8080; port 0: any free one)")
            ->type_name("[ADDR:]PORT");
        w->add_flag("--exit-at-end", web_opt.exit_at_end,
                    "Stop when the scenario ends (otherwise the page stays until Ctrl-C)");
        w->footer(
            "The page's address is printed on standard error. On a loopback address every viewer\n"
            "may press and control; on any other the page is read-only unless opened with the\n"
            "token printed at start (?token=...). Ctrl-C stops.\n"
            "Example: ring web --scenario demo.scn --listen 0.0.0.0:8080");
        app = w;
    }

    int run() override {
        if (!take_ring_options("ring web", web_args, web))
            return kExitBadInput;
        // Copied only now because parsing writes into web_opt. Setting web.web is also what makes
        // command() answer "ring web", so it has to happen even if neither --listen nor
        // --exit-at-end was given.
        web.web = web_opt;
        return run_web_command(web);
    }

  private:
    SimOptions web;
    RingArgs web_args;
    // Apart from SimOptions, whose `web` is an optional: the options need a real object to write
    // into from the start.
    SimOptions::Web web_opt;
};

} // namespace

// Both functions return an object that the parser's options point into; it has to be kept until
// run() is done.
std::unique_ptr<Subcommand> add_sim(CLI::App &ring) {
    return std::make_unique<SimCommand>(ring);
}

std::unique_ptr<Subcommand> add_web(CLI::App &ring) {
    return std::make_unique<WebCommand>(ring);
}

} // namespace ringtool::cli
