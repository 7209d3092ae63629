// The `ring` program: a ring of virtual nodes, and the PC-side tools of a ring of real boards.
#include "commands.h"
#include "explore.h"
#include "output.h"
#include "scenario.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kSubcommands[] = {"sim", "web", "node", "send", "sniff", "check", "explore"};

// A number above 0 ("2", "0.5"), with a message that says so rather than a range to 1e308.
const CLI::Validator kPositive(
    [](std::string &s) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0)
            return "must be a number above 0, not '" + s + "'";
        return {};
    },
    "");

// Virtual or wall time given as "10", "2.5s", "250ms" or "1500us"; `given` says whether the
// option was on the command line at all (an empty text given is an error, not the default).
bool take_time(const char *cmd, const std::string &text, bool given, const char *option,
               std::optional<vb::Tick> &out) {
    if (!given)
        return true;
    auto t = ringtool::parse_time(text);
    if (!t || *t == 0) {
        std::fprintf(stderr,
                     "%s: %s: bad time '%s' (examples: 10, 2.5s, 250ms, 1500us; above 0 and at "
                     "most a day)\n",
                     cmd, option, ringtool::shown(text).c_str());
        return false;
    }
    out = *t;
    return true;
}

// A TCP port in decimal, 0 to 65535 (0: any free port).
std::optional<uint16_t> parse_port(const std::string &text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(v);
}

// --gdb NODE:PORT for sim: one node at a time.
bool take_gdb(const std::vector<std::string> &given,
              std::optional<ringtool::SimOptions::Gdb> &out) {
    if (given.size() > 1) {
        std::string list;
        for (const std::string &g : given)
            list += (list.empty() ? "" : ", ") + ringtool::shown(g);
        std::fprintf(stderr, "ring sim: --gdb: one node can be debugged at a time, not %zu (%s)\n",
                     given.size(), list.c_str());
        return false;
    }
    const std::string &text = given.front();
    const size_t colon = text.find(':');
    const std::string node = text.substr(0, colon);
    auto port = colon == std::string::npos ? std::nullopt : parse_port(text.substr(colon + 1));
    const bool node_ok = !node.empty() && node.size() <= 2 &&
                         node.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoul(node) >= 1 && std::stoul(node) <= 15;
    if (!node_ok || !port) {
        std::fprintf(stderr,
                     "ring sim: --gdb: expected NODE:PORT, a node address 1 to 15 and a TCP port "
                     "0 to 65535 (0: any free one), e.g. 3:3333, not '%s'\n",
                     ringtool::shown(text).c_str());
        return false;
    }
    out = ringtool::SimOptions::Gdb{static_cast<unsigned>(std::stoul(node)), *port};
    return true;
}

// The strings of `ring sim`'s options that are checked after parsing.
struct SimArgs {
    std::string nodes, seconds, quantum, seed;
    std::vector<std::string> gdb;
    unsigned threads = 0;
    CLI::Option *nodes_opt = nullptr, *gdb_opt = nullptr, *seed_opt = nullptr,
                *threads_opt = nullptr, *seconds_opt = nullptr, *quantum_opt = nullptr;
};

