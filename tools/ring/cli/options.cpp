/*
 * Holds the checks that several subcommands share, and the options common to `ring sim` and `ring
 * web`. add_ring_options must run before parsing and take_ring_options after it, both with the
 * same RingArgs: the first stores there the option handles and texts that the second reads. Values
 * that need no further check go into SimOptions at once. The take functions follow one rule: true
 * means go on, false means the reason is already on standard error.
 */
#include "cli.h"

#include "scenario.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ringtool::cli {

// For CLI11 an empty result means valid and any other text is the error shown.
const CLI::Validator kPositive(
    [](std::string &s) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        // The end pointer must reach the end of the text, so 2x fails. An overflowing 1e999 gives
        // infinity and is refused, as is nan, which the test against 0 alone would let through.
        if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0)
            return "must be a number above 0, not '" + s + "'";
        return {};
    },
    "");

namespace {

// --gdb NODE:PORT for the command `cmd` (sim or web): one node at a time.
bool take_gdb(const char *cmd, const std::vector<std::string> &given,
              std::optional<SimOptions::Gdb> &out) {
    if (given.size() > 1) {
        std::string list;
        for (const std::string &g : given)
            list += (list.empty() ? "" : ", ") + shown(g);
        std::fprintf(stderr, "%s: --gdb: one node can be debugged at a time, not %zu (%s)\n", cmd,
                     given.size(), list.c_str());
        return false;
    }
    // Needs at least one entry; take_ring_options calls this only when --gdb was given.
    const std::string &text = given.front();
    const size_t colon = text.find(':');
    const std::string node = text.substr(0, colon);
    // Without a colon the whole text becomes the node and the port stays empty, so `3` alone is
    // refused. 3:3333 splits into node 3 and port 3333.
    auto port = colon == std::string::npos ? std::nullopt : parse_port(text.substr(colon + 1));
    // The digit and length tests come first, so std::stoul gets at most two digits and cannot
    // throw. 15 passes; 0, 16 and 003 do not.
    const bool node_ok = !node.empty() && node.size() <= 2 &&
                         node.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoul(node) >= 1 && std::stoul(node) <= 15;
    if (!node_ok || !port) {
        std::fprintf(stderr,
                     "%s: --gdb: expected NODE:PORT, a node address 1 to 15 and a TCP port "
                     "0 to 65535 (0: any free one), e.g. 3:3333, not '%s'\n",
                     cmd, shown(text).c_str());
        return false;
    }
    out = SimOptions::Gdb{static_cast<unsigned>(std::stoul(node)), *port};
    return true;
}

} // namespace

bool take_time(const char *cmd, const std::string &text, bool given, const char *option,
               std::optional<vb::Tick> &out) {
    // An option that was not given is no error, and `out` keeps what it had.
    if (!given)
        return true;
    auto t = parse_time(text);
    if (!t || *t == 0) {
        std::fprintf(stderr,
                     "%s: %s: bad time '%s' (examples: 10, 2.5s, 250ms, 1500us; above 0 and at "
                     "most a day)\n",
                     cmd, option, shown(text).c_str());
        return false;
    }
    out = *t;
    return true;
}

std::optional<uint16_t> parse_port(const std::string &text) {
    // With at most five digits std::stoul can neither throw nor overflow. 65536 gets past this
    // test and is stopped by the next one; signs and spaces are refused here.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(v);
}

// `sim` and `a` are bound by reference and must live until parsing is done. a.seconds_opt is not
// set here: a subcommand that offers --seconds adds that option itself.
void add_ring_options(CLI::App *s, SimOptions &sim, RingArgs &a) {
    a.nodes_opt = s->add_option("--nodes", a.nodes,
                                "Node addresses in ring order, 1 to 15, no repeats "
                                "(default 1,2,3,4): node 1 sends to node 2, ...")
                      ->type_name("LIST");
    a.gdb_opt = s->add_option("--gdb", a.gdb,
                              "Serve a debugger (gdb remote protocol) for chip node NODE on "
                              "127.0.0.1:PORT; the ring waits halted for it")
                    ->type_name("NODE:PORT");
    // One value for each --chip, so it does not swallow the words after it, and TakeAll gathers
    // repeats: --chip 1 --chip 3=x.bin gives two entries.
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
    // The empty group hides the option from the help; it is still accepted.
    a.quantum_opt =
        s->add_option("--quantum", a.quantum, "Lock-step round of the boards (default 500us)")
            ->group("");
}

bool take_ring_options(const char *cmd, RingArgs &a, SimOptions &sim) {
    if (a.nodes_opt->count())
        sim.nodes = a.nodes;
    if (a.gdb_opt->count() && !take_gdb(cmd, a.gdb, sim.gdb))
        return false;
    // `ring web` has no --seconds and leaves the handle null, hence the test before count().
    if (!take_time(cmd, a.seconds, a.seconds_opt && a.seconds_opt->count() > 0, "--seconds",
                   sim.seconds))
        return false;
    // A local, so that sim.quantum keeps its default of 500us when nothing was given.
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
        // Kept as text until here so that a bad seed gets the same kind of message as the other
        // options.
        sim.seed = parse_seed(a.seed);
        if (!sim.seed) {
            std::fprintf(stderr, "%s: --seed: bad seed '%s' (%s)\n", cmd, shown(a.seed).c_str(),
                         kSeedRange);
            return false;
        }
    }
    if (a.threads_opt->count())
        sim.threads = a.threads;
    return true;
}

} // namespace ringtool::cli
