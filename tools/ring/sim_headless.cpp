/*
 * Plays a scenario on a ring and turns its check results into a report and an exit code. Failures
 * go to stderr as they are decided and are also kept for the closing result on stdout.
 */
#include "sim_headless.h"

#include "output.h"
#include "sim_state.h"
#include "trace.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace ringtool {

int run_scenario(vb::Ring &ring, const Scenario &sc, const SimOptions &opt, RunTo &run,
                 vb::Tick end, const std::function<void(const CheckResult &)> &on_check) {
    // Must precede run_checks, which advances the ring through the callback below.
    schedule_inputs(ring, sc);
    struct Failure {
        int line;
        std::string message;
        vb::Tick at; // when it was decided
    };
    std::vector<Failure> failures;
    size_t checks = 0;
    const bool finished = run_checks(
        ring, sc, end, opt.quantum, [&](vb::Tick t) { return run.run_until(t); },
        [&](const CheckResult &r) {
            ++checks;
            if (on_check)
                on_check(r);
            if (r.passed)
                return;
            run.clear_progress();
            std::fprintf(stderr, "%s: %s:%d: %s\n", opt.command(), sc.name.c_str(), r.check->line,
                         r.message.c_str());
            failures.push_back({r.check->line, r.message, r.time});
        });
    // Not a verdict: after a signal or a debugger's kill, SimCommandRun::end picks the exit code
    // from run_->stop(), even if failures were already printed.
    if (!finished)
        return kExitOk;

    run.clear_progress();
    if (opt.json) {
        auto doc = final_json(ring);
        auto failed = nlohmann::ordered_json::array();
        for (const Failure &f : failures)
            failed.push_back({{"line", f.line}, {"t", json_time(f.at)}, {"message", f.message}});
        // Every failure was counted in checks first, so the difference can't wrap: 5 checks with 2
        // failures give passed 3 and two failed entries.
        doc["checks"] = {{"passed", checks - failures.size()}, {"failed", failed}};
        write_stdout(doc.dump(2) + "\n");
    } else {
        write_stdout(final_text(ring) + "scenario " + sc.name + ": " +
                     std::to_string(checks - failures.size()) + " of " + std::to_string(checks) +
                     " checks passed\n");
    }
    return failures.empty() ? kExitOk : kExitCheckFailed;
}

} // namespace ringtool
