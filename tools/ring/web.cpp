// `ring web`: the running ring served to browsers. The ring runs on the calling thread, paced to
// the wall clock as in the terminal view; the HTTP server (web_server.cpp) answers on threads of
// its own. The two meet in the Hub (web_hub.h): the ring thread hands it what happened (frames,
// notes, pin changes, the boards' state) in batches at most about 30 times a second, and takes
// from it the presses and controls the viewers sent. Each viewer gets the whole picture when it
// connects and then the batches as server-sent events.
#include "chip_debug.h"
#include "scenario.h"
#include "sim_run.h"
#include "view.h"
#include "web_access.h"
#include "web_hub.h"
#include "web_server.h"

#include "ringframe/frame.h"
#include "vboard/hd44780.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ringtool {

namespace {

using namespace web;

constexpr auto kPublishEvery = std::chrono::milliseconds(33);
// A press shorter than this is held this long in virtual time, so that the firmware's poll of
// the buttons sees it however briefly the pointer was down.
constexpr vb::Tick kMinHold = vb::from_ms(100);

// Collects what happens as the ring runs, and hands it to the hub in batches.
class Watch {
  public:
    Watch(WebSession &s, Hub &hub, PinChanges &pins, std::vector<bool> levels)
        : s_(s), hub_(hub), pins_(pins), levels_(std::move(levels)) {}

    void frame(const vb::Ring::FrameEvent &e) {
        vb::Ring &r = s_.ring;
        Json f;
        f["kind"] = "frame";
        f["t"] = e.received;
        f["node"] = r.node(e.index).address();
        f["fate"] = vb::fate_name(e.fate);
        f["text"] = ringframe::summary(e.bytes);
        f["bytes"] = hex_bytes(e.bytes);
        if (e.bytes.size() >= 2) {
            f["src"] = e.bytes[1] >> 4;
            f["dst"] = e.bytes[1] & 0x0F;
        }
        frames_.push_back(std::move(f));
    }
    void note(vb::Tick t, unsigned node, const std::string &what) {
        Json f;
        f["kind"] = "note";
        f["t"] = t;
        f["node"] = node;
        f["text"] = what;
        frames_.push_back(std::move(f));
    }
    void byte(const vb::Ring::ByteEvent &e) {
        if (e.dir == vb::Ring::ByteEvent::Dir::Tx)
            bytes_.emplace_back(e.index,
                                ByteCell{e.time, s_.ring.node(e.index).bit_ticks(), e.byte});
    }
    // Takes the pin changes before `end`, once every node has run to it.
    void pins_before(vb::Tick end) {
        for (const PinChanges::Change &c : pins_.take_before(end))
            if (levels_[c.signal] != c.level) {
                levels_[c.signal] = c.level;
                edges_.push_back({c.signal, c.t, c.level ? 1u : 0u});
            }
    }
    void check(const CheckResult &c) {
        checks_.push_back({{"line", c.check->line},
                           {"state", c.passed ? "passed" : "failed"},
                           {"at", c.time},
                           {"message", c.message}});
    }

    // The boards as they are now, and the controls.
    Json state(const Pacer &pace, const std::string &result) const {
        vb::Ring &r = s_.ring;
        Json st;
        st["t"] = r.now();
        st["paused"] = pace.paused();
        st["speed"] = pace.speed();
        st["fast"] = pace.fast();
        st["pace"] = pace.rate();
        st["result"] = result;
        // While the node waits for its debugger, where it waits too.
        std::string where = s_.dbg ? s_.dbg->where() : std::string();
        if (s_.dbg && where != s_.dbg->stopped_at()) {
            const std::string &at = s_.dbg->stopped_at();
            if (const size_t h = at.find("halted at"); h != std::string::npos)
                where += ", " + at.substr(h);
        }
        Json nodes = Json::array();
        for (size_t i = 0; i < r.size(); ++i) {
            vb::Node &n = r.node(i);
            const NodeView v = view_of(n);
            Json j;
            j["address"] = v.address;
            j["chip"] = v.chip;
            j["stuck"] = v.stuck;
            j["pace"] = paces_.of(i);
            j["halted"] = s_.opt.gdb && s_.opt.gdb->node == v.address ? where : "";
            j["display"] = n.has_display();
            j["lines"] = {codes(v.lines[0]), codes(v.lines[1])};
            j["cursor"] = {v.cursor.row, v.cursor.column, v.cursor.visible};
            Json cg = Json::array();
            if (const vb::Hd44780 *d = n.display())
                for (uint8_t a = 0; a < 64; ++a)
                    cg.push_back(d->cgram(a));
            j["cgram"] = std::move(cg);
            j["leds"] = v.leds;
            Json counts;
            for (size_t f = 0; f < vb::kFates; ++f)
                counts[vb::fate_name(static_cast<vb::Fate>(f))] =
                    r.counts(i).of(static_cast<vb::Fate>(f));
            j["counts"] = std::move(counts);
            nodes.push_back(std::move(j));
        }
        st["nodes"] = std::move(nodes);
        return st;
    }
    bool pending() const { return !frames_.empty() || !checks_.empty(); }
    void publish(const Pacer &pace, const std::string &result) {
        pins_before(s_.ring.now());
        if (!s_.dbg || s_.dbg->where().empty()) // the ring stands still while it is halted
            paces_.measure(s_.ring);
        hub_.publish(state(pace, result), std::exchange(frames_, {}), std::exchange(edges_, {}),
                     std::exchange(bytes_, {}), std::exchange(checks_, {}));
    }

