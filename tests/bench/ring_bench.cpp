// Ring figures: virtual seconds per wall second after start-up, the best of a few runs, for one
// idle node, rings of four and of fifteen nodes idle and under saturating traffic, the idle ring
// of four on three threads (more nodes than threads), a chip node alone and in a ring of four, a
// chip node with its display unplugged from reset; the time a node on a pseudo-terminal takes to
// acknowledge a frame; the peak memory of a fifteen-node ring over a minute of virtual time, and
// of fifteen chip nodes through their start-up; and the pace of `ring web` with five viewers
// beside the same ring headless, with its peak memory over a short and a three times longer
// session. Figures only: a benchmark, not a test; it always exits 0 (CI shows what it prints).
//
//   ring_bench [--seconds S] [--runs N] [--threads N] [--json]
//
// --threads: threads that run a ring's nodes (default: the CPUs it may run on, as `ring sim`
// takes them); --json prints
// {"one_idle": x, "four_idle": x, "four_loaded": x, "four_idle_three_threads": x,
//  "fifteen_idle": x, "fifteen_loaded": x,
//  "chip_idle": x, "four_idle_chip": x, "chip_unplugged": x, "pty_ack_ms": ms, "threads": n,
//  "fifteen_peak_mb": m, "fifteen_chip_peak_mb": m, "web_headless": x, "web_five_viewers": x,
//  "web_peak_mb": [m, m]} after the lines (null for a figure that could not be measured).
#ifdef RING_PROGRAM
#include "serial_port.h"
#endif
#include "vboard/node.h"
#include "vboard/ring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr vb::Tick kUp = vb::from_ms(3500); // start-up, not measured

struct Settings {
    double seconds = 10;                  // virtual seconds measured per run
    int runs = 3;                         // the best of this many
    unsigned threads = vb::usable_cpus(); // what `ring sim` takes by default
    bool threads_given = false;
    double memory_seconds = 60;
    bool json = false;
};

// Virtual seconds per wall second while `run_to` takes the system from `from` to `from + span`.
double rate(vb::Tick span, vb::Tick from, const std::function<void(vb::Tick)> &run_to) {
    const auto t0 = Clock::now();
    run_to(from + span);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return vb::to_seconds(span) / wall;
}

double best_of(const Settings &s, const std::function<double()> &one) {
    double best = 0;
    for (int k = 0; k < s.runs; ++k)
        best = std::max(best, one());
    return best;
}

vb::Ring::Options ring_options(unsigned nodes, unsigned threads) {
    vb::Ring::Options opt;
    for (unsigned a = 1; a <= nodes; ++a)
        opt.nodes.push_back(vb::Ring::NodeSpec{a, true, true});
    opt.threads = threads;
    return opt;
}

// Each node presses its buttons in turn, one every 60 ms (press 20 ms), and an extra sender on
// node 1's line adds a 14-byte frame from node 4 for node 3 every 20 ms: nodes keep forwarding,
// delivering, acknowledging and losing frames (the extra sender's frames collide with the last
// node's own now and then, as they would on a wire).
void load(vb::Ring &ring, vb::Tick end) {
    const vb::Node::Button buttons[] = {vb::Node::Button::BTN1, vb::Node::Button::BTN4,
                                        vb::Node::Button::BTN7};
    for (size_t i = 0; i < ring.size(); ++i) {
        unsigned k = 0;
        for (vb::Tick t = kUp + vb::from_ms(7) * i; t < end; t += vb::from_ms(60), ++k)
            ring.node(i).click(buttons[k % 3], t, vb::from_ms(20));
    }
    for (vb::Tick t = kUp; t < end; t += vb::from_ms(20))
        ring.inject(0, t, ringframe::make_frame(4, 3, "SATURATING-RNG"));
}

double one_idle(const Settings &s) {
    const vb::Tick span = vb::from_seconds(s.seconds);
    return best_of(s, [&] {
        vb::Node::Options opt;
        opt.address = 3;
        vb::Node node(opt);
        node.start();
        node.run_until(kUp);
        return rate(span, kUp, [&](vb::Tick t) { node.run_until(t); });
    });
}

void line(const char *what, double x, const char *unit, int decimals = 1) {
    std::printf("ring_bench: %-40s %8.*f %s\n", what, decimals, x, unit);
}

