// `ring web`: the running ring served to browsers. The ring runs on the calling thread, paced to
// the wall clock as in the terminal view; the HTTP server answers on threads of its own. The two
// meet in the Hub: the ring thread hands it what happened (frames, notes, pin changes, the
// boards' state) in batches at most about 30 times a second, and takes from it the presses and
// controls the viewers sent. Each viewer gets the whole picture when it connects and then the
// batches as server-sent events.
#include "chip_debug.h"
#include "scenario.h"
#include "sim_run.h"
#include "view.h"
#include "web_assets.h"

#include "ringframe/frame.h"
#include "vboard/hd44780.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace ringtool {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How much of the past a viewer that connects is given, and what the server keeps: enough for
// the waveform's widest view and a long frame log, bounded so that a long session stays flat.
constexpr size_t kFramesKept = 400;
constexpr size_t kEdgesKept = 6000; // per signal
constexpr size_t kBytesKept = 2000; // per link
constexpr size_t kMessagesKept = 64;
constexpr auto kPublishEvery = std::chrono::milliseconds(33);
constexpr size_t kMaxStreams = 40;    // event streams open at once
constexpr size_t kServerThreads = 56; // the streams and the requests beside them
// A press shorter than this is held this long in virtual time, so that the firmware's poll of
// the buttons sees it however briefly the pointer was down.
constexpr vb::Tick kMinHold = vb::from_ms(100);

// --- what the page is told ------------------------------------------------------------------

std::string hex_bytes(const ringframe::Bytes &b) {
    return ringframe::to_hex(b);
}

// Display codes as numbers: the page draws each with the controller's own character pattern.
Json codes(const std::string &line) {
    Json a = Json::array();
    for (char c : line)
        a.push_back(static_cast<unsigned char>(c));
    return a;
}

struct Edge {
    vb::Tick t;
    bool level;
};
struct ByteCell {
    vb::Tick t;   // start bit
    vb::Tick bit; // bit time
    uint8_t byte;
};

// A command from a viewer, carried out by the ring thread between slices.
struct ViewerCommand {
    enum class Kind { Press, Release, Pause, Speed, Fast, Flush } kind;
    size_t node = 0;
    vb::Node::Button button = vb::Node::Button::BTN1;
    double value = 0;
    std::shared_ptr<std::promise<void>> done; // Flush: set when the outputs are flushed
};

// Where the ring thread and the server threads meet; every member under mu_.
class Hub {
  public:
    Hub(std::vector<unsigned> addresses, std::vector<std::string> signals)
        : addresses_(std::move(addresses)), signals_(std::move(signals)), edges_(signals_.size()),
          bytes_(addresses_.size()) {}

