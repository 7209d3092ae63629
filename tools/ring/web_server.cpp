/*
 * Serves the ring's page, state and controls over HTTP, with handlers running on the library's
 * pool threads. The constructor sets the limits and registers the routes; bind must then succeed
 * before start, and stop ends the streams before it joins the thread. State flows out through the
 * hub as a full picture followed by batches, while presses and controls are checked and handed to
 * the hub as commands. Open streams are counted in one atomic shared by the handlers, and each
 * stream keeps its own position.
 */
#include "web_server.h"

#include "web_access.h"
#include "web_assets.h"

#include <sys/socket.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace ringtool::web {

namespace {

constexpr size_t kMaxStreams = 40;    // event streams open at once
// An open stream holds its pool thread for as long as it lasts, so with all 40 streams open 16
// threads remain for pages, controls and downloads. Raise both figures together.
constexpr size_t kServerThreads = 56; // the streams and the requests beside them

} // namespace

// The hub and the session are kept by reference and must outlive the server; the token is its own
// copy.
WebServer::WebServer(Hub &hub, const WebSession &s, bool loopback, std::string token)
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
        // Lets a restarted server bind again while connections of the previous one still linger in
        // TIME_WAIT.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    routes();
}

int WebServer::bind(const std::string &host, int port) {
    if (port == 0)
        return svr_.bind_to_any_port(host);
    return svr_.bind_to_port(host, port) ? port : -1;
}

void WebServer::start() {
    // Ctrl-C is for the ring thread: the server's threads (this one and the pool it makes)
    // keep it out, so that no request is cut short by it.
    thread_ = std::thread([this] {
        // The mask must be set before listening: the pool's threads are created inside that call
        // and inherit it.
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        svr_.listen_after_bind();
    });
}

void WebServer::stop() {
    // Closing the hub first makes stream_events report the end of its stream; the join below has
    // to wait for the workers still busy with one.
    hub_.close();
    svr_.stop();
    // False when start was never called or stop has already run, so the destructor may call stop
    // again.
    if (thread_.joinable())
        thread_.join();
}

// On refusal the response is already filled in, so a caller just returns.
bool WebServer::allowed(const httplib::Request &req, httplib::Response &res) const {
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

// Takes the token from the query, since a browser's EventSource cannot add headers. The answer
// only shapes the picture the viewer gets; each press or control is checked again by allowed.
bool WebServer::may_control(const httplib::Request &req) const {
    if (loopback_)
        return true;
    const std::string t = req.has_param("token") ? req.get_param_value("token") : std::string();
    return !t.empty() && same_token(t, token_);
}

void WebServer::error(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

void WebServer::asset(httplib::Server &svr, const char *path, const WebAsset &a) {
    // The asset is captured by reference and read at each request, so it must outlive the server.
    svr.Get(path, [&a](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(a.body.data(), a.body.size(), a.type);
    });
}

void WebServer::routes() {
    asset(svr_, "/", web_asset("index.html"));
    asset(svr_, "/index.html", web_asset("index.html"));
    asset(svr_, "/style.css", web_asset("style.css"));
    asset(svr_, "/app.js", web_asset("app.js"));
    asset(svr_, "/glyphs.js", web_asset("glyphs.js"));
    state_routes();
    button_route();
    control_route();
    download("/download/trace.jsonl", s_.opt.trace, "application/x-ndjson");
    download("/download/ring.vcd", s_.opt.vcd, "text/plain");

    svr_.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // Keeps the text a handler gave through error(); only a bare status, such as that of an
        // unknown path, gets its number as the body.
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    svr_.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            error(res, 500, "the request could not be answered");
        });
}

void WebServer::state_routes() {
    svr_.Get("/api/state", [this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(hub_.full(may_control(req)), "application/json");
    });

    svr_.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
        // fetch_add returns the count before this stream: the 40th sees 39 and enters, the 41st
        // sees 40 and gives its place back.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            error(res, 503, "too many viewers");
            return;
        }
        const bool control = may_control(req);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        // The provider runs many times after this handler has returned, so the stream's position
        // lives on the heap, shared with the lambda.
        auto seq = std::make_shared<uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        // The library calls the provider until it returns false or the connection fails, then runs
        // the last lambda, which frees the stream's place.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seq, first, control](size_t, httplib::DataSink &sink) {
                return stream_events(sink, *seq, *first, control);
            },
            [this](bool) { streams_.fetch_sub(1); });
    });
}

