// The subcommands of the `ring` program. Each returns the process exit code:
//   0  done (all checks passed)
//   1  a scenario check failed, a behaviour of `ring check` failed, or `ring send --wait-ack`
//      saw no acknowledge
//   2  bad input: arguments, a malformed scenario
//   3  the environment failed: a device missing or busy, a node image that does not load, an
//      output (trace, VCD, standard output) that cannot be written
#pragma once
#include "vboard/time.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ringtool {

constexpr int kExitOk = 0;
constexpr int kExitCheckFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitEnvironment = 3;

// A subcommand's run in named steps: each gives nullopt to go on, or the exit code that ends the
// run there.
using Step = std::optional<int>;
inline constexpr Step kGoOn = std::nullopt;
// Says "CMD: MESSAGE" on standard error; the step's end with `rc`.
inline Step fail_step(const char *cmd, int rc, const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", cmd, message.c_str());
    return rc;
}

struct SimOptions {
    std::optional<std::string> nodes; // "3,1,4"
    std::optional<vb::Tick> seconds;  // run this long without the terminal view
    bool json = false;
    double speed = 1.0;
    bool fast = false;
    bool view = false; // a scenario plays in the terminal view
    std::string scenario;
    std::string trace;
    std::string vcd;
    std::optional<uint64_t> seed;
    vb::Tick quantum = vb::from_us(500);
    std::optional<unsigned> threads; // worker threads; default: vb::usable_cpus()
    // Chip nodes, one entry per --chip: "all", "3", "1,3" (the build's images), "3=FILE" (node
    // 3 runs the image in FILE).
    std::vector<std::string> chip;
    struct Gdb {
        unsigned node = 0;
        uint16_t port = 0; // 0: any free port (printed)
    };
    std::optional<Gdb> gdb; // a debugger on this chip node
    // A headless run shows its progress on standard error, when that is a terminal, once it
    // has taken this many seconds of wall time.
    double progress_after = 2.0;
    // `ring web`: the ring served to browsers instead of shown in the terminal.
    struct Web {
        std::string listen = "127.0.0.1:8080"; // [ADDR:]PORT; port 0 takes a free one
        bool exit_at_end = false;              // stop when the scenario ends
    };
    std::optional<Web> web;
    // The command that was run, for its messages: `ring web` shares `ring sim`'s run.
    const char *command() const { return web ? "ring web" : "ring sim"; }
};
int run_sim(const SimOptions &opt);
// `ring web`: run_sim with the ring on a web page; the trace and VCD to download are kept in a
// private directory when no file is given for them.
int run_web_command(SimOptions opt);

struct NodeOptions {
    unsigned address = 3;
    std::string serial; // empty: a new pseudo-terminal
    std::optional<vb::Tick> seconds;
    double speed = 1.0;
    bool crystal = true;
    bool display = true;
    bool chip = false;           // the chip image instead of the host build
    std::string image;           // with chip: this image file instead of the build's
    std::optional<uint16_t> gdb; // a debugger on this port (chip node only)
};
int run_node(const NodeOptions &opt);

struct SendOptions {
    std::string device;
    unsigned from = 0, to = 0;
    std::string text;
    std::string hex;
    std::optional<double> wait_ack; // seconds
};
int run_send(const SendOptions &opt);

struct SniffOptions {
    std::string device;
    bool json = false;
    bool bytes = false;
    std::optional<double> seconds;
    std::optional<uint64_t> count;
};
int run_sniff(const SniffOptions &opt);

struct CheckOptions {
    std::string image;               // the image under test (ELF, Intel HEX, raw binary)
    unsigned address = 0;            // the node it runs as
    std::string junit;               // write a JUnit XML report here
    bool json = false;               // the report as JSON on standard output
    std::vector<std::string> only;   // these behaviours only (their ids)
    std::vector<std::string> skip;   // ... but not these
    std::optional<unsigned> threads; // behaviours run side by side; default: vb::usable_cpus()
};
int run_check(const CheckOptions &opt);

} // namespace ringtool