  private:
    WebSession &s_;
    Hub &hub_;
    PinChanges &pins_;
    std::vector<bool> levels_; // of each signal, as last handed on
    NodePaces paces_;          // each node's own pace
    std::vector<Json> frames_;
    std::vector<std::array<uint64_t, 3>> edges_;
    std::vector<std::pair<size_t, ByteCell>> bytes_;
    std::vector<Json> checks_;
};

// The run loop of the page: runs the ring at the pace the controls ask for, carries out the
// viewers' commands, and publishes at most every 33 ms of wall time.
class WebRun final : public RunTo {
  public:
    enum class Stop { None, Signal, Output, Debugger };

    WebRun(WebSession &s, Hub &hub, Watch &watch)
        : s_(s), hub_(hub), watch_(watch), pace_(s.ring.now(), s.opt.speed, s.opt.fast) {}

    bool run_until(vb::Tick t) override {
        while (s_.ring.now() < t) {
            if (!go_on())
                return false;
            // Never past `t`: a scenario's check is made there.
            pace_.run(
                s_.ring, std::chrono::milliseconds(30), [&] { return !go_on(); }, t);
            serve();
            if (pace_.caught_up(s_.ring.now()))
                hub_.wait_for_command(std::chrono::milliseconds(8));
        }
        return true;
    }
    // After the end (or while a debugger holds the ring): commands and updates, nothing run.
    void serve() {
        for (ViewerCommand &c : hub_.take_commands())
            carry_out(c);
        const auto now = Clock::now();
        const bool changed = s_.ring.now() != published_at_ || watch_.pending() ||
                             controls_changed_ || now - last_publish_ > std::chrono::seconds(1);
        if (changed && now - last_publish_ >= kPublishEvery) {
            watch_.publish(pace_, result_);
            last_publish_ = now;
            published_at_ = s_.ring.now();
            controls_changed_ = false;
        }
    }
    void set_result(std::string r) {
        result_ = std::move(r);
        ended_ = true;
        controls_changed_ = true;
        last_publish_ = {};
    }
    bool ended() const { return ended_; }
    Stop stop() const { return stop_; }

  private:
    bool go_on() {
        if (Terminal::interrupted())
            stop_ = Stop::Signal;
        else if (s_.dbg && s_.dbg->kill_requested())
            stop_ = Stop::Debugger;
        else if (!s_.out.failure().empty())
            stop_ = Stop::Output;
        return stop_ == Stop::None;
    }
    void carry_out(ViewerCommand &c) {
        vb::Ring &r = s_.ring;
        switch (c.kind) {
        case ViewerCommand::Kind::Press: {
            auto &held = pressed_at_[c.node * 3 + static_cast<size_t>(c.button)];
            if (ended_ || held)
                break;
            r.press(c.node, c.button, r.now());
            held = r.now();
            break;
        }
        case ViewerCommand::Kind::Release: {
            auto &held = pressed_at_[c.node * 3 + static_cast<size_t>(c.button)];
            if (ended_ || !held)
                break;
            r.release(c.node, c.button, std::max(r.now(), *held + kMinHold));
            held.reset();
            break;
        }
        case ViewerCommand::Kind::Pause:
            pace_.set_paused(c.value != 0, r.now());
            break;
        case ViewerCommand::Kind::Speed:
            pace_.set_speed(c.value, r.now());
            break;
        case ViewerCommand::Kind::Fast:
            pace_.set_fast(c.value != 0, r.now());
            break;
        case ViewerCommand::Kind::Flush:
            if (s_.out.trace)
                s_.out.trace->flush();
            if (s_.out.vcd)
                s_.out.vcd->file().flush();
            break;
        }
        if (c.done)
            c.done->set_value();
        controls_changed_ = true;
    }