bool WebServer::stream_events(httplib::DataSink &sink, uint64_t &seq, bool &first, bool control) {
    auto put = [&](const std::string &m) {
        const std::string ev = "data: " + m + "\n\n";
        return sink.write(ev.data(), ev.size());
    };
    if (first) {
        first = false;
        std::string full = hub_.full(control);
        // The number is read from the very picture being sent, so the batches asked for next
        // continue from what the viewer has.
        seq = Json::parse(full, nullptr, false).value("seq", uint64_t{0});
        return put(full);
    }
    bool behind = false, closed = false;
    auto msgs = hub_.after(seq, std::chrono::seconds(5), behind, closed);
    if (closed)
        return false;
    // Nothing is written here: the next call finds first set and sends a new full picture.
    if (behind) {
        first = true;
        return true;
    }
    // A line starting with a colon is a comment that the browser ignores; a failed write ends the
    // stream.
    if (msgs.empty()) // keeps the connection (and the check that it lives)
        return sink.write(":\n\n", 3);
    for (const std::string &m : msgs)
        if (!put(m))
            return false;
    return true;
}

void WebServer::button_route() {
    svr_.Post("/api/button", [this](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res))
            return;
        const std::string node = req.get_param_value("node");
        const std::string button = req.get_param_value("button");
        const std::string action = req.get_param_value("action");
        std::optional<size_t> i;
        // Checking for one or two digits first keeps stoul from throwing: "7" and "07" both give
        // 7, while "-1" and "123" end in the 404 below.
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
            return error(res, 404, "no button '" + button.substr(0, 20) + "' (BTN1, BTN4, BTN7)");
        if (action != "press" && action != "release")
            return error(res, 400, "action: press or release");
        hub_.send(ViewerCommand{action == "press" ? ViewerCommand::Kind::Press
                                                  : ViewerCommand::Kind::Release,
                                *i, *b, 0, nullptr});
        res.status = 204;
    });
}

void WebServer::control_route() {
    svr_.Post("/api/control", [this](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res))
            return;
        // True when the parameter is absent or was sent on, false only for a value other than 0 or
        // 1.
        auto flag = [&](const char *name, ViewerCommand::Kind kind) {
            if (!req.has_param(name))
                return true;
            const std::string v = req.get_param_value(name);
            if (v != "0" && v != "1")
                return false;
            hub_.send(ViewerCommand{kind, 0, {}, v == "1" ? 1.0 : 0.0, nullptr});
            return true;
        };
        // Fields are taken in the order pause, fast, speed, and the first bad one stops those
        // after it.
        bool ok =
            flag("pause", ViewerCommand::Kind::Pause) && flag("fast", ViewerCommand::Kind::Fast);
        if (ok && req.has_param("speed")) {
            const std::string v = req.get_param_value("speed");
            char *end = nullptr;
            const double x = std::strtod(v.c_str(), &end);
            // The end check refuses trailing text such as "2x", and isfinite refuses "inf" and
            // "nan", which strtod accepts; "0.5" and "1024" pass.
            ok =
                !v.empty() && end == v.c_str() + v.size() && std::isfinite(x) && x > 0 && x <= 1024;
            if (ok)
                hub_.send(ViewerCommand{ViewerCommand::Kind::Speed, 0, {}, x, nullptr});
        }
        if (!ok)
            return error(res, 400, "control: pause=0|1, fast=0|1, speed=X (above 0, at most 1024)");
        res.status = 204;
    });
}

void WebServer::download(const char *route, const std::string &path, const char *type) {
    // The saved file is named after the route, not the path on disk: "/download/ring.vcd" gives
    // "ring.vcd".
    const std::string name = std::filesystem::path(route).filename().string();
    svr_.Get(route, [this, path, type, name](const httplib::Request &, httplib::Response &res) {
        if (path.empty())
            return error(res, 404, "not recorded in this session");
        // Shared with the command, so the promise still exists if the flush is done after this
        // handler stopped waiting.
        auto done = std::make_shared<std::promise<void>>();
        auto flushed = done->get_future();
        hub_.send(ViewerCommand{ViewerCommand::Kind::Flush, 0, {}, 0, done});
        // The result is ignored: after two seconds the download goes on with what the file holds.
        flushed.wait_for(std::chrono::seconds(2));
        std::error_code ec;
        // Fixes the length announced to the client; what the ring appends later is not part of
        // this download.
        const auto size = std::filesystem::file_size(path, ec);
        if (ec)
            return error(res, 404, "not recorded in this session");
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content_provider(
            static_cast<size_t>(size), type,
            [in](size_t offset, size_t length, httplib::DataSink &sink) {
                // Sends at most 65536 bytes a call, and the library calls again with the offset
                // moved on: 150000 bytes go as 65536, 65536 and 18928.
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

} // namespace ringtool::web
