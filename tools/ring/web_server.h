// `ring web`'s HTTP side: the page's files, its state and event stream, the presses and controls
// it sends (checked against who may control), and the session's trace and VCD to download. It
// answers on threads of its own and reaches the ring only through the Hub.
#pragma once
#include "sim_run.h"
#include "web_assets.h"
#include "web_hub.h"

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace ringtool::web {

class WebServer {
  public:
    WebServer(Hub &hub, const WebSession &s, bool loopback, std::string token);
    ~WebServer() { stop(); }

    // Binds; the port taken (the one asked for, or a free one for 0), or -1.
    int bind(const std::string &host, int port);
    // Serves on a thread of its own.
    void start();
    void stop();

  private:
    // May this request press and control? Loopback: anyone; elsewhere: the token. Either way the
    // request must carry the X-Ring-Control header, which a page of another site cannot send
    // without asking first (and the server answers no such question).
    bool allowed(const httplib::Request &req, httplib::Response &res) const;
    // May the viewer of this page (its ?token=) press and control?
    bool may_control(const httplib::Request &req) const;
    static void error(httplib::Response &res, int status, const std::string &why);
    static void asset(httplib::Server &svr, const char *path, const WebAsset &a);

    void routes();
    // The whole picture, and then its changes as server-sent events.
    void state_routes();
    // The next part of a viewer's event stream: the whole picture first (and again when it fell
    // behind), then each batch, a comment while nothing happens. False ends the stream.
    bool stream_events(httplib::DataSink &sink, uint64_t &seq, bool &first, bool control);
    void button_route();
    void control_route();
    // The session's trace or VCD as written so far (flushed by the ring thread first).
    void download(const char *route, const std::string &path, const char *type);

    Hub &hub_;
    const WebSession &s_;
    bool loopback_;
    std::string token_;
    httplib::Server svr_;
    std::thread thread_;
    std::atomic<size_t> streams_{0};
};

} // namespace ringtool::web