// How the ring ran its nodes over the measured span (the same in every run and for any number
// of threads): steps per virtual second, how many nodes ran in each, and how many ran side by
// side on average.
void steps_line(const char *what, const vb::Ring::Stats &a, const vb::Ring::Stats &b,
                double seconds) {
    const double steps = double(b.steps - a.steps) / seconds;
    const double serial = double(b.serial_steps - a.serial_steps) / seconds;
    const double side =
        b.longest > a.longest ? double(b.advanced - a.advanced) / double(b.longest - a.longest) : 0;
    const double runs =
        b.steps > a.steps ? double(b.node_runs - a.node_runs) / double(b.steps - a.steps) : 0;
    std::printf("ring_bench: %-40s %8.0f steps per virtual s (%.0f node after node), %.2f nodes "
                "run per step, %.2f side by side\n",
                what, steps, serial, runs, side);
}

double ring_rate(const Settings &s, unsigned nodes, bool loaded, const char *what,
                 unsigned threads = 0) {
    const vb::Tick span = vb::from_seconds(s.seconds);
    vb::Ring::Stats from, to;
    const double x = best_of(s, [&] {
        vb::Ring ring(ring_options(nodes, threads ? threads : s.threads));
        if (loaded)
            load(ring, kUp + span);
        ring.run_until(kUp);
        from = ring.stats();
        const double r = rate(span, kUp, [&](vb::Tick t) { ring.run_until(t); });
        to = ring.stats();
        return r;
    });
    line(what, x, "x");
    steps_line("  its steps", from, to, s.seconds);
    return x;
}

// Runs an idle fifteen-node ring for `seconds` in this process, for peak_memory(): host nodes,
// or with `chips` chip nodes.
int memory_child(double seconds, bool chips) {
    vb::Ring::Options opt = ring_options(15, vb::usable_cpus());
    if (chips)
        for (unsigned a = 1; a <= 15; ++a)
            opt.chips[a] = "";
    vb::Ring ring(opt);
    ring.run_until(vb::from_seconds(seconds));
    return 0;
}

// Peak resident memory, in MiB, of a fresh process that runs a fifteen-node ring for `seconds`
// (chip nodes with `chips`); 0 when it could not be measured.
double peak_memory(double seconds, bool chips) {
    const std::string secs = std::to_string(seconds);
    const pid_t pid = ::fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        ::execl("/proc/self/exe", "ring_bench", chips ? "--memory-child-chips" : "--memory-child",
                secs.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return double(ru.ru_maxrss) / 1024.0; // KiB
}

// --- the ring program: `ring web` watched, beside `ring sim` headless -------------------------

struct WebFigures {
    double headless = 0, five = 0, peak_short = 0, peak_long = 0;
};

#ifdef RING_PROGRAM
struct ProgramRun {
    double pace = 0;    // virtual s per wall s, start-up included
    double peak_mb = 0; // peak resident memory of the ring program
};

// A scenario of `seconds` virtual seconds in which the four nodes press their buttons in turn
// every 300 ms, so that frames keep travelling.
std::string busy_scenario(double seconds) {
    char path[] = "/tmp/ring-bench-XXXXXX.scn";
    const int fd = ::mkstemps(path, 4);
    if (fd < 0)
        return {};
    ::close(fd);
    std::ofstream f(path);
    f << "nodes 1,2,3,4\n";
    const char *buttons[] = {"BTN1", "BTN4", "BTN7"};
    int k = 0;
    for (double t = 3.5; t < seconds; t += 0.3, ++k)
        f << "at " << t << " click " << (k % 4) + 1 << " " << buttons[k % 3] << "\n";
    f << "run " << seconds << "\n";
    return path;
}

// Reads an event stream until the server ends it.
void viewer(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char req[] = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
        if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
}

// Runs the ring program on the scenario: `ring sim` headless with a trace and a VCD, or `ring
// web` as fast as it goes (which writes both for its downloads) with `viewers` streams open.
ProgramRun run_program(const Settings &s, bool web, int viewers, const std::string &scn,
                       double seconds) {
    ProgramRun r;
    int err[2];
    if (::pipe(err) != 0)
        return r;
    const std::string threads = std::to_string(s.threads);
    const std::string out = scn + ".out";
    std::vector<std::string> args{RING_PROGRAM};
    if (web)
        args.insert(args.end(), {"web", "--listen", "127.0.0.1:0", "--fast", "--exit-at-end"});
    else
        args.insert(args.end(), {"sim", "--trace", out + ".jsonl", "--vcd", out + ".vcd"});
    args.insert(args.end(), {"--scenario", scn, "--threads", threads});
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    std::vector<std::thread> watching;
    const std::string where = "on http://127.0.0.1:";
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
        const size_t at = text.find(where);
        if (web && watching.empty() && at != std::string::npos &&
            text.find('/', at + where.size()) != std::string::npos) {
            const int port = std::atoi(text.c_str() + at + where.size());
            for (int v = 0; v < viewers; ++v)
                watching.emplace_back(viewer, port);
        }
    }
    ::close(err[0]);
    int status = 0;
    struct rusage ru {};
    const bool ok =
        ::wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (std::thread &t : watching)
        t.join();
    std::remove((out + ".jsonl").c_str());
    std::remove((out + ".vcd").c_str());
    if (!ok) {
        std::fprintf(stderr, "ring_bench: %s did not run: %s\n", web ? "ring web" : "ring sim",
                     text.c_str());
        return r;
    }
    r.pace = seconds / wall;
    r.peak_mb = double(ru.ru_maxrss) / 1024.0;
    return r;
}

