/*
 * Plays a scenario on a ring and decides its checks. The work of each command lies in the
 * functions its `def` points to: schedule_inputs calls `apply` once before the run, and evaluate
 * calls `check` on the ring as it stands at that moment. run_checks alternates between looking at
 * the checks that are due and advancing the ring to the next time one needs a look, so the
 * caller's `advance` is what moves time. Results leave through a callback as they are decided.
 */
#include "checks.h"

#include "scenario_commands.h"

#include <algorithm>

namespace ringtool {

// The command's node must be part of the ring, as index_of is dereferenced untested. An empty
// result means the check holds and is passed on as it is.
std::optional<std::string> evaluate(vb::Ring &ring, const Command &c) {
    auto found = c.def->check(ring, *ring.index_of(c.node), c);
    if (found)
        return "node " + std::to_string(c.node) + " " + *found;
    return found;
}

std::string stuck_text(const vb::Chip &c) {
    return "stuck since " + seconds_text(c.stuck_time()) + ": " + c.stuck_reason();
}

vb::Ring::NodeSpec node_spec(const Scenario &sc, unsigned address) {
    // Settings are applied in the scenario's order, so where two change the same thing the later
    // one has the last word.
    vb::Ring::NodeSpec cfg{address};
    for (const Scenario::Setting &s : sc.settings)
        if (s.node == address && s.def->configure)
            s.def->configure(cfg, s);
    return cfg;
}

void schedule_inputs(vb::Ring &ring, const Scenario &sc) {
    for (const Command &c : sc.commands)
        if (c.def->apply)
            c.def->apply(ring, *ring.index_of(c.node), c);
}

bool run_checks(vb::Ring &ring, const Scenario &sc, vb::Tick end, vb::Tick step,
                const std::function<bool(vb::Tick)> &advance,
                const std::function<void(const CheckResult &)> &on_result) {
    using When = Command::When;
    // The checks with a time, by the time they are decided (a window by its end), file order
    // for ties; the rest at the end.
    struct Open {
        const Command *c;
        bool done = false;
    };
    std::vector<Open> timed;
    std::vector<const Command *> at_end;
    for (const Command &c : sc.commands)
        if (c.is_check()) {
            if (c.at)
                timed.push_back({&c});
            else
                at_end.push_back(&c);
        }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Open &a, const Open &b) { return *a.c->at < *b.c->at; });
    auto report = [&](const Command &c, bool passed, std::string message) {
        on_result(CheckResult{&c, passed, ring.now(), std::move(message)});
    };
    auto window_text = [](const Command &c) {
        return c.when == When::By ? "by " + seconds_text(*c.at)
                                  : "from " + seconds_text(c.from) + " to " + seconds_text(*c.at);
    };

    size_t next = 0; // timed[next] is the first not yet decided
    while (next < timed.size()) {
        // Look at what is open now: each window every `step`, and every check at its time.
        const vb::Tick now = ring.now();
        // Becomes the nearest time at which an undecided check needs a look. `advance` has to stop
        // exactly there, since the code below decides a check at its time by `now == t`.
        vb::Tick stop = vb::kNever;
        for (size_t k = next; k < timed.size(); ++k) {
            Open &o = timed[k];
            if (o.done)
                continue;
            const Command &c = *o.c;
            const vb::Tick t = *c.at;
            // A `by` window is open from the start of the run, a `from` window only once its start
            // is reached.
            const bool open = c.when == When::By || (c.when == When::Throughout && c.from <= now);
            if (open && now <= t) {
                auto found = evaluate(ring, c);
                // The check is evaluated before the end of the window is considered, so a `by`
                // that first holds exactly at its end still passes. A `by` is settled by the first
                // look that holds and a `from` window by the first that does not; otherwise the
                // look at the end decides.
                if (c.when == When::By && !found) {
                    o.done = true;
                    report(c, true, {});
                } else if (c.when == When::Throughout && found) {
                    o.done = true;
                    report(c, false, window_text(c) + ": at " + seconds_text(now) + " " + *found);
                } else if (now == t) {
                    o.done = true;
                    if (c.when == When::By)
                        report(c, false,
                               window_text(c) + ": never held; at " + seconds_text(now) + " " +
                                   *found);
                    else
                        report(c, true, {});
                } else {
                    // Never steps over the window's end: at 4.0 s with a step of 0.1 s and an end
                    // at 4.05 s, the next stop is 4.05 s.
                    stop = std::min(stop, std::min(t, now + step));
                }
            } else if (c.when == When::At && now == t) {
                o.done = true;
                auto found = evaluate(ring, c);
                report(c, !found, found ? "at " + seconds_text(now) + ": " + *found : "");
            } else {
                // A window that has not opened needs no looks before its start: for 2 s to 5 s,
                // the stop at time 0 is 2 s.
                stop = std::min(stop, c.when == When::Throughout && now < c.from ? c.from : t);
            }
        }
        // Windows can be decided out of order. If the second of three is done first, `next` stays
        // at 0, then moves to 2 once the first is done.
        while (next < timed.size() && timed[next].done)
            ++next;
        if (next == timed.size())
            break;
        if (!advance(stop))
            return false;
    }
    // Runs on to the end even when the timed checks are settled, as the untimed ones judge the
    // final state.
    if (!advance(end))
        return false;
    for (const Command *c : at_end) {
        auto found = evaluate(ring, *c);
        report(*c, !found, found ? "at " + seconds_text(ring.now()) + ": " + *found : "");
    }
    return true;
}

} // namespace ringtool