// The options of a running ring, shared by `ring sim` and `ring web`.
void add_ring_options(CLI::App *s, ringtool::SimOptions &sim, SimArgs &a) {
    a.nodes_opt = s->add_option("--nodes", a.nodes,
                                "Node addresses in ring order, 1 to 15, no repeats "
                                "(default 1,2,3,4): node 1 sends to node 2, ...")
                      ->type_name("LIST");
    a.gdb_opt = s->add_option("--gdb", a.gdb,
                              "Serve a debugger (gdb remote protocol) for chip node NODE on "
                              "127.0.0.1:PORT; the ring waits halted for it")
                    ->type_name("NODE:PORT");
    s->add_option("--chip", sim.chip,
                  "Chip nodes: all, or addresses (3 or 1,3) whose chip image "
                  "(build/stm32/nodes/nodeN.elf) runs on the emulated core, or N=FILE: node N "
                  "runs the image in FILE (ELF, Intel HEX, or raw binary .bin); repeatable")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("NODES");
    s->add_option("--speed", sim.speed, "Virtual time per wall time in the view (default 1)")
        ->check(kPositive)
        ->type_name("X");
    s->add_flag("--fast", sim.fast, "In the view: run as fast as possible");
    s->add_option("--scenario", sim.scenario, "Run a scenario script (see below)")
        ->type_name("FILE");
    s->add_option("--trace", sim.trace, "Write bytes and frames as JSON lines to this file")
        ->type_name("FILE");
    s->add_option("--vcd", sim.vcd, "Write the nodes' serial lines, display bus and LEDs as VCD")
        ->type_name("FILE");
    a.seed_opt =
        s->add_option("--seed", a.seed, "Seed of the line noise (default 1)")->type_name("N");
    a.threads_opt =
        s->add_option("--threads", a.threads,
                      "Threads that run the nodes, at most one a node (default: the CPUs the "
                      "program may run on); any number gives the same run")
            ->check(CLI::Range(1u, 1024u).description(""))
            ->type_name("N");
    a.quantum_opt =
        s->add_option("--quantum", a.quantum, "Lock-step round of the boards (default 500us)")
            ->group("");
}