WebFigures bench_web(const Settings &s) {
    WebFigures w;
    const double secs = std::max(20.0, 10 * s.seconds);
    const std::string scn = busy_scenario(secs);
    if (scn.empty())
        return w;
    for (int k = 0; k < s.runs; ++k) {
        w.headless = std::max(w.headless, run_program(s, false, 0, scn, secs).pace);
        const ProgramRun five = run_program(s, true, 5, scn, secs);
        w.five = std::max(w.five, five.pace);
        w.peak_short = five.peak_mb;
    }
    std::remove(scn.c_str());
    const std::string longer = busy_scenario(3 * secs);
    if (!longer.empty()) {
        w.peak_long = run_program(s, true, 5, longer, 3 * secs).peak_mb;
        std::remove(longer.c_str());
    }
    char what[80];
    std::snprintf(what, sizeof what, "ring of four, %g s busy, headless", secs);
    line(what, w.headless, "x", 2);
    line("  the same in ring web, five viewers", w.five, "x", 2);
    std::printf("ring_bench: %-40s %8.1f %%\n", "  web pace of headless",
                100 * w.five / w.headless);
    std::snprintf(what, sizeof what, "  ring web peak memory, %g s and %g s", secs, 3 * secs);
    std::printf("ring_bench: %-40s %8.1f and %.1f MiB\n", what, w.peak_short, w.peak_long);
    return w;
}
#endif

bool parse(int argc, char **argv, Settings &s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double &out, double low) {
            if (i + 1 >= argc)
                return false;
            char *end = nullptr;
            out = std::strtod(argv[++i], &end);
            return *end == '\0' && out >= low;
        };
        double v = 0;
        if (a == "--json") {
            s.json = true;
        } else if (a == "--seconds" && value(v, 0.001)) {
            s.seconds = v;
        } else if (a == "--runs" && value(v, 1)) {
            s.runs = static_cast<int>(v);
        } else if (a == "--threads" && value(v, 1)) {
            s.threads = static_cast<unsigned>(v);
            s.threads_given = true;
        } else if (a == "--memory-seconds" && value(v, 0.001)) {
            s.memory_seconds = v;
        } else {
            return false;
        }
    }
    return true;
}

// Chip nodes (the chip image on the emulated core) run at about real time, so they are measured
// over a shorter span than the host nodes, and started up once: the best of `runs` consecutive
// spans after start-up (an idle node stays idle).
vb::Tick chip_span(const Settings &s) {
    return std::min(vb::from_seconds(s.seconds), vb::from_seconds(2));
}
double best_span(const Settings &s, const std::function<void(vb::Tick)> &run_to) {
    double best = 0;
    vb::Tick from = kUp;
    for (int k = 0; k < s.runs; ++k, from += chip_span(s))
        best = std::max(best, rate(chip_span(s), from, run_to));
    return best;
}

// One idle chip node: its main loop polling the buttons under the 1 us SysTick.
double bench_idle_chip_node(const Settings &s) {
    vb::Node::Options opt;
    opt.address = 3;
    opt.chip = true;
    vb::Node node(opt);
    node.start();
    node.run_until(kUp);
    const uint64_t n0 = node.chip()->instructions();
    const double x = best_span(s, [&](vb::Tick t) { node.run_until(t); });
    line("one idle chip node", x, "x", 2);
    std::printf("ring_bench:   (%.1f M guest instructions per virtual s)\n",
                double(node.chip()->instructions() - n0) /
                    vb::to_seconds(chip_span(s) * static_cast<vb::Tick>(s.runs)) / 1e6);
    return x;
}

