// `ring sim`: a ring of virtual nodes, in the terminal, for a number of virtual seconds, or
// driven by a scenario.
#include "checks.h"
#include "chip_debug.h"
#include "chip_images.h"
#include "commands.h"
#include "output.h"
#include "scenario.h"
#include "sim_run.h"
#include "trace.h"
#include "view.h"

#include "vboard/ring.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <thread>

namespace ringtool {

namespace {

using Clock = std::chrono::steady_clock;

// How long a debugger at its prompt is given, after the run, to learn that it ended.
constexpr int kLingerMs = 15000;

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
                  ring.node(e.index).address());
    return head + ringframe::summary(e.bytes) + "  " + vb::fate_name(e.fate);
}

std::string log_line(const vb::Ring &ring, const vb::Ring::NoteEvent &e) {
    char head[48];
    std::snprintf(head, sizeof head, "%11.6f  node %-2u  ", vb::to_seconds(e.time),
                  ring.node(e.index).address());
    return head + e.what;
}

// The chip nodes that got stuck although the scenario (if any) has no `expect N stuck` for them:
// a line for each.
std::vector<std::string> unexpected_stuck(vb::Ring &ring, const Scenario *sc) {
    std::vector<std::string> out;
    for (size_t i = 0; i < ring.size(); ++i) {
        const vb::Chip *c = ring.node(i).chip();
        if (!c || c->stuck_exception() == 0)
            continue;
        const unsigned a = ring.node(i).address();
        const bool expected =
            sc && std::any_of(sc->commands.begin(), sc->commands.end(), [&](const Command &k) {
                return k.is("stuck") && k.on && k.node == a;
            });
        if (!expected)
            out.push_back("node " + std::to_string(a) + " " + stuck_text(*c) +
                          "; the chip stays in its default handler (a scenario that means it "
                          "says: expect " +
                          std::to_string(a) + " stuck)");
    }
    return out;
}

