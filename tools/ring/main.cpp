// The `ring` program: a ring of virtual nodes, and the PC-side tools of a ring of real boards.
#include "commands.h"
#include "scenario.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

// Virtual or wall time given as "10", "2.5s", "250ms" or "1500us".
bool take_time(const std::string &text, const char *option, std::optional<vb::Tick> &out) {
    if (text.empty())
        return true;
    auto t = ringtool::parse_time(text);
    if (!t || *t == 0) {
        std::fprintf(stderr, "ring: %s: bad time '%s' (examples: 10, 2.5s, 250ms)\n", option,
                     text.c_str());
        return false;
    }
    out = *t;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    using namespace ringtool;
    CLI::App app{"Ring network of virtual nodes, and tools for a ring of real boards.\n"
                 "Start with: ring sim"};
    app.require_subcommand(1);
    app.failure_message(CLI::FailureMessage::help);

    // --- sim ---
    SimOptions sim;
    std::string sim_nodes, sim_seconds, sim_quantum;
    uint64_t sim_seed = 0;
    auto *s = app.add_subcommand("sim", "Run a ring of virtual nodes: in the terminal, for a "
                                        "number of virtual seconds, or from a scenario");
    s->add_option("--nodes", sim_nodes, "Node addresses in ring order, 1 to 15 (default 1,2,3,4)");
    s->add_option("--seconds", sim_seconds,
                  "Run this many virtual seconds as fast as possible and print the final screens");
    s->add_flag("--json", sim.json, "Print the final state as one JSON document");
    s->add_option("--speed", sim.speed, "Virtual time per wall time in the terminal view")
        ->check(CLI::PositiveNumber);
    s->add_flag("--fast", sim.fast, "Terminal view: run as fast as possible");
    s->add_option("--scenario", sim.scenario, "Run a scenario script")->check(CLI::ExistingFile);
    s->add_option("--trace", sim.trace, "Write bytes and frames as JSON lines to this file");
    s->add_option("--vcd", sim.vcd, "Write the nodes' serial lines, display bus and LEDs as VCD");
    auto *seed_opt = s->add_option("--seed", sim_seed, "Seed of the line noise");
    s->add_option("--quantum", sim_quantum, "Lock-step round of the boards (default 500us)")
        ->group("");

    // --- node ---
    NodeOptions node;
    std::string node_seconds;
    bool no_crystal = false, no_display = false;
    auto *n = app.add_subcommand("node", "Run one virtual node in real time on a pseudo-terminal "
                                         "or a serial device");
    n->add_option("--addr", node.address, "Node address, 1 to 15")
        ->required()
        ->check(CLI::Range(1u, 15u));
    n->add_option("--serial", node.serial,
                  "Serial device to use (default: a new pseudo-terminal, its path printed)");
    n->add_option("--seconds", node_seconds, "Stop after this many virtual seconds");
    n->add_option("--speed", node.speed, "Virtual time per wall time (default 1)")
        ->check(CLI::PositiveNumber);
    n->add_flag("--nocrystal", no_crystal, "The node has no 8 MHz crystal");
    n->add_flag("--unplug-display", no_display, "The node's display is unplugged");

    // --- send ---
    SendOptions send;
    double wait_ack = 0;
    auto *sd = app.add_subcommand("send", "Send one frame on a serial device or pseudo-terminal");
    sd->add_option("-d,--device", send.device, "Serial device or pseudo-terminal")->required();
    sd->add_option("--from", send.from, "Source address, 0 to 15")
        ->required()
        ->check(CLI::Range(0u, 15u));
    sd->add_option("--to", send.to, "Destination address, 0 to 15")
        ->required()
        ->check(CLI::Range(0u, 15u));
    auto *text_opt = sd->add_option("text", send.text, "Text of the frame, 1 to 14 characters");
    auto *hex_opt = sd->add_option("--hex", send.hex, "Data bytes in hex, e.g. \"41 42 0A\"");
    text_opt->excludes(hex_opt);
    auto *ack_opt = sd->add_option("--wait-ack", wait_ack,
                                   "Wait this many seconds for the acknowledge (exit 1 without)")
                        ->check(CLI::PositiveNumber);

    // --- sniff ---
    SniffOptions sniff;
    double sniff_seconds = 0;
    uint64_t sniff_count = 0;
    auto *sn =
        app.add_subcommand("sniff", "Decode the frames on a serial device or pseudo-terminal");
    sn->add_option("-d,--device", sniff.device, "Serial device or pseudo-terminal")->required();
    sn->add_flag("--json", sniff.json, "JSON lines, as in the trace of ring sim");
    sn->add_flag("--bytes", sniff.bytes, "Show every byte too");
    auto *sn_secs = sn->add_option("--seconds", sniff_seconds, "Stop after this many seconds")
                        ->check(CLI::PositiveNumber);
    auto *sn_count = sn->add_option("--count", sniff_count, "Stop after this many frames")
                         ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitBadInput;
    }

    if (s->parsed()) {
        if (!sim_nodes.empty())
            sim.nodes = sim_nodes;
        if (!take_time(sim_seconds, "--seconds", sim.seconds))
            return kExitBadInput;
        std::optional<vb::Tick> q;
        if (!take_time(sim_quantum, "--quantum", q))
            return kExitBadInput;
        if (q) {
            if (*q > vb::from_us(900)) {
                std::fprintf(stderr, "ring: --quantum: at most 900us keeps byte timing exact\n");
                return kExitBadInput;
            }
            sim.quantum = *q;
        }
        if (seed_opt->count())
            sim.seed = sim_seed;
        return run_sim(sim);
    }
    if (n->parsed()) {
        if (!take_time(node_seconds, "--seconds", node.seconds))
            return kExitBadInput;
        node.crystal = !no_crystal;
        node.display = !no_display;
        return run_node(node);
    }
    if (sd->parsed()) {
        if (send.text.empty() && send.hex.empty()) {
            std::fprintf(stderr, "ring send: give the frame's text or --hex bytes\n");
            return kExitBadInput;
        }
        if (ack_opt->count())
            send.wait_ack = wait_ack;
        return run_send(send);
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
