// `ring sim`: a ring of virtual nodes, in the terminal, for a number of virtual seconds, or
// driven by a scenario.
#include "commands.h"
#include "scenario.h"
#include "trace.h"
#include "view.h"

#include "vboard/ring.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

namespace ringtool {

namespace {

using Clock = std::chrono::steady_clock;

struct Outputs {
    std::FILE *trace = nullptr;
    std::unique_ptr<VcdWriter> vcd;
    ~Outputs() {
        if (trace)
            std::fclose(trace);
    }
};

std::string quote(const std::string &display_line) {
    return "\"" +
           ringframe::printable(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t *>(display_line.data()), display_line.size())) +
           "\"";
}

// Display characters for JSON: each byte is the code point of the same number.
std::string json_text(const std::string &s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<NodeView> views(vb::Ring &ring, std::optional<size_t> selected) {
    std::vector<NodeView> v;
    for (size_t i = 0; i < ring.size(); ++i) {
        NodeView nv = view_of(ring.node(i));
        nv.counts = ring.counts(i);
        nv.selected = selected && *selected == i;
        v.push_back(std::move(nv));
    }
    return v;
}

std::string ring_text(const vb::Ring &ring) {
    std::string s;
    for (unsigned a : ring.addresses())
        s += (s.empty() ? "" : ">") + std::to_string(a);
    return s;
}

// A frame's line shows when its last byte reached the node, so that a frame comes before the
// acknowledge it caused even when the node is done with both at the same moment.
std::string log_line(const vb::Ring &ring, const vb::Ring::FrameEvent &e) {
    char head[48];
    std::snprintf(head, sizeof head, "%11.6f  node %-2u  ", vb::to_seconds(e.received),
                  ring.node(e.node).address());
    return head + ringframe::summary(e.bytes) + "  " + vb::fate_name(e.fate);
}

std::string log_line(const vb::Ring &ring, const vb::Ring::NoteEvent &e) {
    char head[48];
    std::snprintf(head, sizeof head, "%11.6f  node %-2u  ", vb::to_seconds(e.time),
                  ring.node(e.node).address());
    return head + e.what;
}

nlohmann::ordered_json final_json(vb::Ring &ring) {
    nlohmann::ordered_json doc;
    doc["time"] = vb::to_seconds(ring.now());
    doc["ring"] = ring.addresses();
    auto nodes = nlohmann::ordered_json::array();
    for (size_t i = 0; i < ring.size(); ++i) {
        vb::Node &n = ring.node(i);
        nlohmann::ordered_json j;
        j["address"] = n.address();
        j["lines"] = {json_text(n.line(0)), json_text(n.line(1))};
        const vb::Node::Cursor c = n.cursor();
        j["cursor"] = {{"row", c.row}, {"column", c.column}, {"visible", c.visible}};
        nlohmann::ordered_json leds;
        for (vb::Node::Led l : vb::Node::kLeds)
            leds[vb::Node::name(l)] = n.led(l);
        j["leds"] = leds;
        const vb::RingCounts &k = ring.counts(i);
        j["frames"] = {{"delivered", k.delivered}, {"acknowledged", k.acknowledged},
                       {"forwarded", k.forwarded}, {"dropped", k.dropped},
                       {"lost", k.lost},           {"broken", k.broken}};
        const auto &entries = n.board().log().entries();
        auto log = nlohmann::ordered_json::array();
        for (size_t e = 0; e < entries.size() && e < 20; ++e)
            log.push_back({{"t", vb::to_seconds(entries[e].time)},
                           {"source", entries[e].source},
                           {"message", entries[e].message}});
        j["log"] = log;
        j["log_count"] = entries.size();
        // What the core model counted: the same run gives the same counts, cycle for cycle.
        const vb::Board &b = n.board();
        j["cpu"] = {{"cycles", b.cpu_cycles()},
                    {"main_cycles", b.main_cycles()},
                    {"exceptions", b.exceptions_taken()}};
        nodes.push_back(j);
    }
    doc["nodes"] = nodes;
    return doc;
}

void print_final(vb::Ring &ring) {
    std::printf("ring %s after %s of virtual time\n", ring_text(ring).c_str(),
                seconds_text(ring.now()).c_str());
    const BoxStyle style{false, false};
    for (const std::string &row : render_boxes(views(ring, std::nullopt), 4, style))
        std::printf("%s\n", row.c_str());
    for (const NodeView &v : views(ring, std::nullopt))
        std::printf("%s\n", describe(v).c_str());
    // What the board models saw going wrong on each node, if anything.
    for (size_t i = 0; i < ring.size(); ++i) {
        const auto &entries = ring.node(i).board().log().entries();
        const size_t shown = std::min<size_t>(entries.size(), 5);
        for (size_t k = 0; k < shown; ++k)
            std::printf("node %u log: %s %s: %s\n", ring.node(i).address(),
                        seconds_text(entries[k].time).c_str(), entries[k].source.c_str(),
                        entries[k].message.c_str());
        if (entries.size() > shown)
            std::printf("node %u log: ... %zu more\n", ring.node(i).address(),
                        entries.size() - shown);
    }
}

// The log of the terminal view: the most recent lines, in the order of the times they show.
class LogLines {
  public:
    void add(vb::Tick t, std::string line) {
        auto at = lines_.end();
        while (at != lines_.begin() && std::prev(at)->first > t)
            --at;
        lines_.insert(at, {t, std::move(line)});
        if (lines_.size() > 500)
            lines_.pop_front();
    }
    std::vector<std::string> text() const {
        std::vector<std::string> v;
        v.reserve(lines_.size());
        for (const auto &l : lines_)
            v.push_back(l.second);
        return v;
    }

  private:
    std::deque<std::pair<vb::Tick, std::string>> lines_;
};

// --- scenario checks ----------------------------------------------------------------------------

struct Failure {
    int line;
    std::string message;
};

std::optional<Failure> evaluate(vb::Ring &ring, const Command &c) {
    const size_t i = *ring.index_of(c.node);
    vb::Node &n = ring.node(i);
    const std::string where = "node " + std::to_string(c.node) + " ";
    switch (c.kind) {
    case Command::Kind::ExpectLine: {
        const std::string found = n.line(c.row);
        if (found == c.text)
            return std::nullopt;
        return Failure{c.line, where + "line " + std::to_string(c.row) + ": expected " +
                                   quote(c.text) + ", found " + quote(found)};
    }
    case Command::Kind::ExpectLed: {
        const bool on = n.led(c.led);
        if (on == c.on)
            return std::nullopt;
        return Failure{c.line, where + "LED " + vb::Node::name(c.led) + ": expected " +
                                   (c.on ? "on" : "off") + ", found " + (on ? "on" : "off")};
    }
    case Command::Kind::ExpectSent: {
        const ringframe::Bytes &sent = ring.last_sent(i);
        if (sent == c.bytes)
            return std::nullopt;
        return Failure{c.line, where + "sent: expected " + ringframe::to_hex(c.bytes) + ", found " +
                                   (sent.empty() ? "no frame yet" : ringframe::to_hex(sent))};
    }
    case Command::Kind::ExpectCount: {
        const vb::RingCounts &k = ring.counts(i);
        const uint64_t found = c.counter == "delivered"      ? k.delivered
                               : c.counter == "acknowledged" ? k.acknowledged
                               : c.counter == "forwarded"    ? k.forwarded
                               : c.counter == "dropped"      ? k.dropped
                                                             : k.lost;
        if (found == c.count)
            return std::nullopt;
        return Failure{c.line, where + c.counter + ": expected " + std::to_string(c.count) +
                                   ", found " + std::to_string(found)};
    }
    default:
        return std::nullopt;
    }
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

int run_scenario(vb::Ring &ring, const Scenario &sc, const SimOptions &opt) {
    schedule_inputs(ring, sc);
    std::vector<const Command *> timed, at_end;
    for (const Command &c : sc.commands)
        if (c.is_check())
            (c.at ? timed : at_end).push_back(&c);
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Command *a, const Command *b) { return *a->at < *b->at; });

    vb::Tick end = sc.end;
    if (opt.seconds)
        end = std::max(end, *opt.seconds);
    if (end == 0)
        end = vb::from_seconds(5);

    std::vector<Failure> failures;
    size_t checks = 0;
    auto check = [&](const Command &c) {
        ++checks;
        if (auto f = evaluate(ring, c)) {
            std::fprintf(stderr, "%s:%d: at %s: %s\n", sc.name.c_str(), f->line,
                         seconds_text(ring.now()).c_str(), f->message.c_str());
            failures.push_back(*f);
        }
    };
    for (const Command *c : timed) {
        ring.run_until(*c->at);
        check(*c);
    }
    ring.run_until(end);
    for (const Command *c : at_end)
        check(*c);

    if (opt.json) {
        auto doc = final_json(ring);
        auto failed = nlohmann::ordered_json::array();
        for (const Failure &f : failures)
            failed.push_back({{"line", f.line}, {"message", f.message}});
        doc["checks"] = {{"passed", checks - failures.size()}, {"failed", failed}};
        std::printf("%s\n", doc.dump(2).c_str());
    } else {
        print_final(ring);
        std::printf("scenario %s: %zu of %zu checks passed\n", sc.name.c_str(),
                    checks - failures.size(), checks);
    }
    return failures.empty() ? kExitOk : kExitCheckFailed;
}

// --- interactive view
// -----------------------------------------------------------------------------

int run_interactive(vb::Ring &ring, const SimOptions &opt, const LogLines &log) {
    Terminal term;
    size_t selected = 0;
    double speed = opt.speed;
    bool fast = opt.fast, paused = false, quit = false;
    auto wall_ref = Clock::now();
    vb::Tick virt_ref = ring.now();
    // Measured pace: virtual seconds per wall second over the last second or so.
    auto rate_wall = Clock::now();
    vb::Tick rate_virt = ring.now();
    double rate = 0;

    auto reanchor = [&] {
        wall_ref = Clock::now();
        virt_ref = ring.now();
    };
    auto per_row = [&] { return boxes_per_row(ring.size(), term.size().second); };
    auto handle = [&](const Terminal::KeyPress &k) {
        const size_t n = ring.size();
        switch (k.key) {
        case Terminal::Key::Tab:
        case Terminal::Key::Right:
            selected = (selected + 1) % n;
            break;
        case Terminal::Key::BackTab:
        case Terminal::Key::Left:
            selected = (selected + n - 1) % n;
            break;
        case Terminal::Key::Up:
            if (selected >= per_row())
                selected -= per_row();
            break;
        case Terminal::Key::Down:
            if (selected + per_row() < n)
                selected += per_row();
            break;
        case Terminal::Key::Char: {
            const char c = k.c;
            if (c == 'q' || c == 'Q') {
                quit = true;
            } else if (c == '1' || c == '4' || c == '7') {
                const auto b = c == '1'   ? vb::Node::Button::BTN1
                               : c == '4' ? vb::Node::Button::BTN4
                                          : vb::Node::Button::BTN7;
                ring.press(selected, b, ring.now());
                ring.release(selected, b, ring.now() + vb::from_ms(100));
            } else if (c == ' ') {
                paused = !paused;
                reanchor();
            } else if (c == '+') {
                speed = std::min(speed * 2, 1024.0);
                reanchor();
            } else if (c == '-') {
                speed = std::max(speed / 2, 1.0 / 64);
                reanchor();
            } else if (c == 'f') {
                fast = !fast;
                reanchor();
            } else if (c >= 'a' && c < 'a' + static_cast<int>(n)) {
                selected = static_cast<size_t>(c - 'a');
            }
            break;
        }
        default:
            break;
        }
    };

    while (!quit && !Terminal::interrupted()) {
        const auto frame_start = Clock::now();
        // Run virtual time to the wall clock times the speed (or as far as it goes with --fast),
        // with at most 45 ms of work per frame so that keys and drawing stay live.
        const auto budget_end = frame_start + std::chrono::milliseconds(45);
        if (!paused) {
            vb::Tick target = vb::kNever;
            if (!fast) {
                const double wall = std::chrono::duration<double>(Clock::now() - wall_ref).count();
                target = virt_ref + vb::from_seconds(wall * speed);
            }
            while (ring.now() < target && Clock::now() < budget_end)
                ring.run_until(std::min(target, ring.now() + vb::from_ms(2)));
            // Far behind the wall clock: carry on from here rather than race to catch up.
            if (!fast && target > ring.now() + vb::from_ms(500))
                reanchor();
        }
        const double since = std::chrono::duration<double>(Clock::now() - rate_wall).count();
        if (since >= 1.0) {
            rate = vb::to_seconds(ring.now() - rate_virt) / since;
            rate_wall = Clock::now();
            rate_virt = ring.now();
        }

        SimScreen sc;
        sc.ring = ring_text(ring);
        sc.time = vb::to_seconds(ring.now());
        sc.speed = speed;
        sc.fast = fast;
        sc.paused = paused;
        sc.rate = rate;
        sc.nodes = views(ring, selected);
        sc.log = log.text();
        sc.unicode = locale_is_utf8();
        const auto [rows, cols] = term.size();
        const std::vector<std::string> screen = sim_screen(sc, rows, cols);
        term.draw(screen);

        // Keys until the next frame, about 20 frames a second.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                frame_start + std::chrono::milliseconds(50) - Clock::now());
            const Terminal::KeyPress k =
                term.read_key(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (k.key == Terminal::Key::None)
                break;
            handle(k);
            if (quit)
                break;
        }
    }
    return kExitOk;
}

// A scenario is a small text file; anything else (a device, a pipe, a huge file) is refused
// rather than read for ever.
constexpr std::streamsize kMaxScenarioBytes = 4 << 20;

std::string read_whole(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return {};
    }
    if (st.st_size > kMaxScenarioBytes) {
        error = path + " is too large for a scenario (" + std::to_string(st.st_size) + " bytes)";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    in.read(text.data(), st.st_size);
    if (in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

} // namespace

int run_sim(const SimOptions &opt) {
    // The scenario first: a malformed one is reported before anything runs.
    std::optional<Scenario> sc;
    if (!opt.scenario.empty()) {
        std::string err;
        const std::string text = read_whole(opt.scenario, err);
        if (!err.empty()) {
            std::fprintf(stderr, "ring sim: %s\n", err.c_str());
            return kExitBadInput;
        }
        std::vector<ScenarioError> errors;
        sc = parse_scenario(text, opt.scenario, errors);
        std::vector<unsigned> ring_nodes{1, 2, 3, 4};
        if (opt.nodes) {
            std::string e;
            if (auto l = parse_node_list(*opt.nodes, e))
                ring_nodes = *l;
        } else if (sc->nodes) {
            ring_nodes = *sc->nodes;
        }
        check_nodes(*sc, ring_nodes, errors);
        std::stable_sort(
            errors.begin(), errors.end(),
            [](const ScenarioError &a, const ScenarioError &b) { return a.line < b.line; });
        if (!errors.empty()) {
            for (const ScenarioError &e : errors)
                std::fprintf(stderr, "%s:%d: %s\n", opt.scenario.c_str(), e.line,
                             e.message.c_str());
            std::fprintf(stderr, "ring sim: %zu error%s in %s; nothing was run\n", errors.size(),
                         errors.size() == 1 ? "" : "s", opt.scenario.c_str());
            return kExitBadInput;
        }
    }

    std::vector<unsigned> addresses{1, 2, 3, 4};
    if (opt.nodes) {
        std::string e;
        auto l = parse_node_list(*opt.nodes, e);
        if (!l) {
            std::fprintf(stderr, "ring sim: --nodes: %s\n", e.c_str());
            return kExitBadInput;
        }
        addresses = *l;
    } else if (sc && sc->nodes) {
        addresses = *sc->nodes;
    }

    vb::Ring::Options ro;
    ro.quantum = opt.quantum;
    ro.threads = opt.threads ? *opt.threads : std::max(1u, std::thread::hardware_concurrency());
    ro.seed = opt.seed ? *opt.seed : sc && sc->seed ? *sc->seed : 1;
    for (unsigned a : addresses) {
        vb::Ring::NodeSpec cfg{a, true, true};
        if (sc) {
            for (const auto &s : sc->unplugged)
                if (s.node == a)
                    cfg.display = false;
            for (const auto &s : sc->no_crystal)
                if (s.node == a)
                    cfg.crystal = false;
        }
        ro.nodes.push_back(cfg);
    }

    Outputs out;
    if (!opt.trace.empty()) {
        out.trace = std::fopen(opt.trace.c_str(), "w");
        if (!out.trace) {
            std::fprintf(stderr, "ring sim: cannot write the trace %s: %s\n", opt.trace.c_str(),
                         std::strerror(errno));
            return kExitBadInput;
        }
    }

    std::unique_ptr<vb::Ring> ring;
    try {
        ring = std::make_unique<vb::Ring>(ro);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring sim: %s\n", e.what());
        std::fprintf(stderr, "ring sim: the node images are built with the host build "
                             "(cmake --build build/host)\n");
        return kExitEnvironment;
    }

    if (!opt.vcd.empty()) {
        try {
            out.vcd = std::make_unique<VcdWriter>(opt.vcd);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ring sim: %s\n", e.what());
            return kExitBadInput;
        }
        for (size_t i = 0; i < ring->size(); ++i)
            out.vcd->attach(ring->node(i), "node" + std::to_string(ring->node(i).address()));
    }

    const bool interactive =
        !sc && !opt.seconds && !opt.json && ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
    LogLines log;
    vb::Ring &r = *ring;
    if (out.trace) {
        r.on_byte = [&](const vb::Ring::ByteEvent &e) {
            const std::string l = trace_line(r, e);
            std::fprintf(out.trace, "%s\n", l.c_str());
        };
    }
    r.on_frame = [&](const vb::Ring::FrameEvent &e) {
        if (out.trace)
            std::fprintf(out.trace, "%s\n", trace_line(r, e).c_str());
        if (interactive)
            log.add(e.received, log_line(r, e));
    };
    r.on_note = [&](const vb::Ring::NoteEvent &e) {
        if (out.trace)
            std::fprintf(out.trace, "%s\n", trace_line(r, e).c_str());
        if (interactive)
            log.add(e.time, log_line(r, e));
    };
    if (out.vcd)
        r.on_round = [&](vb::Tick end) { out.vcd->flush(end); };

    int rc = kExitOk;
    if (sc) {
        rc = run_scenario(r, *sc, opt);
    } else if (interactive) {
        rc = run_interactive(r, opt, log);
    } else {
        r.run_until(opt.seconds ? *opt.seconds : vb::from_seconds(5));
        if (opt.json)
            std::printf("%s\n", final_json(r).dump(2).c_str());
        else
            print_final(r);
    }
    if (out.vcd)
        out.vcd->finish(r.now());
    return rc;
}

} // namespace ringtool