    // --- ring thread ---
    // Adds a batch and the state after it, and wakes the streams.
    void publish(Json state, std::vector<Json> frames, std::vector<std::array<uint64_t, 3>> edges,
                 std::vector<std::pair<size_t, ByteCell>> bytes, std::vector<Json> checks) {
        std::lock_guard lock(mu_);
        Json msg = state;
        msg["type"] = "update";
        msg["seq"] = ++seq_;
        Json fr = Json::array();
        for (Json &f : frames) {
            fr.push_back(f);
            frames_.push_back(std::move(f));
            if (frames_.size() > kFramesKept)
                frames_.pop_front();
        }
        msg["frames"] = std::move(fr);
        Json ed = Json::array();
        for (const auto &e : edges) {
            ed.push_back(e[0]);
            ed.push_back(e[1]);
            ed.push_back(e[2]);
            auto &list = edges_[e[0]];
            list.push_back(Edge{e[1], e[2] != 0});
            if (list.size() > kEdgesKept)
                list.pop_front();
        }
        msg["edges"] = std::move(ed);
        Json by = Json::array();
        for (const auto &[link, c] : bytes) {
            by.push_back({link, c.t, c.bit, c.byte});
            bytes_[link].push_back(c);
            if (bytes_[link].size() > kBytesKept)
                bytes_[link].pop_front();
        }
        msg["bytes"] = std::move(by);
        Json ch = Json::array();
        for (Json &c : checks) {
            ch.push_back(c);
            for (Json &known : checks_)
                if (known["line"] == c["line"])
                    known = c;
        }
        msg["checks"] = std::move(ch);
        state_ = std::move(state);
        messages_.emplace_back(seq_, msg.dump());
        if (messages_.size() > kMessagesKept)
            messages_.pop_front();
        cv_.notify_all();
    }
    void set_checks(Json checks) {
        std::lock_guard lock(mu_);
        checks_ = std::move(checks);
    }
    void set_initial_levels(std::vector<bool> levels) {
        std::lock_guard lock(mu_);
        initial_ = std::move(levels);
    }
    // The commands the viewers sent since the last call.
    std::vector<ViewerCommand> take_commands() {
        std::lock_guard lock(mu_);
        return std::exchange(commands_, {});
    }
    // Waits up to `d` for a command (the ring thread while it has nothing to run).
    void wait_for_command(Clock::duration d) {
        std::unique_lock lock(mu_);
        cmd_cv_.wait_for(lock, d, [&] { return !commands_.empty() || closed_; });
    }
    // Wakes every stream so that it ends.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        cmd_cv_.notify_all();
    }

    // --- server threads ---
    std::optional<size_t> index_of(unsigned address) const {
        for (size_t i = 0; i < addresses_.size(); ++i)
            if (addresses_[i] == address)
                return i;
        return std::nullopt;
    }
    void send(ViewerCommand c) {
        std::lock_guard lock(mu_);
        if (commands_.size() < 1000) // a flood of presses is cut, not queued for ever
            commands_.push_back(std::move(c));
        cmd_cv_.notify_all();
    }
    // Everything a viewer needs to draw the ring from scratch.
    std::string full(bool control) {
        std::lock_guard lock(mu_);
        Json msg = state_;
        msg["type"] = "full";
        msg["seq"] = seq_;
        msg["control"] = control;
        msg["ring"] = addresses_;
        msg["signals"] = signals_;
        Json init = Json::array();
        for (bool b : initial_)
            init.push_back(b ? 1 : 0);
        msg["initial"] = std::move(init);
        msg["frames"] = Json(std::vector<Json>(frames_.begin(), frames_.end()));
        Json ed = Json::array();
        for (size_t s = 0; s < edges_.size(); ++s)
            for (const Edge &e : edges_[s]) {
                ed.push_back(s);
                ed.push_back(e.t);
                ed.push_back(e.level ? 1 : 0);
            }
        msg["edges"] = std::move(ed);
        Json by = Json::array();
        for (size_t l = 0; l < bytes_.size(); ++l)
            for (const ByteCell &c : bytes_[l])
                by.push_back({l, c.t, c.bit, c.byte});
        msg["bytes"] = std::move(by);
        msg["checks"] = checks_;
        return msg.dump();
    }
    // The messages after `seq`, waiting up to `d` for one; empty on time-out. `behind` is set
    // when the stream fell so far behind that it needs the whole picture again.
    std::vector<std::string> after(uint64_t &seq, Clock::duration d, bool &behind, bool &closed) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, d, [&] { return seq_ > seq || closed_; });
        closed = closed_;
        std::vector<std::string> out;
        behind = !messages_.empty() && messages_.front().first > seq + 1 && seq_ > seq;
        if (behind)
            return out;
        for (const auto &[s, m] : messages_)
            if (s > seq)
                out.push_back(m);
        seq = seq_;
        return out;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_, cmd_cv_;
    const std::vector<unsigned> addresses_;
    const std::vector<std::string> signals_;
    bool closed_ = false;
    uint64_t seq_ = 0;
    std::vector<bool> initial_;
    Json state_ = Json::object();
    Json checks_ = Json::array();
    std::deque<Json> frames_;
    std::vector<std::deque<Edge>> edges_;
    std::vector<std::deque<ByteCell>> bytes_;
    std::deque<std::pair<uint64_t, std::string>> messages_;
    std::vector<ViewerCommand> commands_;
};

