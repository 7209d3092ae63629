/*
 * Declares the `check` subcommand and turns its parsed arguments into the options run_check takes.
 * The constructor ties each option to a member, the parser fills those members, and run() then
 * splits the id lists and starts the suite, so it must come after parsing.
 */
#include "cli.h"

#include <string>
#include <vector>

#include <cstdio>

namespace ringtool::cli {

namespace {

class CheckCommand final : public Subcommand {
  public:
    // The parser keeps references to the members named here, so the object must stay at one
    // address until parsing is over; add_check creates it on the heap for its whole life.
    explicit CheckCommand(CLI::App &ring) {
        auto *ck =
            ring.add_subcommand("check", "Run the conformance suite on a node image: the image "
                                         "as one node among reference nodes");
        ck->add_option("image", check.image,
                       "The image: ELF, Intel HEX (.hex) or raw binary (.bin)")
            ->required()
            ->type_name("FILE");
        // A value outside 1 to 15 is refused while parsing. The empty description keeps the range
        // out of the help's type text, as the option's own text already gives it.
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
        ck_threads =
            ck->add_option("--threads", check_threads,
                           "Behaviours run side by side (default: the CPUs the program may run on)")
                ->check(CLI::Range(1u, 1024u).description(""))
                ->type_name("N");
        ck->footer(
            "One line per behaviour: pass, or FAIL with what was expected and found. Exit 0\n"
            "when every behaviour passed, 1 when one failed.\n"
            "Example: ring check build/stm32/nodes/node3.elf --addr 3 --junit report.xml");
        app = ck;
    }

    int run() override {
        // Splits at commas and drops empty pieces: "a,,b," gives a and b. Spaces stay part of an
        // id. An empty string gives no ids, which for --only means the whole suite.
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
        // The thread count is passed on only when the option was given; otherwise check.threads
        // stays unset and CheckRun uses the number of usable CPUs.
        if (ck_threads->count())
            check.threads = check_threads;
        return run_check(check);
    }

  private:
    CheckOptions check;
    std::string check_only, check_skip;
    unsigned check_threads = 0;
    CLI::Option *ck_threads = nullptr;
};

} // namespace

std::unique_ptr<Subcommand> add_check(CLI::App &ring) {
    return std::make_unique<CheckCommand>(ring);
}

} // namespace ringtool::cli
