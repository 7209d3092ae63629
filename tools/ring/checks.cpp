#include "checks.h"

#include <algorithm>

namespace ringtool {

namespace {

std::string quote(const std::string &display_line) {
    return "\"" +
           ringframe::printable(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t *>(display_line.data()), display_line.size())) +
           "\"";
}

} // namespace

std::optional<std::string> evaluate(vb::Ring &ring, const Command &c) {
    const size_t i = *ring.index_of(c.node);
    vb::Node &n = ring.node(i);
    const std::string where = "node " + std::to_string(c.node) + " ";
    switch (c.kind) {
    case Command::Kind::ExpectLine: {
        const std::string found = n.line(c.row);
        if (found == c.text)
            return std::nullopt;
        return where + "line " + std::to_string(c.row) + ": expected " + quote(c.text) +
               ", found " + quote(found);
    }
    case Command::Kind::ExpectLed: {
        const bool on = n.led(c.led);
        if (on == c.on)
            return std::nullopt;
        return where + "LED " + vb::Node::name(c.led) + ": expected " + (c.on ? "on" : "off") +
               ", found " + (on ? "on" : "off");
    }
    case Command::Kind::ExpectSent: {
        const ringframe::Bytes &sent = ring.last_sent(i);
        if (sent == c.bytes)
            return std::nullopt;
        return where + "sent: expected " + ringframe::to_hex(c.bytes) + ", found " +
               (sent.empty() ? "no frame yet" : ringframe::to_hex(sent));
    }
    case Command::Kind::ExpectCount: {
        const uint64_t found = ring.counts(i).of(c.fate);
        if (found == c.count)
            return std::nullopt;
        return where + vb::fate_name(c.fate) + ": expected " + std::to_string(c.count) +
               ", found " + std::to_string(found);
    }
    case Command::Kind::ExpectStuck: {
        const vb::Chip *chip = n.chip();
        const bool stuck = chip && chip->stuck_exception() != 0;
        if (stuck == c.on)
            return std::nullopt;
        if (!chip)
            return where + "stuck: expected stuck, but it is no chip node (only a chip node gets "
                           "stuck)";
        return where + (c.on ? "stuck: expected stuck, found running"
                             : "running: expected running, found " + stuck_text(*chip));
    }
    default:
        return std::nullopt;
    }
}

std::string stuck_text(const vb::Chip &c) {
    return "stuck since " + seconds_text(c.stuck_time()) + ": " + c.stuck_reason();
}

vb::Ring::NodeSpec node_spec(const Scenario &sc, unsigned address) {
    vb::Ring::NodeSpec cfg{address};
    for (const auto &s : sc.unplugged)
        if (s.node == address)
            cfg.display = false;
    for (const auto &s : sc.no_crystal)
        if (s.node == address)
            cfg.crystal = false;
    for (const auto &s : sc.crystal_start)
        if (s.node == address)
            cfg.crystal_start = static_cast<vb::Tick>(s.value);
    for (const auto &s : sc.clock_error)
        if (s.node == address)
            cfg.osc_ppm = static_cast<int32_t>(s.value);
    for (const auto &s : sc.display_osc)
        if (s.node == address)
            cfg.display_osc_hz = static_cast<uint32_t>(s.value);
    return cfg;
}

void schedule_inputs(vb::Ring &ring, const Scenario &sc) {
    for (const Command &c : sc.commands) {
        if (c.is_check() || c.kind == Command::Kind::Run)
            continue;
        const size_t i = *ring.index_of(c.node);
        const vb::Tick at = *c.at;
        switch (c.kind) {
        case Command::Kind::Press:
            ring.press(i, c.button, at);
            break;
        case Command::Kind::Release:
            ring.release(i, c.button, at);
            break;
        case Command::Kind::Click:
            ring.press(i, c.button, at);
            ring.release(i, c.button, at + c.hold);
            break;
        case Command::Kind::Inject:
            ring.inject(i, at, c.bytes, c.baud);
            break;
        case Command::Kind::Cut:
            ring.cut(i, at);
            break;
        case Command::Kind::Mend:
            ring.mend(i, at);
            break;
        case Command::Kind::Noise:
            ring.noise(i, at, c.probability);
            break;
        default:
            break;
        }
    }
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
        vb::Tick stop = vb::kNever;
        for (size_t k = next; k < timed.size(); ++k) {
            Open &o = timed[k];
            if (o.done)
                continue;
            const Command &c = *o.c;
            const vb::Tick t = *c.at;
            const bool open = c.when == When::By || (c.when == When::Throughout && c.from <= now);
            if (open && now <= t) {
                auto found = evaluate(ring, c);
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
                    stop = std::min(stop, std::min(t, now + step));
                }
            } else if (c.when == When::At && now == t) {
                o.done = true;
                auto found = evaluate(ring, c);
                report(c, !found, found ? "at " + seconds_text(now) + ": " + *found : "");
            } else {
                stop = std::min(stop, c.when == When::Throughout && now < c.from ? c.from : t);
            }
        }
        while (next < timed.size() && timed[next].done)
            ++next;
        if (next == timed.size())
            break;
        if (!advance(stop))
            return false;
    }
    if (!advance(end))
        return false;
    for (const Command *c : at_end) {
        auto found = evaluate(ring, *c);
        report(*c, !found, found ? "at " + seconds_text(ring.now()) + ": " + *found : "");
    }
    return true;
}

} // namespace ringtool