// --- where to listen, and who may press -----------------------------------------------------

struct Listen {
    std::string host = "127.0.0.1";
    int port = 8080;
};

std::optional<Listen> parse_listen(const std::string &text, std::string &error) {
    Listen l;
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        l.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']')
            l.host = l.host.substr(1, l.host.size() - 2);
        if (l.host.empty() || l.host.size() > 253) {
            error = "expected [ADDR:]PORT, e.g. 8080, 127.0.0.1:8080 or 0.0.0.0:8080, not '" +
                    text + "'";
            return std::nullopt;
        }
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        error =
            "expected [ADDR:]PORT with a TCP port 0 to 65535 (0: any free one), not '" + text + "'";
        return std::nullopt;
    }
    l.port = static_cast<int>(std::stoul(port));
    return l;
}

bool is_loopback(const std::string &host) {
    if (host == "localhost" || host == "::1")
        return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string new_token() {
    std::random_device rd;
    std::string t;
    static const char *digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        t += digits[rd() & 15];
    return t;
}

// Compares without stopping at the first difference, so that the time taken tells nothing.
bool same_token(const std::string &a, const std::string &b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

// Why binding failed, as the system says it (httplib only says that it did).
std::string bind_error(const std::string &host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return "no such address";
    std::string why = "cannot listen there";
    const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0)
            why = errno == EADDRINUSE ? "the port is in use" : std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return why;
}

// --- the ring's side --------------------------------------------------------------------------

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

// --- the server's side ------------------------------------------------------------------------

class WebServer {
  public:
    WebServer(Hub &hub, const WebSession &s, bool loopback, std::string token)
        : hub_(hub), s_(s), loopback_(loopback), token_(std::move(token)) {
        svr_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        svr_.set_payload_max_length(4096);
        svr_.set_read_timeout(3, 0);
        svr_.set_write_timeout(3, 0);
        svr_.set_keep_alive_timeout(3);
        svr_.set_keep_alive_max_count(100);
        // The library's default shares the port with any other server on it (SO_REUSEPORT): a
        // second `ring web` on the same port is to be refused, not served half the requests.
        svr_.set_socket_options([](int sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        routes();
    }
    ~WebServer() { stop(); }

    // Binds; the port taken (the one asked for, or a free one for 0), or -1.
    int bind(const std::string &host, int port) {
        if (port == 0)
            return svr_.bind_to_any_port(host);
        return svr_.bind_to_port(host, port) ? port : -1;
    }
    void start() {
        // Ctrl-C is for the ring thread: the server's threads (this one and the pool it makes)
        // keep it out, so that no request is cut short by it.
        thread_ = std::thread([this] {
            sigset_t block;
            sigemptyset(&block);
            for (int sig : {SIGINT, SIGTERM, SIGHUP})
                sigaddset(&block, sig);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            svr_.listen_after_bind();
        });
    }
    void stop() {
        hub_.close();
        svr_.stop();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    // May this request press and control? Loopback: anyone; elsewhere: the token. Either way the
    // request must carry the X-Ring-Control header, which a page of another site cannot send
    // without asking first (and the server answers no such question).
    bool allowed(const httplib::Request &req, httplib::Response &res) const {
        if (!req.has_header("X-Ring-Control")) {
            error(res, 403, "a control request carries the X-Ring-Control header");
            return false;
        }
        if (loopback_)
            return true;
        const std::string t = req.get_header_value("X-Ring-Token");
        if (t.empty()) {
            error(res, 403, "read-only: open the page with the token the server printed");
            return false;
        }
        if (!same_token(t, token_)) {
            error(res, 403, "wrong token");
            return false;
        }
        return true;
    }
    bool may_control(const httplib::Request &req) const {
        if (loopback_)
            return true;
        const std::string t = req.has_param("token") ? req.get_param_value("token") : std::string();
        return !t.empty() && same_token(t, token_);
    }
    static void error(httplib::Response &res, int status, const std::string &why) {
        res.status = status;
        res.set_content(why + "\n", "text/plain; charset=utf-8");
    }
    static void asset(httplib::Server &svr, const char *path, const WebAsset &a) {
        svr.Get(path, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(a.body.data(), a.body.size(), a.type);
        });
    }

    void routes() {
        asset(svr_, "/", web_asset("index.html"));
        asset(svr_, "/index.html", web_asset("index.html"));
        asset(svr_, "/style.css", web_asset("style.css"));
        asset(svr_, "/app.js", web_asset("app.js"));
        asset(svr_, "/glyphs.js", web_asset("glyphs.js"));

        svr_.Get("/api/state", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(hub_.full(may_control(req)), "application/json");
        });

        svr_.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
            if (streams_.fetch_add(1) >= kMaxStreams) {
                streams_.fetch_sub(1);
                error(res, 503, "too many viewers");
                return;
            }
            const bool control = may_control(req);
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Accel-Buffering", "no");
            auto seq = std::make_shared<uint64_t>(0);
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, seq, first, control](size_t, httplib::DataSink &sink) {
                    auto put = [&](const std::string &m) {
                        const std::string ev = "data: " + m + "\n\n";
                        return sink.write(ev.data(), ev.size());
                    };
                    if (*first) {
                        *first = false;
                        std::string full = hub_.full(control);
                        *seq = Json::parse(full, nullptr, false).value("seq", uint64_t{0});
                        return put(full);
                    }
                    bool behind = false, closed = false;
                    auto msgs = hub_.after(*seq, std::chrono::seconds(5), behind, closed);
                    if (closed)
                        return false;
                    if (behind) {
                        *first = true;
                        return true;
                    }
                    if (msgs.empty()) // keeps the connection (and the check that it lives)
                        return sink.write(":\n\n", 3);
                    for (const std::string &m : msgs)
                        if (!put(m))
                            return false;
                    return true;
                },
                [this](bool) { streams_.fetch_sub(1); });
        });

        svr_.Post("/api/button", [this](const httplib::Request &req, httplib::Response &res) {
            if (!allowed(req, res))
                return;
            const std::string node = req.get_param_value("node");
            const std::string button = req.get_param_value("button");
            const std::string action = req.get_param_value("action");
            std::optional<size_t> i;
            if (!node.empty() && node.size() <= 2 &&
                node.find_first_not_of("0123456789") == std::string::npos)
                i = hub_.index_of(static_cast<unsigned>(std::stoul(node)));
            if (!i)
                return error(res, 404, "no node '" + node.substr(0, 20) + "' in the ring");
            std::optional<vb::Node::Button> b;
            for (vb::Node::Button k : vb::Node::kButtons)
                if (button == vb::Node::name(k))
                    b = k;
            if (!b)
                return error(res, 404,
                             "no button '" + button.substr(0, 20) + "' (BTN1, BTN4, BTN7)");
            if (action != "press" && action != "release")
                return error(res, 400, "action: press or release");
            hub_.send(ViewerCommand{action == "press" ? ViewerCommand::Kind::Press
                                                      : ViewerCommand::Kind::Release,
                                    *i, *b, 0, nullptr});
            res.status = 204;
        });

        svr_.Post("/api/control", [this](const httplib::Request &req, httplib::Response &res) {
            if (!allowed(req, res))
                return;
            auto flag = [&](const char *name, ViewerCommand::Kind kind) {
                if (!req.has_param(name))
                    return true;
                const std::string v = req.get_param_value(name);
                if (v != "0" && v != "1")
                    return false;
                hub_.send(ViewerCommand{kind, 0, {}, v == "1" ? 1.0 : 0.0, nullptr});
                return true;
            };
            bool ok = flag("pause", ViewerCommand::Kind::Pause) &&
                      flag("fast", ViewerCommand::Kind::Fast);
            if (ok && req.has_param("speed")) {
                const std::string v = req.get_param_value("speed");
                char *end = nullptr;
                const double x = std::strtod(v.c_str(), &end);
                ok = !v.empty() && end == v.c_str() + v.size() && std::isfinite(x) && x > 0 &&
                     x <= 1024;
                if (ok)
                    hub_.send(ViewerCommand{ViewerCommand::Kind::Speed, 0, {}, x, nullptr});
            }
            if (!ok)
                return error(res, 400,
                             "control: pause=0|1, fast=0|1, speed=X (above 0, at most 1024)");
            res.status = 204;
        });

        download("/download/trace.jsonl", s_.opt.trace, "application/x-ndjson");
        download("/download/ring.vcd", s_.opt.vcd, "text/plain");

        svr_.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty())
                res.set_content(std::to_string(res.status) + "\n", "text/plain");
        });
        svr_.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
                error(res, 500, "the request could not be answered");
            });
    }

    // The session's trace or VCD as written so far (flushed by the ring thread first).
    void download(const char *route, const std::string &path, const char *type) {
        const std::string name = std::filesystem::path(route).filename().string();
        svr_.Get(route, [this, path, type, name](const httplib::Request &, httplib::Response &res) {
            if (path.empty())
                return error(res, 404, "not recorded in this session");
            auto done = std::make_shared<std::promise<void>>();
            auto flushed = done->get_future();
            hub_.send(ViewerCommand{ViewerCommand::Kind::Flush, 0, {}, 0, done});
            flushed.wait_for(std::chrono::seconds(2));
            std::error_code ec;
            const auto size = std::filesystem::file_size(path, ec);
            if (ec)
                return error(res, 404, "not recorded in this session");
            auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
            res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
            res.set_content_provider(
                static_cast<size_t>(size), type,
                [in](size_t offset, size_t length, httplib::DataSink &sink) {
                    char buf[1 << 16];
                    in->seekg(static_cast<std::streamoff>(offset));
                    in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                    const auto got = in->gcount();
                    if (got <= 0)
                        return false;
                    return sink.write(buf, static_cast<size_t>(got));
                });
        });
    }

    Hub &hub_;
    const WebSession &s_;
    bool loopback_;
    std::string token_;
    httplib::Server svr_;
    std::thread thread_;
    std::atomic<size_t> streams_{0};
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

} // namespace