// The idle ring of four with node 3 as a chip node.
double bench_ring_with_a_chip_node(const Settings &s) {
    vb::Ring::Options opt = ring_options(4, s.threads);
    opt.chips = {{3, ""}};
    vb::Ring ring(opt);
    ring.run_until(kUp);
    const double x = best_span(s, [&](vb::Tick t) { ring.run_until(t); });
    line("ring of four, idle, node 3 a chip node", x, "x", 2);
    return x;
}

// A chip node whose display is unplugged, from reset over the first kUnpluggedSpan (its start-up
// writes the display, and every display access waits for the driver to give up), against the
// same node with its display: virtual seconds per wall second, one run each.
constexpr vb::Tick kUnpluggedSpan = vb::from_seconds(4);
double bench_unplugged_chip_node() {
    double x[2] = {};
    for (bool display : {true, false}) {
        vb::Node::Options opt;
        opt.address = 3;
        opt.chip = true;
        opt.display = display;
        vb::Node node(opt);
        node.start();
        x[display ? 0 : 1] = rate(kUnpluggedSpan, 0, [&](vb::Tick t) { node.run_until(t); });
    }
    line("chip node from reset, display plugged", x[0], "x", 2);
    line("chip node from reset, display unplugged", x[1], "x", 2);
    return x[1];
}

#ifdef RING_PROGRAM
// `ring node --addr 3` in real time on a pseudo-terminal, as a child process: the path of its
// terminal once it says it is ready.
class PtyNode {
  public:
    explicit PtyNode(bool chip) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its lines on either stream: the terminal's path, "ready".
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
            const char *argv[] = {
                RING_PROGRAM, "node", "--addr", "3", "--seconds", "120", chip ? "--chip" : nullptr,
                nullptr};
            ::execv(RING_PROGRAM, const_cast<char *const *>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0) {
            pid_ = 0;
            return;
        }
    }
    ~PtyNode() {
        if (out_ >= 0)
            ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PtyNode(const PtyNode &) = delete;
    PtyNode &operator=(const PtyNode &) = delete;

    // Waits (up to `seconds` of wall time) for the node to be ready; its terminal's path, or ""
    // when it did not get there.
    std::string wait_ready(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (out_ >= 0 && Clock::now() < until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                return "";
            text_.append(buf, static_cast<size_t>(n));
            const size_t at = text_.find("serial port /dev/");
            if (at != std::string::npos && text_.find("\nready\n") != std::string::npos) {
                const size_t from = at + std::strlen("serial port ");
                return text_.substr(from, text_.find(' ', from) - from);
            }
        }
        return "";
    }

  private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string text_;
};