nlohmann::ordered_json final_json(vb::Ring &ring) {
    nlohmann::ordered_json doc;
    doc["time"] = json_time(ring.now());
    doc["ring"] = ring.addresses();
    auto nodes = nlohmann::ordered_json::array();
    for (size_t i = 0; i < ring.size(); ++i) {
        vb::Node &n = ring.node(i);
        nlohmann::ordered_json j;
        j["address"] = n.address();
        j["chip"] = n.is_chip();
        if (vb::Chip *c = n.chip()) {
            // The chip's own checks: deepest stack (painted RAM), accesses that hit nothing.
            j["chip_stack_bytes"] = c->stack_depth();
            j["chip_bus_faults"] = c->bus_faults();
            j["chip_instructions"] = c->instructions();
            if (c->stuck_exception() != 0)
                j["chip_stuck"] = {{"exception", c->stuck_exception()},
                                   {"t", json_time(c->stuck_time())},
                                   {"reason", c->stuck_reason()}};
        }
        j["lines"] = {json_text(n.line(0)), json_text(n.line(1))};
        const vb::Node::Cursor c = n.cursor();
        j["cursor"] = {{"row", c.row}, {"column", c.column}, {"visible", c.visible}};
        nlohmann::ordered_json leds;
        for (vb::Node::Led l : vb::Node::kLeds)
            leds[vb::Node::name(l)] = n.led(l);
        j["leds"] = leds;
        const vb::RingCounts &k = ring.counts(i);
        nlohmann::ordered_json frames;
        for (size_t f = 0; f < vb::kFates; ++f)
            frames[vb::fate_name(static_cast<vb::Fate>(f))] = k.of(static_cast<vb::Fate>(f));
        j["frames"] = frames;
        const auto &entries = n.board().log().entries();
        auto log = nlohmann::ordered_json::array();
        for (size_t e = 0; e < entries.size() && e < 20; ++e)
            log.push_back({{"t", json_time(entries[e].time)},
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

std::string final_text(vb::Ring &ring) {
    std::string s =
        "ring " + ring_text(ring) + " after " + seconds_text(ring.now()) + " of virtual time\n";
    const BoxStyle style{false, false};
    for (const std::string &row : render_boxes(views(ring, std::nullopt), 4, style))
        s += row + "\n";
    for (const NodeView &v : views(ring, std::nullopt))
        s += describe(v) + "\n";
    for (size_t i = 0; i < ring.size(); ++i)
        if (vb::Chip *c = ring.node(i).chip())
            s += "node " + std::to_string(ring.node(i).address()) + " chip: deepest stack " +
                 std::to_string(c->stack_depth()) + " bytes, " + std::to_string(c->bus_faults()) +
                 " bus faults, " + std::to_string(c->instructions()) + " instructions" +
                 (c->stuck_exception() ? "; " + stuck_text(*c) : "") + "\n";
    // What the board models saw going wrong on each node, if anything.
    for (size_t i = 0; i < ring.size(); ++i) {
        const std::string node = "node " + std::to_string(ring.node(i).address()) + " log: ";
        const auto &entries = ring.node(i).board().log().entries();
        const size_t shown = std::min<size_t>(entries.size(), 5);
        for (size_t k = 0; k < shown; ++k)
            s += node + seconds_text(entries[k].time) + " " + entries[k].source + ": " +
                 entries[k].message + "\n";
        if (entries.size() > shown)
            s += node + "... " + std::to_string(entries.size() - shown) + " more\n";
    }
    return s;
}

// Runs a headless ring towards an end time in slices of whole rounds (so that the rounds are
// those of one uninterrupted run), and between slices looks for a stop signal, an output that
// failed, and the time to show progress. The terminal view has its own loop.
class HeadlessRun final : public RunTo {
  public:
    enum class Stop { None, Signal, Output, Debugger };

    HeadlessRun(vb::Ring &ring, const Outputs &out, const SimOptions &opt, vb::Tick total,
                const ChipDebugger *dbg)
        : ring_(ring), out_(out), dbg_(dbg), total_(total), start_(Clock::now()),
          progress_(::isatty(STDERR_FILENO) != 0), progress_after_(opt.progress_after),
          slice_(opt.quantum * std::max<vb::Tick>(1, vb::from_ms(20) / opt.quantum)) {
        catch_interrupts();
    }
    ~HeadlessRun() { clear_progress(); }

    // Runs to `t`; false when the run has to stop before it (see stop()).
    bool run_until(vb::Tick t) override {
        while (ring_.now() < t) {
            if (Terminal::interrupted()) {
                stop_ = Stop::Signal;
                return false;
            }
            if (dbg_ && dbg_->kill_requested()) {
                stop_ = Stop::Debugger;
                return false;
            }
            ring_.run_until(std::min(t, ring_.now() + slice_));
            if (!out_.failure().empty()) {
                stop_ = Stop::Output;
                return false;
            }
            show_progress();
        }
        return true;
    }
    Stop stop() const { return stop_; }
    // Takes the progress line away, so that whatever is written next starts a line of its own
    // (it comes back at the next progress).
    void clear_progress() override {
        if (!shown_)
            return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

    // Says which output failed and where the run was then.
    void report_output(const std::string &failure) {
        clear_progress();
        std::fprintf(stderr, "ring sim: %s (at %s of virtual time)\n", failure.c_str(),
                     seconds_text(ring_.now()).c_str());
    }
    // Says where a signal stopped the run, and returns the exit code a shell gives a process the
    // signal ended: 128 + its number.
    int report_signal() {
        clear_progress();
        const int sig = interrupting_signal();
        const char *closed = out_.trace && out_.vcd ? "; the trace and the VCD end there"
                             : out_.trace           ? "; the trace ends there"
                             : out_.vcd             ? "; the VCD ends there"
                                                    : "";
        std::fprintf(stderr, "ring sim: stopped by %s at %s of virtual time (of %s)%s\n",
                     sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                                      : "SIGHUP",
                     seconds_text(ring_.now()).c_str(), seconds_text(total_).c_str(), closed);
        return 128 + sig;
    }

  private:
    // "ring sim: 12.5 of 60 s virtual, x7.6, about 6 s left", rewritten in place on a terminal
    // a few times a second once the run has taken `progress_after` seconds of wall time.
    void show_progress() {
        if (!progress_)
            return;
        const auto now = Clock::now();
        const double wall = std::chrono::duration<double>(now - start_).count();
        if (wall < progress_after_ || now - last_shown_ < std::chrono::milliseconds(250))
            return;
        last_shown_ = now;
        const double done = vb::to_seconds(ring_.now());
        const double pace = wall > 0 ? done / wall : 0;
        const double left = pace > 0 ? (vb::to_seconds(total_) - done) / pace : 0;
        std::fprintf(stderr, "\rring sim: %.1f of %.1f s virtual, x%.2f, about %.0f s left\x1b[K",
                     done, vb::to_seconds(total_), pace, left);
        std::fflush(stderr);
        shown_ = true;
    }
    vb::Ring &ring_;
    const Outputs &out_;
    const ChipDebugger *dbg_; // its kill ends the run
    vb::Tick total_;
    Clock::time_point start_, last_shown_{};
    bool progress_;
    double progress_after_;
    vb::Tick slice_;
    bool shown_ = false;
    Stop stop_ = Stop::None;
};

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

// Runs the scenario's checks in time order, those without a time at the end, and writes the
// result. Returns the exit code; a run stopped early writes no result.
int run_scenario(vb::Ring &ring, const Scenario &sc, const SimOptions &opt, RunTo &run,
                 vb::Tick end, const std::function<void(const CheckResult &)> &on_check = {}) {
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
            std::fprintf(stderr, "ring sim: %s:%d: %s\n", sc.name.c_str(), r.check->line,
                         r.message.c_str());
            failures.push_back({r.check->line, r.message, r.time});
        });
    if (!finished)
        return kExitOk;

    run.clear_progress();
    if (opt.json) {
        auto doc = final_json(ring);
        auto failed = nlohmann::ordered_json::array();
        for (const Failure &f : failures)
            failed.push_back({{"line", f.line}, {"t", json_time(f.at)}, {"message", f.message}});
        doc["checks"] = {{"passed", checks - failures.size()}, {"failed", failed}};
        write_stdout(doc.dump(2) + "\n");
    } else {
        write_stdout(final_text(ring) + "scenario " + sc.name + ": " +
                     std::to_string(checks - failures.size()) + " of " + std::to_string(checks) +
                     " checks passed\n");
    }
    return failures.empty() ? kExitOk : kExitCheckFailed;
}

// A scenario played in the terminal view: its checks made as the ring reaches them (windows
// too), each passed or failed said in the log.
struct Play {
    const Scenario &sc;
    size_t total = 0, made = 0, failed = 0;
    bool done = false; // the end reached
    explicit Play(const Scenario &s) : sc(s) {
        for (const Command &c : s.commands)
            total += c.is_check();
    }
    void result(const CheckResult &r, LogLines &log) {
        ++made;
        failed += !r.passed;
        char head[32];
        std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(r.time));
        log.add(r.time, head + std::string(r.passed ? "passed" : "FAILED") + " line " +
                            std::to_string(r.check->line) + (r.passed ? "" : ": " + r.message));
    }
    std::string passed_text() const {
        return std::to_string(made - failed) + " of " + std::to_string(total) + " checks passed";
    }
    std::string summary() const { return "scenario " + sc.name + ": " + passed_text(); }
};

// --- interactive view
// -----------------------------------------------------------------------------

int run_interactive(vb::Ring &ring, const SimOptions &opt, LogLines &log, const Outputs &out,
                    ChipDebugger *dbg, Play *play) {
    Terminal term;
    size_t selected = 0;
    bool quit = false;
    Pacer pace(ring.now(), opt.speed, opt.fast);
    NodePaces paces;
    auto per_row = [&] { return boxes_per_row(ring.size(), term.size().second); };
    // The line into each node: cut, noisy; a button held down; the log scrolled back.
    std::vector<bool> cut(ring.size(), false), noisy(ring.size(), false);
    std::optional<std::pair<size_t, vb::Node::Button>> held;
    bool hold_next = false;
    size_t scroll = 0;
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
        case Terminal::Key::PageUp:
            scroll += 10;
            break;
        case Terminal::Key::PageDown:
            scroll = scroll > 10 ? scroll - 10 : 0;
            break;
        case Terminal::Key::Char: {
            const char c = k.c;
            if (c == 'q' || c == 'Q') {
                quit = true;
            } else if (c == 'h') {
                // h, then a button: held down until h (or that button) again.
                if (held) {
                    ring.release(held->first, held->second, ring.now());
                    held.reset();
                } else {
                    hold_next = true;
                }
            } else if (c == 'c') {
                cut[selected] = !cut[selected];
                if (cut[selected])
                    ring.cut(selected, ring.now());
                else
                    ring.mend(selected, ring.now());
            } else if (c == 'n') {
                noisy[selected] = !noisy[selected];
                ring.noise(selected, ring.now(), noisy[selected] ? 0.01 : 0);
            } else if (c == 'i') {
                // A frame from the PC (address 0) to the selected node, into its receive line.
                const std::string text = "HI";
                ring.inject(selected, ring.now(),
                            ringframe::make_frame(0, ring.node(selected).address(),
                                                  ringframe::Bytes(text.begin(), text.end())));
            } else if (c == '1' || c == '4' || c == '7') {
                const auto b = c == '1'   ? vb::Node::Button::BTN1
                               : c == '4' ? vb::Node::Button::BTN4
                                          : vb::Node::Button::BTN7;
                if (held && held->first == selected && held->second == b) {
                    ring.release(selected, b, ring.now());
                    held.reset();
                    break;
                }
                ring.press(selected, b, ring.now());
                if (hold_next && !held) {
                    held = {selected, b};
                } else {
                    ring.release(selected, b, ring.now() + vb::from_ms(100));
                }
                hold_next = false;
                if (const std::string inert = press_during_start_up(ring.node(selected), b);
                    !inert.empty())
                    log.add(ring.now(), inert);
            } else if (c == ' ') {
                pace.set_paused(!pace.paused(), ring.now());
            } else if (c == '+') {
                pace.set_speed(pace.speed() * 2, ring.now());
            } else if (c == '-') {
                pace.set_speed(pace.speed() / 2, ring.now());
            } else if (c == 'f') {
                pace.set_fast(!pace.fast(), ring.now());
            } else if (c >= 'a' && c < 'a' + static_cast<int>(n)) {
                selected = static_cast<size_t>(c - 'a');
            }
            break;
        }
        default:
            break;
        }
    };

    auto draw = [&] {
        SimScreen sc;
        sc.ring = ring_text(ring);
        sc.time = vb::to_seconds(ring.now());
        sc.speed = pace.speed();
        sc.fast = pace.fast();
        sc.paused = pace.paused();
        sc.rate = pace.rate();
        sc.nodes = views(ring, selected);
        // While the debugged node is halted the ring stands still, and so do the paces.
        if (!dbg || dbg->where().empty())
            paces.measure(ring);
        for (size_t i = 0; i < sc.nodes.size(); ++i)
            sc.nodes[i].pace = paces.of(i);
        sc.log = log.text();
        sc.scroll = scroll;
        if (held)
            sc.held = "node " + std::to_string(ring.node(held->first).address()) + " " +
                      vb::Node::name(held->second);
        sc.unicode = locale_is_utf8();
        if (dbg)
            sc.debug = dbg->where();
        const auto [rows, cols] = term.size();
        term.draw(sim_screen(sc, rows, cols));
    };
    if (dbg) {
        // While the debugged node is halted the ring stands still; the view stays live, and q
        // (or a signal) ends the run.
        dbg->idle = [&] {
            draw();
            for (Terminal::KeyPress k = term.read_key(0); k.key != Terminal::Key::None;
                 k = term.read_key(0))
                handle(k);
            if (quit || Terminal::interrupted())
                dbg->kill();
        };
        dbg->wait_at_start();
        pace.reanchor(ring.now());
    }

    // The view until virtual time `limit` (or for good): false when it has to end first (q, a
    // signal, an output that failed, the debugger's kill).
    auto view_until = [&](vb::Tick limit) {
        while (!quit && !Terminal::interrupted() && out.failure().empty() &&
               !(dbg && dbg->kill_requested())) {
            if (ring.now() >= limit)
                return true;
            const auto frame_start = Clock::now();
            // At most 45 ms of work per frame so that keys and drawing stay live.
            pace.run(
                ring, std::chrono::milliseconds(45), [&] { return dbg && dbg->kill_requested(); },
                limit);

            draw();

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
        return false;
    };
    if (!play) {
        view_until(vb::kNever);
        return kExitOk;
    }
    // A scenario: its checks as the view reaches them; at its end the ring is paused and stays
    // in view until q.
    if (run_checks(ring, play->sc, play->sc.end, opt.quantum, view_until,
                   [&](const CheckResult &r) { play->result(r, log); })) {
        play->done = true;
        char head[32];
        std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(ring.now()));
        log.add(ring.now(),
                std::string(head) + "the end: " + play->passed_text() + " (paused; q quits)");
        pace.set_paused(true, ring.now());
        view_until(vb::kNever);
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

// Whether two paths name one file: the same existing file (through links too), or the same path
// of one still to be made. Devices and pipes (/dev/null, /dev/stdout) are not files an output
// could spoil, so they never count.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    std::error_code ea, eb;
    const fs::file_status sa = fs::status(a, ea), sb = fs::status(b, eb);
    const bool ha = !ea && fs::exists(sa), hb = !eb && fs::exists(sb);
    if (ha && hb) {
        std::error_code e;
        return fs::is_regular_file(sa) && fs::equivalent(a, b, e) && !e;
    }
    if (ha || hb)
        return false;
    std::error_code e1, e2;
    const fs::path ca = fs::weakly_canonical(a, e1), cb = fs::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

// An output that would overwrite an input or another output: said before anything is written.
std::optional<std::string> clashing_outputs(const SimOptions &opt,
                                            const std::map<unsigned, std::string> &chips) {
    std::vector<std::pair<std::string, std::string>> inputs; // what, path
    if (!opt.scenario.empty())
        inputs.push_back({"the scenario", opt.scenario});
    for (const auto &[a, file] : chips)
        inputs.push_back({"node " + std::to_string(a) + "'s chip image",
                          file.empty() ? vb::ChipImage::image_path(a) : file});
    std::vector<std::pair<std::string, std::string>> outputs; // option, path
    if (!opt.trace.empty())
        outputs.push_back({"--trace", opt.trace});
    if (!opt.vcd.empty())
        outputs.push_back({"--vcd", opt.vcd});
    for (size_t k = 0; k < outputs.size(); ++k) {
        const auto &[option, path] = outputs[k];
        for (const auto &[what, in] : inputs)
            if (same_file(path, in))
                return option + " " + path + " is " + what + ": writing it would overwrite it";
        for (size_t j = 0; j < k; ++j)
            if (same_file(path, outputs[j].second))
                return outputs[j].first + " and " + option + " name the same file " + path +
                       ": give each its own";
    }
    return std::nullopt;
}

// One `ring sim`, step by step: the scenario read, the ring's nodes and chip nodes taken from
// the options and the scenario, the ring built with its outputs, a debugger started, the
// events hooked, the run played (web, terminal view or headless), and its end told. A step
// that returns an exit code ends the run there.
class SimCommandRun {
  public:
    explicit SimCommandRun(const SimOptions &opt) : opt_(opt) {}

    int run() {
        for (auto step :
             {&SimCommandRun::read_scenario, &SimCommandRun::take_nodes, &SimCommandRun::take_chips,
              &SimCommandRun::build_ring, &SimCommandRun::start_debugger})
            if (auto rc = (this->*step)())
                return *rc;
        hook_events();
        return end(play());
    }

  private:
    static Step fail(int rc, const std::string &message) {
        return fail_step("ring sim", rc, message);
    }

    // The scenario first: a malformed one is reported before anything runs.
    Step read_scenario() {
        if (opt_.scenario.empty())
            return kGoOn;
        std::string err;
        const std::string text = read_whole(opt_.scenario, err);
        if (!err.empty())
            return fail(kExitBadInput, err);
        std::vector<ScenarioError> errors;
        sc_ = parse_scenario(text, opt_.scenario, errors);
        std::vector<unsigned> ring_nodes{1, 2, 3, 4};
        if (opt_.nodes) {
            std::string e;
            if (auto l = parse_node_list(*opt_.nodes, e))
                ring_nodes = *l;
        } else if (sc_->nodes) {
            ring_nodes = *sc_->nodes;
        }
        check_nodes(*sc_, ring_nodes, errors);
        std::stable_sort(
            errors.begin(), errors.end(),
            [](const ScenarioError &x, const ScenarioError &y) { return x.line < y.line; });
        if (errors.empty())
            return kGoOn;
        // The first errors are enough to go on with; a file that is not a scenario at all would
        // otherwise bury the summary under a line for each of its lines.
        constexpr size_t kShown = 20;
        for (size_t k = 0; k < errors.size() && k < kShown; ++k) {
            const ScenarioError &e = errors[k];
            const std::string where =
                e.line > 0 ? opt_.scenario + ":" + std::to_string(e.line) : opt_.scenario;
            std::fprintf(stderr, "ring sim: %s: %s\n", where.c_str(), e.message.c_str());
        }
        if (errors.size() > kShown)
            std::fprintf(stderr, "ring sim: ... and %zu more\n", errors.size() - kShown);
        std::fprintf(stderr, "ring sim: %zu error%s in %s; nothing was run\n", errors.size(),
                     errors.size() == 1 ? "" : "s", opt_.scenario.c_str());
        return kExitBadInput;
    }

    // The ring's addresses: --nodes, else the scenario's, else 1 to 4.
    Step take_nodes() {
        if (opt_.nodes) {
            std::string e;
            auto l = parse_node_list(*opt_.nodes, e);
            if (!l)
                return fail(kExitBadInput, "--nodes: " + e);
            addresses_ = *l;
        } else if (sc_ && sc_->nodes) {
            addresses_ = *sc_->nodes;
        }
        return kGoOn;
    }

    bool in_ring(unsigned a) const {
        return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
    }

    // Chip nodes: --chip, then the scenario's chip lines (with their image files, relative to the
    // scenario's directory); the debugged node among them; the emulator and the images there.
    Step take_chips() {
        for (const std::string &value : opt_.chip) {
            if (value == "all") {
                for (unsigned a : addresses_)
                    chips_[a] = "";
                continue;
            }
            // N=FILE: node N runs that image (ELF, Intel HEX or raw binary).
            std::string list = value, file;
            if (const size_t eq = value.find('='); eq != std::string::npos) {
                list = value.substr(0, eq);
                file = value.substr(eq + 1);
                if (file.empty())
                    return fail(kExitBadInput, "--chip " + value + ": no image file after '='");
            }
            std::string e;
            auto l = parse_node_list(list, e);
            if (!l || (!file.empty() && l->size() != 1))
                return fail(kExitBadInput, "--chip: " + (l ? "N=FILE names one node" : e));
            for (unsigned a : *l) {
                if (!in_ring(a))
                    return fail(kExitBadInput,
                                "--chip: node " + std::to_string(a) + " is not in the ring");
                chips_[a] = file;
            }
        }
        if (sc_)
            for (const Scenario::Setting *c : sc_->settings_of("chip")) {
                std::string file = c->text;
                if (!file.empty() && file[0] != '/') {
                    const auto dir = std::filesystem::path(opt_.scenario).parent_path();
                    file = (dir / file).string();
                }
                chips_[c->node] = file;
            }
        if (opt_.gdb) {
            const std::string node = std::to_string(opt_.gdb->node);
            if (!in_ring(opt_.gdb->node))
                return fail(kExitBadInput, "--gdb: node " + node + " is not in the ring");
            if (!chips_.count(opt_.gdb->node))
                return fail(kExitBadInput, "--gdb: node " + node +
                                               " is not a chip node (give --chip " + node +
                                               " too)");
        }
        if (chips_.empty())
            return kGoOn;
        if (auto why = vb::Chip::engine_missing())
            return fail(kExitEnvironment, *why);
        for (const auto &[a, file] : chips_)
            if (file.empty())
                if (auto missing = chip_image_missing(a))
                    return fail(kExitEnvironment, *missing);
        for (const auto &[a, file] : chips_)
            if (file.empty())
                if (auto stale = chip_image_stale(a))
                    std::fprintf(stderr, "ring sim: warning: %s\n", stale->c_str());
        return kGoOn;
    }

    // The outputs that would not clash, the ring itself, the VCD on its nodes, and a scenario to
    // play in the terminal view scheduled.
    Step build_ring() {
        if (auto clash = clashing_outputs(opt_, chips_))
            return fail(kExitBadInput, *clash + "; nothing was run");
        vb::Ring::Options ro;
        ro.quantum = opt_.quantum;
        ro.threads = opt_.threads ? *opt_.threads : vb::usable_cpus();
        ro.chips = chips_;
        ro.seed = opt_.seed ? *opt_.seed : sc_ && sc_->seed ? *sc_->seed : 1;
        for (unsigned a : addresses_)
            ro.nodes.push_back(sc_ ? node_spec(*sc_, a) : vb::Ring::NodeSpec{a});

        try {
            if (!opt_.trace.empty())
                out_.trace = std::make_unique<OutputFile>(opt_.trace, "trace");
        } catch (const OutputError &e) {
            return fail(kExitEnvironment, e.what());
        }
        try {
            ring_ = std::make_unique<vb::Ring>(ro);
        } catch (const vb::ImageError &e) {
            return fail(kExitBadInput, e.what());
        } catch (const vb::EngineError &e) {
            return fail(kExitEnvironment, e.what());
        } catch (const std::exception &e) {
            fail(kExitEnvironment, e.what());
            return fail(kExitEnvironment,
                        "the node images are built with the host build (cmake --build build/host)");
        }
        vb::Ring &r = *ring_;
        for (size_t i = 0; i < r.size(); ++i)
            if (auto w = r.node(i).image_warning())
                std::fprintf(stderr, "ring sim: warning: %s\n", w->c_str());
        if (!opt_.vcd.empty()) {
            try {
                out_.vcd = std::make_unique<VcdWriter>(opt_.vcd);
            } catch (const OutputError &e) {
                return fail(kExitEnvironment, e.what());
            }
            for (size_t i = 0; i < r.size(); ++i)
                out_.vcd->attach(r.node(i), "node" + std::to_string(r.node(i).address()));
        }
        // The terminal view: without a scenario, or with --view to watch one play.
        interactive_ = !opt_.web && (!sc_ || opt_.view) && !opt_.seconds && !opt_.json &&
                       ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
        if (interactive_ && sc_) {
            schedule_inputs(r, *sc_);
            play_.emplace(*sc_);
        }
        hook_trace();
        return kGoOn;
    }

    // The trace's and the view's log's lines from the ring's events.
    void hook_trace() {
        vb::Ring &r = *ring_;
        if (out_.trace)
            r.on_byte = [this, &r](const vb::Ring::ByteEvent &e) {
                out_.trace->line(trace_line(r, e));
            };
        r.on_frame = [this, &r](const vb::Ring::FrameEvent &e) {
            if (out_.trace)
                out_.trace->line(trace_line(r, e));
            if (interactive_)
                log_.add(e.received, log_line(r, e));
        };
        r.on_note = [this, &r](const vb::Ring::NoteEvent &e) {
            if (out_.trace)
                out_.trace->line(trace_line(r, e));
            if (interactive_)
                log_.add(e.time, log_line(r, e));
        };
    }

    // The debugged node waits halted at its reset vector for a debugger; between rounds the
    // server takes the debugger's interrupt and new clients.
    Step start_debugger() {
        if (!opt_.gdb)
            return kGoOn;
        vb::Ring &r = *ring_;
        vb::Node &n = r.node(*r.index_of(opt_.gdb->node));
        r.start();
        try {
            dbg_ = std::make_unique<ChipDebugger>(*n.chip(), opt_.gdb->node, opt_.gdb->port);
            dbg_->interrupted = [] { return Terminal::interrupted(); };
        } catch (const gdb::PortError &e) {
            return fail(kExitEnvironment, std::string("--gdb: ") + e.what());
        }
        // In the view's log at the debugged node's own time (it may be ahead of the ring's).
        dbg_->on_event = [this, &n](const std::string &e) {
            if (interactive_) {
                char head[24];
                std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(n.now()));
                log_.add(n.now(), head + e);
            } else {
                if (run_)
                    run_->clear_progress();
                std::fprintf(stderr, "ring sim: %s\n", e.c_str());
            }
        };
        // Without the view, a signal ends a halted run too.
        if (!interactive_)
            dbg_->idle = [this] {
                if (Terminal::interrupted())
                    dbg_->kill();
            };
        dbg_->halt_at_start();
        // Called with the ring at rest (the other nodes have finished their part of the step):
        // while the node is halted nothing runs, and the view and the keys see and touch a ring
        // that stands still.
        r.on_chip_stop(*r.index_of(opt_.gdb->node),
                       [this](const vb::Chip::Stop &s) { dbg_->stopped(s); });
        // `monitor reset ring`, with the ring at rest: every other node restarts where it is in
        // virtual time (a chip node through its chip's system reset, a host node's firmware from
        // its reset entry with its globals as at load).
        dbg_->reset_ring = [&r, debugged = *r.index_of(opt_.gdb->node)]() -> std::string {
            for (size_t i = 0; i < r.size(); ++i)
                if (i != debugged)
                    r.node(i).restart();
            return {};
        };
        // A signal that comes once the line below is out ends the waiting run as it should.
        catch_interrupts();
        char waits[600];
        std::snprintf(waits, sizeof waits,
                      "node %u waits for a debugger on 127.0.0.1:%u "
                      "(gdb-multiarch %s -ex 'target remote 127.0.0.1:%u')",
                      opt_.gdb->node, dbg_->port(), n.chip()->image().path().c_str(), dbg_->port());
        std::fprintf(stderr, "ring sim: %s\n", waits);
        if (interactive_)
            log_.add(0, std::string(11, ' ') + "  " + waits);
        return kGoOn;
    }

    // After each round: the VCD written up to it, the debugger polled, a chip node that got
    // stuck told in the view's log at the time it did.
    void hook_events() {
        told_stuck_.assign(ring_->size(), false);
        if (out_.vcd || dbg_ || (interactive_ && !chips_.empty()))
            ring_->on_round = [this](vb::Tick end) {
                if (out_.vcd)
                    out_.vcd->flush(end);
                if (dbg_)
                    dbg_->poll();
                if (interactive_)
                    watch_stuck();
            };
    }

    void watch_stuck() {
        vb::Ring &r = *ring_;
        for (size_t i = 0; i < r.size(); ++i)
            if (const vb::Chip *c = r.node(i).chip();
                c && c->stuck_exception() && !told_stuck_[i]) {
                told_stuck_[i] = true;
                char head[48];
                std::snprintf(head, sizeof head, "%11.6f  node %-2u  ",
                              vb::to_seconds(c->stuck_time()), r.node(i).address());
                log_.add(c->stuck_time(), head + ("stuck: " + c->stuck_reason() +
                                                  " (the chip stays in its default handler)"));
            }
    }

    // The run itself: in the web page, in the terminal view, or headless to its end.
    int play() {
        vb::Ring &r = *ring_;
        try {
            if (opt_.web) {
                const vb::Tick end = sc_ ? sc_->end : 0;
                WebSession web{r, opt_, out_, dbg_.get(), sc_ ? &*sc_ : nullptr, end, {}};
                if (sc_)
                    web.run_scenario = [this, &r,
                                        end](RunTo &to,
                                             const std::function<void(const CheckResult &)> &f) {
                        return run_scenario(r, *sc_, opt_, to, end, f);
                    };
                return run_web(web);
            }
            if (interactive_) {
                int rc =
                    run_interactive(r, opt_, log_, out_, dbg_.get(), play_ ? &*play_ : nullptr);
                // What the scenario's checks gave, once the view is gone.
                if (play_ && rc == kExitOk) {
                    write_stdout(
                        play_->summary() +
                        (play_->done ? "" : " (q before its end: the rest were not made)") + "\n");
                    if (play_->failed > 0 || !play_->done)
                        rc = kExitCheckFailed;
                }
                return rc;
            }
            // A scenario ends at its last run (or latest time); --seconds makes it longer.
            vb::Tick end = opt_.seconds.value_or(0);
            if (sc_)
                end = std::max(end, sc_->end);
            if (end == 0)
                end = vb::from_seconds(5);
            run_.emplace(r, out_, opt_, end, dbg_.get());
            if (dbg_)
                dbg_->wait_at_start();
            if (sc_)
                return run_scenario(r, *sc_, opt_, *run_, end);
            if (run_->run_until(end)) {
                run_->clear_progress();
                write_stdout(opt_.json ? final_json(r).dump(2) + "\n" : final_text(r));
            }
            return kExitOk;
        } catch (const OutputError &e) {
            std::fprintf(stderr, "ring sim: %s\n", e.what());
            return kExitEnvironment;
        }
    }

    // The outputs closed, the debugger told, and what the run's end means for the exit code.
    int end(int rc) {
        vb::Ring &r = *ring_;
        // The trace and the VCD are closed whatever happened, so that they end where the run did.
        const std::string failed = out_.finish(r.now());
        if (!failed.empty()) {
            if (run_)
                run_->report_output(failed);
            else
                std::fprintf(stderr, "ring sim: %s\n", failed.c_str());
            return kExitEnvironment;
        }
        if (dbg_) { // the debugger sees the target exit (the view is gone: lines go to stderr)
            dbg_->on_event = [](const std::string &e) {
                std::fprintf(stderr, "ring sim: %s\n", e.c_str());
            };
            dbg_->run_ended(0, kLingerMs);
        }
        if (run_ && run_->stop() == HeadlessRun::Stop::Signal)
            return run_->report_signal();
        // A chip node that got stuck is a failure of the run unless the scenario expects it.
        if (rc == kExitOk && !(run_ && run_->stop() != HeadlessRun::Stop::None)) {
            const auto stuck = unexpected_stuck(r, sc_ ? &*sc_ : nullptr);
            for (const std::string &s : stuck)
                std::fprintf(stderr, "ring sim: %s\n", s.c_str());
            if (!stuck.empty())
                rc = kExitCheckFailed;
        }
        if (run_ && run_->stop() == HeadlessRun::Stop::Debugger) {
            std::fprintf(stderr, "ring sim: the debugger ended the run at %s of virtual time%s\n",
                         seconds_text(r.now()).c_str(),
                         sc_ ? "; the scenario's checks after it were not made" : "");
            return sc_ ? kExitCheckFailed : kExitOk;
        }
        return rc;
    }

    const SimOptions &opt_;
    std::optional<Scenario> sc_;
    std::vector<unsigned> addresses_{1, 2, 3, 4};
    std::map<unsigned, std::string> chips_; // address -> image file ("" for the build's)
    Outputs out_;
    std::unique_ptr<vb::Ring> ring_;
    bool interactive_ = false;
    LogLines log_;
    std::optional<Play> play_;
    std::optional<HeadlessRun> run_;
    std::unique_ptr<ChipDebugger> dbg_;
    std::vector<bool> told_stuck_;
};

} // namespace

int run_sim(const SimOptions &opt) {
    return SimCommandRun(opt).run();
}

} // namespace ringtool