int run_web(WebSession &s) {
    std::string err;
    const auto listen = parse_listen(s.opt.web->listen, err);
    if (!listen) {
        std::fprintf(stderr, "ring web: --listen: %s\n", err.c_str());
        return kExitBadInput;
    }
    vb::Ring &r = s.ring;

    // The waveform: each link's line (a node's transmit line) and each node's LEDs.
    std::vector<std::string> signals;
    std::vector<bool> initial;
    PinChanges pins;
    for (size_t i = 0; i < r.size(); ++i) {
        vb::Node &n = r.node(i);
        pins.add_node();
        const unsigned next = r.node((i + 1) % r.size()).address();
        const size_t tx = signals.size();
        signals.push_back(std::to_string(n.address()) + ">" + std::to_string(next));
        initial.push_back(n.tx_line().level_at(r.now()));
        n.tx_line().on_edge([&pins, tx](vb::Tick t, bool level) { pins.record(t, tx, level); });
        for (vb::Node::Led l : vb::Node::kLeds) {
            const vb::LedProbe &p = n.led_probe(l);
            const size_t sig = signals.size();
            signals.push_back("node " + std::to_string(n.address()) + " " + vb::Node::name(l));
            initial.push_back(p.level());
            vb::Board &board = n.board();
            board.gpio(p.port()).on_change(
                static_cast<uint16_t>(1u << p.pin()),
                [&pins, sig, &board](unsigned, bool lv) { pins.record(board.now(), sig, lv); });
        }
    }
    Hub hub(r.addresses(), signals);
    hub.set_initial_levels(initial);
    if (s.scenario)
        hub.set_checks(scenario_checks(s));

    const bool loopback = is_loopback(listen->host);
    const std::string token = loopback ? std::string() : new_token();
    WebServer server(hub, s, loopback, token);
    const int port = server.bind(listen->host, listen->port);
    if (port < 0) {
        std::fprintf(stderr, "ring web: cannot listen on %s:%d: %s\n", listen->host.c_str(),
                     listen->port, bind_error(listen->host, listen->port).c_str());
        return kExitEnvironment;
    }
    const std::string host =
        listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";

    Watch watch(s, hub, pins, initial);
    auto on_frame = r.on_frame;
    r.on_frame = [&, on_frame](const vb::Ring::FrameEvent &e) {
        if (on_frame)
            on_frame(e);
        watch.frame(e);
    };
    auto on_note = r.on_note;
    r.on_note = [&, on_note](const vb::Ring::NoteEvent &e) {
        if (on_note)
            on_note(e);
        watch.note(e.time, r.node(e.index).address(), e.what);
    };
    auto on_byte = r.on_byte;
    r.on_byte = [&, on_byte](const vb::Ring::ByteEvent &e) {
        if (on_byte)
            on_byte(e);
        watch.byte(e);
    };

    catch_interrupts();
    WebRun run(s, hub, watch);
    if (s.dbg) {
        auto on_event = s.dbg->on_event;
        s.dbg->on_event = [&, on_event](const std::string &e) {
            if (on_event)
                on_event(e);
            watch.note(r.now(), s.opt.gdb->node, e);
        };
        // While the node is halted the ring stands still; the page stays live.
        s.dbg->idle = [&] {
            run.serve();
            if (Terminal::interrupted())
                s.dbg->kill();
        };
    }

    server.start();
    std::fprintf(stderr, "ring web: the ring is on %s%s (Ctrl-C stops)\n", url.c_str(),
                 loopback ? "" : " for viewers, read-only");
    if (!loopback)
        std::fprintf(stderr,
                     "ring web: not a loopback address: to press and control, open "
                     "%s?token=%s\n",
                     url.c_str(), token.c_str());
    std::fflush(stderr);

    int rc = kExitOk;
    bool finished = false;
    if (s.run_scenario) {
        rc = s.run_scenario(run, [&](const CheckResult &c) { watch.check(c); });
        finished = run.stop() == WebRun::Stop::None;
        if (finished) {
            run.set_result(rc == kExitOk ? "all checks passed" : "a check failed");
        }
    } else {
        run.run_until(vb::kNever);
    }
    if (finished && !s.opt.web->exit_at_end) {
        std::fprintf(stderr, "ring web: the scenario ended at %s; the page stays until Ctrl-C\n",
                     seconds_text(r.now()).c_str());
        while (!Terminal::interrupted() && s.out.failure().empty()) {
            run.serve();
            hub.wait_for_command(std::chrono::milliseconds(50));
        }
    }
    run.serve();
    server.stop();

    switch (run.stop()) {
    case WebRun::Stop::Signal:
        // Ctrl-C is how a session without a scenario (or one not yet at its end) ends.
        if (s.run_scenario && !finished)
            return 128 + interrupting_signal();
        return rc;
    case WebRun::Stop::Debugger:
        std::fprintf(stderr, "ring web: the debugger ended the run at %s of virtual time\n",
                     seconds_text(r.now()).c_str());
        return s.run_scenario ? kExitCheckFailed : kExitOk;
    default:
        return rc;
    }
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