// Checks what add_ring_options took and puts it into `sim`; false after saying what is wrong.
bool take_ring_options(const char *cmd, SimArgs &a, ringtool::SimOptions &sim) {
    if (a.nodes_opt->count())
        sim.nodes = a.nodes;
    if (a.gdb_opt->count() && !take_gdb(a.gdb, sim.gdb))
        return false;
    if (!take_time(cmd, a.seconds, a.seconds_opt && a.seconds_opt->count() > 0, "--seconds",
                   sim.seconds))
        return false;
    std::optional<vb::Tick> q;
    if (!take_time(cmd, a.quantum, a.quantum_opt->count() > 0, "--quantum", q))
        return false;
    if (q) {
        if (*q > vb::from_us(900)) {
            std::fprintf(stderr, "%s: --quantum: at most 900us keeps byte timing exact\n", cmd);
            return false;
        }
        sim.quantum = *q;
    }
    if (a.seed_opt->count()) {
        sim.seed = ringtool::parse_seed(a.seed);
        if (!sim.seed) {
            std::fprintf(stderr, "%s: --seed: bad seed '%s' (%s)\n", cmd,
                         ringtool::shown(a.seed).c_str(), ringtool::kSeedRange);
            return false;
        }
    }
    if (a.threads_opt->count())
        sim.threads = a.threads;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    using namespace ringtool;
    report_closed_pipes();
    CLI::App app{"Ring network of virtual nodes, and tools for a ring of real boards.\n"
                 "Start with: ring sim",
                 "ring"};
    app.require_subcommand(1);

    // --- sim ---
    SimOptions sim;
    SimArgs sim_args;
    auto *s = app.add_subcommand("sim", "Run a ring of virtual nodes: in the terminal, for a "
                                        "number of virtual seconds, or from a scenario");
    add_ring_options(s, sim, sim_args);
    sim_args.seconds_opt =
        s->add_option("--seconds", sim_args.seconds,
                      "Run this many virtual seconds as fast as possible and print the final "
                      "screens")
            ->type_name("TIME");
    s->add_flag("--json", sim.json, "Print the final state as one JSON document");
    s->add_flag("--view", sim.view,
                "With --scenario in a terminal: play it in the terminal view, its checks in the "
                "log as they pass or fail");
    s->footer(
        "In a terminal, the ring runs in real time and shows every node's display and LEDs\n"
        "(L live, R receive, 1 2 3 destination) and a log of the frames. Keys: Tab or arrows\n"
        "select a node, 1 4 7 press its BTN1 BTN4 BTN7 (after h: held down until h again), i\n"
        "injects a frame from the PC into it, c cuts or mends the line into it, n makes that\n"
        "line noisy or clean, PgUp/PgDn scroll the log, space pauses, + and - change the speed,\n"
        "f runs as fast as possible, q quits. Without a terminal, or with --seconds, it runs\n"
        "that long (5 s by default) and prints the final state; --view plays a scenario in the\n"
        "terminal view.\n"
        "\n"
        "Times: 10, 2.5s, 250ms, 1500us. A scenario has one command per line, # comments:\n"
        "  nodes 1,2,3,4 | seed N | unplug N display | nocrystal N | crystal N 3ms\n"
        "  clock N +0.8%|-1.5%|+200ppm | display N 190kHz | chip N [FILE.elf|.hex|.bin]\n"
        "  at T press|release N BTN1|BTN4|BTN7      at T click N BTN... [HOLD]\n"
        "  at T inject N 40 31 02 41 42             at T inject N frame S>D \"text\" | hex ...\n"
        "  at T cut N | mend N | noise N PROB       run T\n"
        "  [at T] expect N line 0|1 \"16 characters\" | led live|rx|d1|d2|d3 on|off\n"
        "         | sent HEX... | delivered|consumed|forwarded|dropped|lost|bad-length|\n"
        "           abandoned|other COUNT | stuck | running\n"
        "  by T expect ...  (at some moment up to T)   from T1 to T2 expect ...  (throughout)\n"
        "The scenario language, the trace and what a node shows: docs/ in the source tree.\n"
        "Example: ring sim --nodes 3,1,4 --seconds 10 --json");
    s->add_option("--progress-after", sim.progress_after,
                  "Wall seconds before a headless run shows its progress (default 2)")
        ->group("");

    // --- web ---
    SimOptions web;
    SimArgs web_args;
    SimOptions::Web web_opt;
    auto *w = app.add_subcommand("web", "Serve the running ring to browsers: boards to press, the "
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

    // --- node ---
    NodeOptions node;
    std::string node_seconds;
    bool no_crystal = false, no_display = false;
    auto *n = app.add_subcommand("node", "Run one virtual node in real time on a pseudo-terminal "
                                         "or a serial device");
    n->add_option("--addr", node.address, "Node address, 1 to 15")
        ->required()
        ->check(CLI::Range(1u, 15u).description(""))
        ->type_name("N");
    n->add_option("--serial", node.serial,
                  "Serial device to use, set to 9600 8N1 raw (default: a new pseudo-terminal, "
                  "its path printed)")
        ->type_name("DEVICE");
    auto *node_seconds_opt =
        n->add_option("--seconds", node_seconds, "Stop after this many virtual seconds")
            ->type_name("TIME");
    n->add_option("--speed", node.speed, "Virtual time per wall time (default 1)")
        ->check(kPositive)
        ->type_name("X");
    n->add_flag("--nocrystal", no_crystal, "The node has no 8 MHz crystal");
    n->add_flag("--unplug-display", no_display, "The node's display is unplugged");
    n->add_flag("--chip", node.chip, "Run the node's chip image on the emulated core");
    auto *image_opt = n->add_option("--image", node.image,
                                    "With --chip: run this image (ELF, Intel HEX, or raw binary "
                                    ".bin) instead of build/stm32/nodes/nodeN.elf")
                          ->type_name("FILE");
    std::string node_gdb;
    auto *node_gdb_opt =
        n->add_option("--gdb", node_gdb,
                      "Serve a debugger (gdb remote protocol) on 127.0.0.1:PORT (with --chip); the "
                      "node waits halted for it")
            ->type_name("PORT");
    n->footer("In a terminal it shows the node's display and LEDs; keys 1 4 7 press BTN1 BTN4 "
              "BTN7,\nq quits. Example: ring node --addr 3, then open the printed /dev/pts/N at "
              "9600 8N1\n(ring send -d /dev/pts/N --from 1 --to 3 HI --wait-ack 1).");

    // --- send ---
    SendOptions send;
    double wait_ack = 0;
    auto *sd = app.add_subcommand("send", "Send one frame on a serial device or pseudo-terminal");
    sd->add_option("-d,--device", send.device, "Serial device or pseudo-terminal")
        ->required()
        ->type_name("DEVICE");
    sd->add_option("--from", send.from, "Source address, 0 to 15")
        ->required()
        ->check(CLI::Range(0u, 15u).description(""))
        ->type_name("N");
    sd->add_option("--to", send.to, "Destination address, 0 to 15")
        ->required()
        ->check(CLI::Range(0u, 15u).description(""))
        ->type_name("N");
    sd->add_option("text", send.text, "Text of the frame, 1 to 14 characters");
    sd->add_option("--hex", send.hex, "Data bytes in hex, e.g. \"41 42 0A\"")->type_name("BYTES");
    auto *ack_opt = sd->add_option("--wait-ack", wait_ack,
                                   "Wait this many seconds for the acknowledge (exit 1 without)")
                        ->check(kPositive)
                        ->type_name("SECONDS");
    sd->footer("Example: ring send -d /dev/ttyUSB0 --from 0 --to 3 HELLO --wait-ack 1");

    // --- sniff ---
    SniffOptions sniff;
    double sniff_seconds = 0;
    uint64_t sniff_count = 0;
    auto *sn =
        app.add_subcommand("sniff", "Decode the frames on a serial device or pseudo-terminal");
    sn->add_option("-d,--device", sniff.device, "Serial device or pseudo-terminal")
        ->required()
        ->type_name("DEVICE");
    sn->add_flag("--json", sniff.json, "JSON lines, as in the trace of ring sim");
    sn->add_flag("--bytes", sniff.bytes, "Show every byte too");
    auto *sn_secs = sn->add_option("--seconds", sniff_seconds, "Stop after this many seconds")
                        ->check(kPositive)
                        ->type_name("SECONDS");
    auto *sn_count = sn->add_option("--count", sniff_count, "Stop after this many frames")
                         ->check(kPositive)
                         ->type_name("N");
    sn->footer("Example: ring sniff -d /dev/ttyUSB0 --json");

    // --- explore ---
    ringtool::explore::Options ex;
    std::string ex_nodes = "1,2,3,4", ex_chip, ex_shard;
    uint64_t ex_seeds = 0, ex_emit = 0;
    double ex_minutes = 0;
    auto *ex_cmd =
        app.add_subcommand("explore", "Run scenarios generated at random from seeds, check "
                                      "and compare every run, shrink each failure");
    auto *ex_seeds_opt = ex_cmd->add_option("--seeds", ex_seeds, "How many seeds (default 20)")
                             ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40).description(""))
                             ->type_name("N");
    auto *ex_minutes_opt =
        ex_cmd
            ->add_option("--minutes", ex_minutes, "... or seeds for this many minutes of wall time")
            ->check(kPositive)
            ->type_name("M");
    ex_cmd->add_option("--seed-from", ex.seed_from, "The first seed (default 1)")->type_name("K");
    ex_cmd->add_option("--nodes", ex_nodes, "Node addresses in ring order (default 1,2,3,4)")
        ->type_name("LIST");
    ex_cmd
        ->add_option("--chip", ex_chip,
                     "Nodes that may be chip nodes (all, or 3 or 1,3): each seed's run is compared "
                     "with one where some of them run the chip image")
        ->type_name("LIST");
    ex_cmd
        ->add_option("--threads", ex.threads,
                     "Seeds run at once, each with its runs side by side (default: half the cores)")
        ->check(CLI::Range(1u, 1024u).description(""))
        ->type_name("N");
    ex_cmd
        ->add_option("--out", ex.out,
                     "Directory for the failures and report.json (default "
                     "explore-out)")
        ->type_name("DIR");
    ex_cmd->add_option("--shard", ex_shard, "Take the I-th of N shares of the seeds (1/4 to 4/4)")
        ->type_name("I/N");
    ex_cmd
        ->add_option("--merge", ex.merge,
                     "Merge these reports (report.json or --out directories) "
                     "into one")
        ->type_name("REPORT...");
    auto *ex_emit_opt =
        ex_cmd->add_option("--emit", ex_emit, "Print the scenario of this seed")->type_name("SEED");
    ex_cmd
        ->add_option("--seconds", ex.gen.max_seconds,
                     "Longest run a generated scenario asks for, virtual seconds (default 60)")
        ->check(CLI::Range(1.0, 3600.0).description(""))
        ->type_name("S");
    ex_cmd->add_flag("--beyond-tolerance", ex.gen.beyond_tolerance,
                     "Also baud offsets and oscillator errors beyond the receiver's tolerance");
    ex_cmd
        ->add_option("--shrink-budget", ex.shrink_budget,
                     "Runs the shrinker may make for one failure (default 400)")
        ->type_name("N");
    ex_cmd->footer(
        "Exit codes: 0 no failure, 1 failures (each shrunk to DIR/seed-N.scn with its trace),\n"
        "2 bad input, 3 the output directory cannot be written.\n"
        "Example: ring explore --seeds 200 --threads 4 --out explore-out");

    // --- check ---
    CheckOptions check;
    std::string check_only, check_skip;
    unsigned check_threads = 0;
    auto *ck = app.add_subcommand("check", "Run the conformance suite on a node image: the image "
                                           "as one node among reference nodes");
    ck->add_option("image", check.image, "The image: ELF, Intel HEX (.hex) or raw binary (.bin)")
        ->required()
        ->type_name("FILE");
    ck->add_option("--addr", check.address, "The node address it runs as, 1 to 15")
        ->required()
        ->check(CLI::Range(1u, 15u).description(""))
        ->type_name("N");
    ck->add_option("--junit", check.junit, "Write a JUnit XML report to this file")
        ->type_name("FILE");
    ck->add_flag("--json", check.json, "Print the report as one JSON document");
    ck->add_option("--only", check_only, "Run these behaviours only (ids, comma-separated)")
        ->type_name("IDS");
    ck->add_option("--skip", check_skip, "Leave these behaviours out (ids, comma-separated)")
        ->type_name("IDS");
    auto *ck_threads =
        ck->add_option("--threads", check_threads,
                       "Behaviours run side by side (default: the CPUs the program may run on)")
            ->check(CLI::Range(1u, 1024u).description(""))
            ->type_name("N");
    ck->footer("One line per behaviour: pass, or FAIL with what was expected and found. Exit 0\n"
               "when every behaviour passed, 1 when one failed.\n"
               "Example: ring check build/stm32/nodes/node3.elf --addr 3 --junit report.xml");

    app.footer("Exit codes: 0 done, 1 a check failed (a scenario's, a behaviour of check, or no "
               "acknowledge for send "
               "--wait-ack),\n2 bad input (arguments, scenario), 3 a device or node image "
               "failed.\nEach subcommand has its own --help.");

    // A mistyped subcommand would otherwise only be told that one is required.
    if (argc >= 2 && argv[1][0] != '-') {
        bool known = false;
        for (const char *name : kSubcommands)
            known = known || std::strcmp(argv[1], name) == 0;
        if (!known) {
            std::fprintf(stderr,
                         "ring: unknown subcommand '%s' (sim, web, node, send, sniff, check, "
                         "explore)\nRun 'ring --help' for more.\n",
                         argv[1]);
            return kExitBadInput;
        }
    }
    if (argc == 1) {
        std::fprintf(stderr, "ring: a subcommand is required\n\n%s", app.help().c_str());
        return kExitBadInput;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) // --help
            return app.exit(e);
        // The message and where to look, not the whole help text.
        std::string cmd = "ring";
        std::string message = e.what();
        for (const CLI::App *sub : app.get_subcommands()) {
            cmd += " " + sub->get_name();
            // A mistyped option is what to fix first: the option it was meant to be is then
            // reported missing too. The parser checks what is required before what is unknown.
            std::string unknown;
            for (const std::string &arg : sub->remaining())
                if (!arg.empty() && arg[0] == '-')
                    unknown += (unknown.empty() ? "" : " ") + arg;
            if (!unknown.empty())
                message = "unknown option " + unknown;
        }
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", cmd.c_str(),
                     message.c_str(), cmd.c_str());
        return kExitBadInput;
    }

    if (s->parsed()) {
        if (!take_ring_options("ring sim", sim_args, sim))
            return kExitBadInput;
        return run_sim(sim);
    }
    if (w->parsed()) {
        if (!take_ring_options("ring web", web_args, web))
            return kExitBadInput;
        web.web = web_opt;
        return run_web_command(web);
    }
    if (n->parsed()) {
        if (!take_time("ring node", node_seconds, node_seconds_opt->count() > 0, "--seconds",
                       node.seconds))
            return kExitBadInput;
        node.crystal = !no_crystal;
        node.display = !no_display;
        if (image_opt->count() && !node.chip) {
            std::fprintf(stderr, "ring node: --image is a chip image: give --chip too\n");
            return kExitBadInput;
        }
        if (node_gdb_opt->count()) {
            node.gdb = parse_port(node_gdb);
            if (!node.gdb) {
                std::fprintf(stderr,
                             "ring node: --gdb: expected a TCP port 0 to 65535 (0: any free "
                             "one), not '%s'\n",
                             node_gdb.c_str());
                return kExitBadInput;
            }
            if (!node.chip) {
                std::fprintf(stderr, "ring node: --gdb debugs a chip node: give --chip too\n");
                return kExitBadInput;
            }
        }
        return run_node(node);
    }
    if (sd->parsed()) {
        if (send.text.empty() && send.hex.empty()) {
            std::fprintf(stderr, "ring send: give the frame's text or --hex bytes\n");
            return kExitBadInput;
        }
        // Most often `--hex 41 42`: the bytes after the first are taken for the text.
        if (!send.text.empty() && !send.hex.empty()) {
            std::fprintf(stderr,
                         "ring send: give the frame's text or --hex bytes, not both (--hex takes "
                         "its bytes as one argument: --hex \"41 42\")\n");
            return kExitBadInput;
        }
        if (ack_opt->count())
            send.wait_ack = wait_ack;
        return run_send(send);
    }
    if (ex_cmd->parsed()) {
        if (ex_seeds_opt->count() && ex_minutes_opt->count()) {
            std::fprintf(stderr, "ring explore: give --seeds or --minutes, not both\n");
            return kExitBadInput;
        }
        if (ex_seeds_opt->count())
            ex.seeds = ex_seeds;
        if (ex_minutes_opt->count())
            ex.minutes = ex_minutes;
        if (ex_emit_opt->count())
            ex.emit = ex_emit;
        std::string err;
        auto nodes = parse_node_list(ex_nodes, err);
        if (!nodes) {
            std::fprintf(stderr, "ring explore: --nodes: %s\n", err.c_str());
            return kExitBadInput;
        }
        ex.gen.nodes = *nodes;
        if (ex_chip == "all") {
            ex.gen.chip_may = *nodes;
        } else if (!ex_chip.empty()) {
            auto chips = parse_node_list(ex_chip, err);
            if (!chips) {
                std::fprintf(stderr, "ring explore: --chip: %s\n", err.c_str());
                return kExitBadInput;
            }
            for (unsigned a : *chips)
                if (std::find(nodes->begin(), nodes->end(), a) == nodes->end()) {
                    std::fprintf(stderr, "ring explore: --chip: node %u is not in the ring\n", a);
                    return kExitBadInput;
                }
            ex.gen.chip_may = *chips;
        }
        if (!ex_shard.empty()) {
            unsigned i = 0, of = 0;
            char extra = 0;
            if (std::sscanf(ex_shard.c_str(), "%u/%u%c", &i, &of, &extra) != 2 || of == 0 ||
                i == 0 || i > of) {
                std::fprintf(stderr,
                             "ring explore: --shard: expected I/N with 1 <= I <= N (1/4), not "
                             "'%s'\n",
                             ex_shard.c_str());
                return kExitBadInput;
            }
            ex.shard = i - 1;
            ex.shards = of;
        }
        return ringtool::explore::run_explore(ex);
    }
    if (ck->parsed()) {
        auto ids = [](const std::string &list) {
            std::vector<std::string> v;
            for (size_t i = 0; i < list.size();) {
                size_t j = list.find(',', i);
                if (j == std::string::npos)
                    j = list.size();
                if (j > i)
                    v.push_back(list.substr(i, j - i));
                i = j + 1;
            }
            return v;
        };
        check.only = ids(check_only);
        check.skip = ids(check_skip);
        if (ck_threads->count())
            check.threads = check_threads;
        return run_check(check);
    }
    if (sn->parsed()) {
        if (sn_secs->count())
            sniff.seconds = sniff_seconds;
        if (sn_count->count())
            sniff.count = sniff_count;
        return run_sniff(sniff);
    }
    return kExitBadInput;
}
