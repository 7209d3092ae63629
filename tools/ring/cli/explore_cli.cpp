/*
 * Adds `explore` to the program's parser and turns what was typed into the options of run_explore.
 * The constructor binds the options to members, so parsing writes straight into the object and
 * run() has to come after it. run() then checks what a validator on one option cannot see, such as
 * options that exclude each other or a chip node outside the ring. A refusal prints its reason on
 * standard error and returns kExitBadInput before run_explore is called.
 */
#include "cli.h"

#include "explore.h"
#include "scenario.h"

#include <algorithm>

#include <cstdio>

namespace ringtool::cli {

namespace {

class ExploreCommand final : public Subcommand {
  public:
    explicit ExploreCommand(CLI::App &ring) {
        auto *ex_cmd =
            ring.add_subcommand("explore", "Run scenarios generated at random from seeds, check "
                                           "and compare every run, shrink each failure");
        // The range starts at 1, so a run over no seeds is refused while parsing. The empty
        // description keeps the bounds out of the help.
        ex_seeds_opt = ex_cmd->add_option("--seeds", ex_seeds, "How many seeds (default 20)")
                           ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40).description(""))
                           ->type_name("N");
        ex_minutes_opt = ex_cmd
                             ->add_option("--minutes", ex_minutes,
                                          "... or seeds for this many minutes of wall time")
                             ->check(kPositive)
                             ->type_name("M");
        ex_cmd->add_option("--seed-from", ex.seed_from, "The first seed (default 1)")
            ->type_name("K");
        ex_cmd->add_option("--nodes", ex_nodes, "Node addresses in ring order (default 1,2,3,4)")
            ->type_name("LIST");
        ex_cmd
            ->add_option(
                "--chip", ex_chip,
                "Nodes that may be chip nodes (all, or 3 or 1,3): each seed's run is compared "
                "with one where some of them run the chip image")
            ->type_name("LIST");
        ex_cmd
            ->add_option(
                "--threads", ex.threads,
                "Seeds run at once, each with its runs side by side (default: half the cores)")
            ->check(CLI::Range(1u, 1024u).description(""))
            ->type_name("N");
        ex_cmd
            ->add_option("--out", ex.out,
                         "Directory for the failures and report.json (default "
                         "explore-out)")
            ->type_name("DIR");
        ex_cmd
            ->add_option("--shard", ex_shard, "Take the I-th of N shares of the seeds (1/4 to 4/4)")
            ->type_name("I/N");
        ex_cmd
            ->add_option("--merge", ex.merge,
                         "Merge these reports (report.json or --out directories) "
                         "into one")
            ->type_name("REPORT...");
        ex_emit_opt = ex_cmd->add_option("--emit", ex_emit, "Print the scenario of this seed")
                          ->type_name("SEED");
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
        app = ex_cmd;
    }

    int run() override {
        // count() tells whether an option was typed, which the values cannot, as both members
        // start at 0. The two are alternative limits, so giving both is refused rather than
        // letting one win.
        if (ex_seeds_opt->count() && ex_minutes_opt->count()) {
            std::fprintf(stderr, "ring explore: give --seeds or --minutes, not both\n");
            return kExitBadInput;
        }
        if (ex_seeds_opt->count())
            ex.seeds = ex_seeds;
        if (ex_minutes_opt->count())
            ex.minutes = ex_minutes;
        // Seed 0 can be typed here, as no validator forbids it, so count() has to decide and not
        // the value.
        if (ex_emit_opt->count())
            ex.emit = ex_emit;
        std::string err;
        // Parsed before --chip, which is measured against this list.
        auto nodes = parse_node_list(ex_nodes, err);
        if (!nodes) {
            std::fprintf(stderr, "ring explore: --nodes: %s\n", err.c_str());
            return kExitBadInput;
        }
        ex.gen.nodes = *nodes;
        // `all` is caught before the list parser sees it. Without --chip, chip_may stays as
        // Options has it.
        if (ex_chip == "all") {
            ex.gen.chip_may = *nodes;
        } else if (!ex_chip.empty()) {
            auto chips = parse_node_list(ex_chip, err);
            if (!chips) {
                std::fprintf(stderr, "ring explore: --chip: %s\n", err.c_str());
                return kExitBadInput;
            }
            // With --nodes 1,2,3 a --chip 3,4 is refused, naming node 4.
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
            // The %c catches text after the second number: 1/4 converts two fields and passes,
            // 1/4x converts three and a lone 1 converts one, so both are refused. The comparisons
            // then turn down 0/4, 5/4 and 1/0.
            if (std::sscanf(ex_shard.c_str(), "%u/%u%c", &i, &of, &extra) != 2 || of == 0 ||
                i == 0 || i > of) {
                std::fprintf(stderr,
                             "ring explore: --shard: expected I/N with 1 <= I <= N (1/4), not "
                             "'%s'\n",
                             ex_shard.c_str());
                return kExitBadInput;
            }
            // Shares are typed from 1 but stored from 0: 1/4 becomes shard 0 of 4 and 4/4 becomes
            // shard 3.
            ex.shard = i - 1;
            ex.shards = of;
        }
        return ringtool::explore::run_explore(ex);
    }

  private:
    // The parser's options refer to this and the value members below, so the object must stay at
    // its address until parsing is over.
    ringtool::explore::Options ex;
    std::string ex_nodes = "1,2,3,4", ex_chip, ex_shard;
    uint64_t ex_seeds = 0, ex_emit = 0;
    double ex_minutes = 0;
    // Owned by the parser, as are the two below; run() reads them, so the parser must still exist
    // then.
    CLI::Option *ex_seeds_opt = nullptr;
    CLI::Option *ex_minutes_opt = nullptr;
    CLI::Option *ex_emit_opt = nullptr;
};

} // namespace

// On the heap the object keeps its address while its ownership moves to the caller. The caller
// must hold it through parsing, or the parser would write into freed memory.
std::unique_ptr<Subcommand> add_explore(CLI::App &ring) {
    return std::make_unique<ExploreCommand>(ring);
}

} // namespace ringtool::cli