// What `ring send --wait-ack` reports for a frame from node 1 to the node on `path`: the wall
// time from the frame's bytes having been taken to the end of the node's acknowledge, in ms;
// a negative value when none came within a second.
double ack_ms(const std::string &path) {
    ringtool::SerialPort port = ringtool::SerialPort::open_device(path);
    port.write_all(ringframe::make_frame(1, 3, "HELLO"), 3000);
    const auto t0 = Clock::now();
    ringframe::FrameParser parser;
    uint8_t buf[64];
    while (Clock::now() - t0 < std::chrono::seconds(1)) {
        const size_t n = port.read_some(buf, 5);
        for (size_t i = 0; i < n; ++i)
            if (parser.push(buf[i]) == ringframe::FrameParser::Event::Complete &&
                ringframe::frame_is_ack(parser.frame()) &&
                ringframe::frame_src(parser.frame()) == 3)
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return -1;
}

// The median of a few acknowledge times of a host node and of a chip node, each on its own
// pseudo-terminal; the chip node's, or a negative value when it could not be measured.
double bench_pty_ack() {
    constexpr int kFrames = 7;
    double chip_ms = -1;
    PtyNode host(false), chip(true);
    for (PtyNode *n : {&host, &chip}) {
        const bool is_chip = n == &chip;
        const char *what =
            is_chip ? "pty: chip node acknowledges after" : "pty: host node acknowledges after";
        try {
            const std::string path = n->wait_ready(30);
            if (path.empty())
                throw std::runtime_error("the node did not start");
            std::vector<double> ms;
            for (int k = 0; k < kFrames; ++k) {
                const double t = ack_ms(path);
                if (t < 0)
                    throw std::runtime_error("no acknowledge within a second");
                ms.push_back(t);
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the node settles
            }
            std::sort(ms.begin(), ms.end());
            char text[96];
            std::snprintf(text, sizeof text, "ms (median of %d; %.1f to %.1f)", kFrames, ms.front(),
                          ms.back());
            line(what, ms[kFrames / 2], text);
            if (is_chip)
                chip_ms = ms[kFrames / 2];
        } catch (const std::exception &e) {
            std::printf("ring_bench: %-40s not measured (%s)\n", what, e.what());
        }
    }
    return chip_ms;
}
#else
double bench_pty_ack() {
    return -1; // built without the ring program
}
#endif

// A figure for the JSON line: null when it was not measured.
std::string json_figure(double x, int decimals) {
    if (x < 0)
        return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, x);
    return b;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0)
        return memory_child(std::atof(argv[2]), false);
    if (argc == 3 && std::strcmp(argv[1], "--memory-child-chips") == 0)
        return memory_child(std::atof(argv[2]), true);
    Settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr, "usage: ring_bench [--seconds S] [--runs N] [--threads N] "
                             "[--memory-seconds S] [--json]\n");
        return 2;
    }
    try {
        std::printf("ring_bench: virtual s per wall s, best of %d runs of %g s; %u thread%s%s, "
                    "at most one a node\n",
                    s.runs, s.seconds, s.threads, s.threads == 1 ? "" : "s",
                    s.threads_given ? "" : " (the CPUs it may run on)");
        // The memory first: a child process's peak counts what it had from this process at
        // the fork, which the benchmarks of chip nodes would have grown.
        const double mb = peak_memory(s.memory_seconds, false);
        // Start-up, where the chip nodes translate most of the code they run.
        constexpr double kChipMemorySeconds = 0.5;
        const double chip_mb = peak_memory(kChipMemorySeconds, true);
        const double one = one_idle(s);
        line("one idle node", one, "x");
        const double four_idle = ring_rate(s, 4, false, "ring of four, idle");
        const double four_loaded = ring_rate(s, 4, true, "ring of four, saturating traffic");
        // More nodes than threads: the nodes' work spread over the threads.
        const double four_on_three =
            ring_rate(s, 4, false, "ring of four, idle, on three threads", 3);
        const double fifteen_idle = ring_rate(s, 15, false, "ring of fifteen, idle");
        const double fifteen_loaded = ring_rate(s, 15, true, "ring of fifteen, saturating traffic");
        const double chip = bench_idle_chip_node(s);
        const double four_chip = bench_ring_with_a_chip_node(s);
        const double unplugged = bench_unplugged_chip_node();
        const double pty_ack = bench_pty_ack();
        char what[64];
        std::snprintf(what, sizeof what, "ring of fifteen, %g s: peak memory", s.memory_seconds);
        line(what, mb, "MiB");
        std::snprintf(what, sizeof what, "fifteen chip nodes, %g s: peak memory",
                      kChipMemorySeconds);
        line(what, chip_mb, "MiB");
        std::fflush(stdout);
        WebFigures web;
#ifdef RING_PROGRAM
        web = bench_web(s);
#endif
        if (s.json)
            std::printf(
                "{\"one_idle\": %.1f, \"four_idle\": %.1f, \"four_loaded\": %.1f, "
                "\"four_idle_three_threads\": %.1f, "
                "\"fifteen_idle\": %.1f, \"fifteen_loaded\": %.1f, \"chip_idle\": %.2f, "
                "\"four_idle_chip\": %.2f, \"chip_unplugged\": %.2f, \"pty_ack_ms\": %s, "
                "\"threads\": %u, \"fifteen_peak_mb\": %.1f, \"fifteen_chip_peak_mb\": %.1f, "
                "\"web_headless\": %.2f, \"web_five_viewers\": %.2f, "
                "\"web_peak_mb\": [%.1f, %.1f]}\n",
                one, four_idle, four_loaded, four_on_three, fifteen_idle, fifteen_loaded, chip,
                four_chip, unplugged, json_figure(pty_ack, 1).c_str(), s.threads, mb, chip_mb,
                web.headless, web.five, web.peak_short, web.peak_long);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring_bench: %s\n", e.what());
    }
    return 0;
}
