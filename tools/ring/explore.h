// `ring explore`: scenarios generated at random from a seed, each run on the ring more than once
// and checked, and every failure shrunk to a small scenario.
//
// For each seed the generator writes an ordinary scenario file (presses and clicks, injected
// frames good and bad, noise, cuts, unplugged displays, crystal start-up times, oscillator
// errors). The seed's runs go side by side: with one thread, with several (the same trace, VCD
// and counts), and with chip nodes when they are asked for (the same screens, LEDs, frames and
// fates). Every run is held against the ring's invariants (see check_invariants). A failing seed
// is shrunk: lines removed, times moved earlier and the run shortened while it still fails the
// same way.
#pragma once
#include "scenario.h"

#include "vboard/ring.h"
#include "vboard/time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ringtool::explore {

// --- the generator ------------------------------------------------------------------------------

struct GenOptions {
    std::vector<unsigned> nodes{1, 2, 3, 4}; // ring order
    std::vector<unsigned> chip_may;          // nodes that may be chip nodes (none: host only)
    double max_seconds = 60;                 // longest run a scenario asks for
    // Baud offsets and oscillator errors beyond the receiver's tolerance (outcomes then depend
    // on the phase of the bits, and the checks of those lines are relaxed).
    bool beyond_tolerance = false;
};

// A scenario and the chip nodes its seed chose (empty when chip_may is empty).
struct Generated {
    std::string text;
    std::vector<unsigned> chips;
};
// The same seed and options always give the same scenario, on every machine.
Generated generate(uint64_t seed, const GenOptions &opt);

// --- one run and its checks ---------------------------------------------------------------------

// What went wrong. `kind` names the check ("no-fate", "threads-trace", ...) and with `node` says
// whether a smaller scenario fails "the same way"; `detail` is the one-line reason.
struct Finding {
    std::string kind;
    unsigned node = 0; // the node it concerns, 0 for the ring as a whole
    std::string detail;
    bool same_way(const Finding &o) const { return kind == o.kind && node == o.node; }
    std::string line() const; // "no-fate, node 3: ..."
};

// What a run of a scenario gave.
struct RunRecord {
    std::vector<std::string> trace; // the lines of `ring sim --trace`
    uint64_t vcd_digest = 0;        // of the file `ring sim --vcd` writes
    std::string counts;             // screens, LEDs, frame counts, cycles, exceptions, log
    // For the faces' comparison: per node (ring order), its frames with their fates and answers,
    // and its final screen and LEDs.
    std::vector<std::vector<std::string>> frames;
    std::vector<std::string> screens;
    std::vector<Finding> findings; // broken invariants, in the order found
    vb::Tick end = 0;
};

struct RunSpec {
    unsigned threads = 1;
    std::map<unsigned, std::string> chips; // as vb::Ring::Options::chips
    std::string scratch;                   // directory for the VCD while it is digested
    bool beyond_tolerance = false;         // relax the line checks where the offsets are wild
};

// Runs a parsed scenario (without its checks) and holds it against the invariants. Throws
// std::runtime_error when the ring cannot be built (a missing image, say).
RunRecord run_scenario(const Scenario &sc, const RunSpec &spec);

// The ring's invariants over what one run saw (exposed for the tests):
// - every frame a receiver took off its line gets exactly one fate, and a frame the firmware
//   took is the one on the line, byte for byte;
// - on a line nobody disturbed, every byte sent arrives as it was sent, without error flags,
//   and no frame there ends bad-length or abandoned; no fate is `other`;
// - the counts are those of the fates; the last frame delivered is on the destination's
//   display with the delivered count;
// - a node's live LED keeps its period; no model logs misuse; no chip node faults.
struct NodeFinal {
    unsigned address = 0;
    bool display = true;
    bool slow_clock = false; // no crystal, or one too slow to start: the node's ticks are slow
    int32_t osc_ppm = 0;
    std::string line0, line1;
    std::vector<vb::LedProbe::Change> live; // the live LED's history
    vb::RingCounts counts;
    size_t log_count = 0;
    std::string first_log;
    std::string chip_fault; // empty unless a chip node faulted
};
struct Observed {
    std::vector<vb::Ring::ByteEvent> bytes;
    std::vector<vb::Ring::FrameEvent> frames;
    std::vector<NodeFinal> nodes; // ring order
    vb::Tick end = 0;
};
std::vector<Finding> check_invariants(const Scenario &sc, const Observed &o, bool beyond_tolerance);

// The same scenario with 1 thread (a) and with several (b): identical traces, VCD and counts.
std::optional<Finding> compare_threads(const RunRecord &a, const RunRecord &b);
// The host face (a) and a run with chip nodes (b): the same frames, fates, screens and LEDs.
std::optional<Finding> compare_faces(const RunRecord &a, const RunRecord &b,
                                     const std::vector<unsigned> &addresses);

// --- shrinking ----------------------------------------------------------------------------------

// Returns the smallest scenario text it finds that still fails the way `failure` does, as told by
// `fails` (the first failure of a text, or nullopt when it passes). Removes lines, moves times
// earlier and shortens the run. At most `budget` calls of `fails`.
std::string shrink(const std::string &text, const Finding &failure,
                   const std::function<std::optional<Finding>(const std::string &)> &fails,
                   unsigned budget = 400);

// --- the command --------------------------------------------------------------------------------

struct Options {
    std::optional<uint64_t> seeds;  // how many seeds
    std::optional<double> minutes;  // ... or for how long
    uint64_t seed_from = 1;         // the first seed
    unsigned shard = 0, shards = 1; // this process takes the seeds k with k % shards == shard
    unsigned threads = 0;           // seeds at once (0: the machine's cores / 2, at least 1)
    std::string out;                // where failures and the report go
    GenOptions gen;
    std::optional<uint64_t> emit;   // print this seed's scenario and stop
    std::vector<std::string> merge; // report files (or --out directories) to merge
    unsigned shrink_budget = 400;
};
int run_explore(const Options &opt);

} // namespace ringtool::explore