    WebSession &s_;
    Hub &hub_;
    Watch &watch_;
    Pacer pace_;
    Clock::time_point last_publish_{};
    vb::Tick published_at_ = vb::kNever;
    bool controls_changed_ = true;
    bool ended_ = false;
    std::string result_;
    // When each button (node by node) was pressed, while it is held.
    std::array<std::optional<vb::Tick>, 16 * 3> pressed_at_{};
    Stop stop_ = Stop::None;
};

// The scenario's checks for the page: each with its line of the file, waiting until made.
Json scenario_checks(const WebSession &s) {
    std::vector<std::string> lines;
    {
        std::ifstream in(s.opt.scenario);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    Json a = Json::array();
    for (const ringtool::Command &c : s.scenario->commands)
        if (c.is_check()) {
            std::string text = c.line >= 1 && static_cast<size_t>(c.line) <= lines.size()
                                   ? lines[static_cast<size_t>(c.line) - 1]
                                   : std::string();
            if (text.size() > 200)
                text.resize(200);
            a.push_back({{"line", c.line}, {"text", text}, {"state", "waiting"}});
        }
    return a;
}

// One `ring web` session, step by step: the waveform's signals wired, the server bound, the
// ring's events watched, the debugger's events and waits served, the address told, the ring run
// (a scenario, or until Ctrl-C), and what stopped it told.
class WebCommandRun {
  public:
    explicit WebCommandRun(WebSession &s) : s_(s), r_(s.ring) {}

    int run() {
        std::string err;
        const auto listen = parse_listen(s_.opt.web->listen, err);
        if (!listen) {
            std::fprintf(stderr, "ring web: --listen: %s\n", err.c_str());
            return kExitBadInput;
        }
        wire_signals();
        Hub hub(r_.addresses(), signals_);
        hub.set_initial_levels(initial_);
        if (s_.scenario)
            hub.set_checks(scenario_checks(s_));

        const bool loopback = is_loopback(listen->host);
        const std::string token = loopback ? std::string() : new_token();
        WebServer server(hub, s_, loopback, token);
        const int port = server.bind(listen->host, listen->port);
        if (port < 0) {
            std::fprintf(stderr, "ring web: cannot listen on %s:%d: %s\n", listen->host.c_str(),
                         listen->port, bind_error(listen->host, listen->port).c_str());
            return kExitEnvironment;
        }
        const std::string host =
            listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
        const std::string url = "http://" + host + ":" + std::to_string(port) + "/";

        Watch watch(s_, hub, pins_, initial_);
        watch_events(watch);
        catch_interrupts();
        WebRun run(s_, hub, watch);
        if (s_.dbg)
            serve_debugger(watch, run);

        server.start();
        std::fprintf(stderr, "ring web: the ring is on %s%s (Ctrl-C stops)\n", url.c_str(),
                     loopback ? "" : " for viewers, read-only");
        if (!loopback)
            std::fprintf(stderr,
                         "ring web: not a loopback address: to press and control, open "
                         "%s?token=%s\n",
                         url.c_str(), token.c_str());
        std::fflush(stderr);

        const int rc = play(watch, run, hub);
        run.serve();
        server.stop();
        return end(run, rc);
    }

  private:
    // The waveform: each link's line (a node's transmit line) and each node's LEDs.
    void wire_signals() {
        for (size_t i = 0; i < r_.size(); ++i) {
            vb::Node &n = r_.node(i);
            pins_.add_node();
            const unsigned next = r_.node((i + 1) % r_.size()).address();
            const size_t tx = signals_.size();
            signals_.push_back(std::to_string(n.address()) + ">" + std::to_string(next));
            initial_.push_back(n.tx_line().level_at(r_.now()));
            n.tx_line().on_edge([this, tx](vb::Tick t, bool level) { pins_.record(t, tx, level); });
            for (vb::Node::Led l : vb::Node::kLeds) {
                const vb::LedProbe &p = n.led_probe(l);
                const size_t sig = signals_.size();
                signals_.push_back("node " + std::to_string(n.address()) + " " + vb::Node::name(l));
                initial_.push_back(p.level());
                vb::Board &board = n.board();
                board.gpio(p.port()).on_change(
                    static_cast<uint16_t>(1u << p.pin()),
                    [this, sig, &board](unsigned, bool lv) { pins_.record(board.now(), sig, lv); });
            }
        }
    }

    // The ring's frames, notes and bytes to the page too, after whoever had them before.
    void watch_events(Watch &watch) {
        vb::Ring &r = r_;
        auto on_frame = r.on_frame;
        r.on_frame = [&watch, on_frame](const vb::Ring::FrameEvent &e) {
            if (on_frame)
                on_frame(e);
            watch.frame(e);
        };
        auto on_note = r.on_note;
        r.on_note = [&watch, &r, on_note](const vb::Ring::NoteEvent &e) {
            if (on_note)
                on_note(e);
            watch.note(e.time, r.node(e.index).address(), e.what);
        };
        auto on_byte = r.on_byte;
        r.on_byte = [&watch, on_byte](const vb::Ring::ByteEvent &e) {
            if (on_byte)
                on_byte(e);
            watch.byte(e);
        };
    }

    // The debugger's events in the page's log; while the node is halted the ring stands still
    // and the page stays live.
    void serve_debugger(Watch &watch, WebRun &run) {
        auto on_event = s_.dbg->on_event;
        s_.dbg->on_event = [this, &watch, on_event](const std::string &e) {
            if (on_event)
                on_event(e);
            watch.note(r_.now(), s_.opt.gdb->node, e);
        };
        s_.dbg->idle = [this, &run] {
            run.serve();
            if (Terminal::interrupted())
                s_.dbg->kill();
        };
    }

    // The scenario, or the ring until Ctrl-C; after a scenario's end the page stays until
    // Ctrl-C unless --exit-at-end.
    int play(Watch &watch, WebRun &run, Hub &hub) {
        int rc = kExitOk;
        if (s_.run_scenario) {
            rc = s_.run_scenario(run, [&](const CheckResult &c) { watch.check(c); });
            finished_ = run.stop() == WebRun::Stop::None;
            if (finished_) {
                run.set_result(rc == kExitOk ? "all checks passed" : "a check failed");
            }
        } else {
            run.run_until(vb::kNever);
        }
        if (finished_ && !s_.opt.web->exit_at_end) {
            std::fprintf(stderr,
                         "ring web: the scenario ended at %s; the page stays until Ctrl-C\n",
                         seconds_text(r_.now()).c_str());
            while (!Terminal::interrupted() && s_.out.failure().empty()) {
                run.serve();
                hub.wait_for_command(std::chrono::milliseconds(50));
            }
        }
        return rc;
    }

    int end(const WebRun &run, int rc) const {
        switch (run.stop()) {
        case WebRun::Stop::Signal:
            // Ctrl-C is how a session without a scenario (or one not yet at its end) ends.
            if (s_.run_scenario && !finished_)
                return 128 + interrupting_signal();
            return rc;
        case WebRun::Stop::Debugger:
            std::fprintf(stderr, "ring web: the debugger ended the run at %s of virtual time\n",
                         seconds_text(r_.now()).c_str());
            return s_.run_scenario ? kExitCheckFailed : kExitOk;
        default:
            return rc;
        }
    }

    WebSession &s_;
    vb::Ring &r_;
    std::vector<std::string> signals_;
    std::vector<bool> initial_;
    PinChanges pins_;
    bool finished_ = false; // the scenario reached its end
};

} // namespace

int run_web(WebSession &s) {
    return WebCommandRun(s).run();
}

// The trace and the VCD a viewer can download are written to a private directory unless the
// command line names files for them; the directory goes when the session ends.
int run_web_command(SimOptions opt) {
    std::string dir;
    if (opt.trace.empty() || opt.vcd.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ring-web-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::fprintf(stderr, "ring web: cannot make a directory for the session's trace: %s\n",
                         std::strerror(errno));
            return kExitEnvironment;
        }
        dir = tmpl;
        if (opt.trace.empty())
            opt.trace = dir + "/trace.jsonl";
        if (opt.vcd.empty())
            opt.vcd = dir + "/ring.vcd";
    }
    const int rc = run_sim(opt);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return rc;
}

} // namespace ringtool
