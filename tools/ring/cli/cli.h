// The command line of the `ring` program: each subcommand adds its options to the program's
// parser and, once they are parsed, checks what it took and runs. main.cpp only picks the one
// that was given.
#pragma once
#include "commands.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ringtool::cli {

class Subcommand {
  public:
    virtual ~Subcommand() = default;
    // Checks what the parser took (saying what is wrong, exit 2) and runs: the exit code.
    virtual int run() = 0;
    CLI::App *app = nullptr; // its part of the program's parser
};

std::unique_ptr<Subcommand> add_sim(CLI::App &ring);
std::unique_ptr<Subcommand> add_web(CLI::App &ring);
std::unique_ptr<Subcommand> add_node(CLI::App &ring);
std::unique_ptr<Subcommand> add_send(CLI::App &ring);
std::unique_ptr<Subcommand> add_sniff(CLI::App &ring);
std::unique_ptr<Subcommand> add_explore(CLI::App &ring);
std::unique_ptr<Subcommand> add_check(CLI::App &ring);

// --- what several subcommands take ---

// A number above 0 ("2", "0.5"), with a message that says so rather than a range to 1e308.
extern const CLI::Validator kPositive;

// Virtual or wall time given as "10", "2.5s", "250ms" or "1500us"; `given` says whether the
// option was on the command line at all (an empty text given is an error, not the default).
bool take_time(const char *cmd, const std::string &text, bool given, const char *option,
               std::optional<vb::Tick> &out);

// A TCP port in decimal, 0 to 65535 (0: any free port).
std::optional<uint16_t> parse_port(const std::string &text);

// The strings of the options of a running ring (`ring sim`, `ring web`), checked after parsing.
struct RingArgs {
    std::string nodes, seconds, quantum, seed;
    std::vector<std::string> gdb;
    unsigned threads = 0;
    CLI::Option *nodes_opt = nullptr, *gdb_opt = nullptr, *seed_opt = nullptr,
                *threads_opt = nullptr, *seconds_opt = nullptr, *quantum_opt = nullptr;
};
// The options of a running ring, shared by `ring sim` and `ring web`.
void add_ring_options(CLI::App *s, SimOptions &sim, RingArgs &a);
// Checks what add_ring_options took and puts it into `sim`; false after saying what is wrong.
bool take_ring_options(const char *cmd, RingArgs &a, SimOptions &sim);

} // namespace ringtool::cli
