// `ring node`: one virtual node in real time, its serial port bridged to a pseudo-terminal or a
// real serial device, so that it can sit in a ring of real boards or talk to a PC program.
#include "chip_debug.h"
#include "chip_images.h"
#include "commands.h"
#include "output.h"
#include "scenario.h"
#include "serial_port.h"
#include "sim_run.h"
#include "trace.h"
#include "view.h"

#include "ringframe/frame.h"
#include "vboard/node.h"
#include "vboard/serial_line.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

namespace ringtool {

namespace {

using Clock = std::chrono::steady_clock;

// 9600 baud in board ticks: exactly 7500.
constexpr vb::Tick kBit9600 = vb::kTicksPerSecond / 9600;

std::string frame_text(const char *dir, vb::Tick t, const ringframe::Bytes &f) {
    char head[32];
    std::snprintf(head, sizeof head, "%11.6f  %-3s  ", vb::to_seconds(t), dir);
    return head + ringframe::summary(f);
}

// One `ring node`, step by step: the chip image checked, the node built, its port opened and
// bridged to the node's serial line, a debugger started, the view set up, the node run in real
// time, and its end told. A step that returns an exit code ends the run there.
class NodeCommandRun {
  public:
    explicit NodeCommandRun(const NodeOptions &opt) : opt_(opt) {}

    int run() {
        // From the start: a signal that comes once the port is announced stops the node as it
        // should, with its message.
        catch_interrupts();
        for (auto step : {&NodeCommandRun::check_chip, &NodeCommandRun::build_node,
                          &NodeCommandRun::open_port, &NodeCommandRun::start_debugger})
            if (auto rc = (this->*step)())
                return *rc;
        make_view();
        return end(run_in_real_time());
    }

  private:
    static Step fail(int rc, const std::string &message) {
        return fail_step("ring node", rc, message);
    }

    // A line in the view's log, or on standard output without the view.
    void note(const std::string &s) {
        if (view_) {
            log_.push_back(s);
            if (log_.size() > 200)
                log_.pop_front();
        } else {
            stdout_line(s);
        }
    }
    // What the user needs at once (where to connect) goes to standard error straight away, as
    // ring sim's, and into the view's log.
    void announce(const std::string &s) {
        std::fprintf(stderr, "%s\n", s.c_str());
        std::fflush(stderr);
        if (view_)
            note(s);
    }

    Step check_chip() {
        if (!opt_.chip)
            return kGoOn;
        if (auto why = vb::Chip::engine_missing())
            return fail(kExitEnvironment, *why);
        // The build's image (not one given with --image): there, and not older than its sources.
        if (opt_.image.empty()) {
            if (auto missing = chip_image_missing(opt_.address))
                return fail(kExitEnvironment, *missing);
            if (auto stale = chip_image_stale(opt_.address))
                std::fprintf(stderr, "ring node: warning: %s\n", stale->c_str());
        }
        return kGoOn;
    }

    Step build_node() {
        try {
            vb::Node::Options no;
            no.address = opt_.address;
            no.crystal = opt_.crystal;
            no.display = opt_.display;
            no.chip = opt_.chip;
            no.image = opt_.image;
            node_ = std::make_unique<vb::Node>(no);
        } catch (const vb::ImageError &e) {
            return fail(kExitBadInput, e.what());
        } catch (const std::exception &e) {
            return fail(kExitEnvironment, e.what());
        }
        if (auto w = node_->image_warning())
            std::fprintf(stderr, "ring node: warning: %s\n", w->c_str());
        return kGoOn;
    }

    // The port, announced, and bridged: what the node sends goes out to the port once its stop
    // bit has ended in virtual time; what comes in goes onto the node's receive line.
    Step open_port() {
        try {
            port_.emplace(opt_.serial.empty() ? SerialPort::create_pty()
                                              : SerialPort::open_device(opt_.serial));
        } catch (const std::exception &e) {
            return fail(kExitEnvironment, e.what());
        }
        view_ = ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
        announce(
            "ring node " + std::to_string(opt_.address) + ": serial port " + port_->path() +
            (opt_.serial.empty() ? " (pseudo-terminal: open it at 9600 8N1)" : " at 9600 8N1"));
        node_->board().usart3().on_tx_byte = [this](vb::Tick start, uint8_t b, vb::Tick bit) {
            outq_.push_back(Out{start + 10 * bit, b});
            if (tx_frames_.push(b) == ringframe::FrameParser::Event::Complete)
                note(frame_text("out", start, tx_frames_.frame()));
        };
        in_.emplace(node_->rx_line(), kBit9600);
        node_->start();
        return kGoOn;
    }

    // A debugger: the node waits halted at its reset vector. Wall time spent halted is taken out
    // of the pace, so that the node goes on from where it stopped rather than racing to catch up;
    // bytes that arrive on the port meanwhile are taken when it goes on.
    Step start_debugger() {
        wall0_ = Clock::now();
        if (!opt_.gdb)
            return kGoOn;
        try {
            dbg_ = std::make_unique<ChipDebugger>(*node_->chip(), opt_.address, *opt_.gdb);
            dbg_->interrupted = [] { return Terminal::interrupted(); };
        } catch (const gdb::PortError &e) {
            return fail(kExitEnvironment, std::string("--gdb: ") + e.what());
        }
        dbg_->on_event = [this](const std::string &e) {
            if (view_)
                note(e);
            else
                std::fprintf(stderr, "ring node: %s\n", e.c_str());
        };
        dbg_->halt_at_start();
        node_->on_chip_stop = [this](const vb::Chip::Stop &st) {
            const auto halted_at = Clock::now();
            dbg_->stopped(st);
            wall0_ += Clock::now() - halted_at;
        };
        announce("ring node " + std::to_string(opt_.address) +
                 ": waits for a debugger on 127.0.0.1:" + std::to_string(dbg_->port()) +
                 " (gdb-multiarch " + node_->chip()->image().path() +
                 " -ex 'target remote 127.0.0.1:" + std::to_string(dbg_->port()) + "')");
        return kGoOn;
    }

    void make_view() {
        if (view_)
            term_ = std::make_unique<Terminal>();
        if (dbg_) // halted, q (in the view) or a signal ends the run
            dbg_->idle = [this] {
                draw();
                for (Terminal::KeyPress k = term_ ? term_->read_key(0) : Terminal::KeyPress{};
                     k.key != Terminal::Key::None; k = term_->read_key(0))
                    if (k.key == Terminal::Key::Char && (k.c == 'q' || k.c == 'Q'))
                        dbg_->kill();
                if (Terminal::interrupted())
                    dbg_->kill();
            };
    }

    // The view: a status line, the node's box, the log and the keys, about 20 times a second.
    void draw() {
        if (!term_ || Clock::now() - last_draw_ <= std::chrono::milliseconds(50))
            return;
        last_draw_ = Clock::now();
        std::vector<std::string> screen;
        char head[160];
        std::snprintf(head, sizeof head, " ring node %u on %s   t %9.3f s", opt_.address,
                      port_->path().c_str(), vb::to_seconds(node_->now()));
        std::string status = head;
        if (pace_ > 0) {
            char p[64];
            std::snprintf(p, sizeof p, "   speed x%s, running at x%.2f%s",
                          speed_text(opt_.speed).c_str(), pace_,
                          keep_up_.behind() ? " (cannot keep up)" : "");
            status += p;
        }
        if (dbg_ && !dbg_->where().empty())
            status += "   " + dbg_->where();
        screen.push_back("\x1b[1m" + status + "\x1b[0m");
        for (std::string &r : render_boxes({view_of(*node_)}, 1, BoxStyle{locale_is_utf8(), true}))
            screen.push_back(std::move(r));
        const auto [rows, cols] = term_->size();
        const size_t fixed = screen.size() + 2;
        const size_t log_rows = rows > fixed ? rows - fixed : 0;
        screen.push_back("");
        const size_t first = log_.size() > log_rows ? log_.size() - log_rows : 0;
        for (size_t k = first; k < log_.size(); ++k)
            screen.push_back(log_[k].substr(0, cols));
        for (size_t k = log_.size() - first; k < log_rows; ++k)
            screen.push_back("");
        screen.push_back(std::string("\x1b[7m 1 4 7: press BTN1/4/7   q: quit\x1b[0m"));
        term_->draw(screen);
    }

    // The bytes whose stop bit has ended go out to the port.
    void put_out() {
        while (!outq_.empty() && outq_.front().done <= node_->now()) {
            pending_out_.push_back(outq_.front().byte);
            outq_.pop_front();
        }
        if (!pending_out_.empty()) {
            const size_t n = port_->write_some(pending_out_);
            pending_out_.erase(pending_out_.begin(),
                               pending_out_.begin() + static_cast<std::ptrdiff_t>(n));
            // Nobody reading: keep the most recent bytes only, as a line would lose them.
            if (pending_out_.size() > 4096)
                pending_out_.erase(pending_out_.begin(), pending_out_.end() - 4096);
        }
    }
    // Bytes that came in go onto the line at the node's present time (waiting up to `wait_ms`
    // for some).
    void take_in(int wait_ms) {
        uint8_t buf[256];
        const size_t n = port_->read_some(buf, wait_ms);
        for (size_t i = 0; i < n; ++i) {
            in_->send(node_->now(), buf[i]);
            if (rx_frames_.push(buf[i]) == ringframe::FrameParser::Event::Complete)
                note(frame_text("in", node_->now(), rx_frames_.frame()));
        }
    }

    // The node's own pace, measured over about a second. One that falls more than half a second
    // of virtual time behind the wall clock cannot keep up, and its line timing is then slower
    // than the port's: said once, and again once it has caught up (its virtual time back within
    // 50 ms of the wall clock's).
    void measure_pace(double wall, vb::Tick target) {
        if (const auto now = Clock::now(); now - pace_wall_ >= std::chrono::seconds(1)) {
            pace_ = vb::to_seconds(node_->now() - pace_virt_) /
                    std::chrono::duration<double>(now - pace_wall_).count();
            pace_wall_ = now;
            pace_virt_ = node_->now();
        }
        const KeepUp::Change c = keep_up_.update(node_->now(), target);
        if (c == KeepUp::Change::None)
            return;
        if (c == KeepUp::Change::FellBehind && pace_ == 0) // not a second yet: so far
            pace_ = vb::to_seconds(node_->now()) / std::max(wall, 1e-3);
        char line[200];
        if (c == KeepUp::Change::FellBehind)
            std::snprintf(line, sizeof line,
                          "node %u cannot keep up with x%s: it runs at x%.2f, so its serial "
                          "timing is slower than the port's",
                          opt_.address, speed_text(opt_.speed).c_str(), pace_);
        else
            std::snprintf(line, sizeof line,
                          "node %u keeps up with x%s again: its serial timing is the port's",
                          opt_.address, speed_text(opt_.speed).c_str());
        if (view_)
            note(line);
        else
            std::fprintf(stderr, "ring node: %s%s\n",
                         c == KeepUp::Change::FellBehind ? "warning: " : "", line);
    }

    // The view's keys: 1 4 7 press a button; false for q.
    bool keys() {
        for (;;) {
            const Terminal::KeyPress k = term_->read_key(0);
            if (k.key == Terminal::Key::None)
                return true;
            if (k.key != Terminal::Key::Char)
                continue;
            if (k.c == 'q' || k.c == 'Q')
                return false;
            if (k.c == '1' || k.c == '4' || k.c == '7') {
                const auto b = k.c == '1'   ? vb::Node::Button::BTN1
                               : k.c == '4' ? vb::Node::Button::BTN4
                                            : vb::Node::Button::BTN7;
                node_->click(b, node_->now(), vb::from_ms(100));
                const std::string inert = press_during_start_up(*node_, b);
                note(inert.empty() ? std::string("press ") + vb::Node::name(b) : inert);
            }
        }
    }

    int run_in_real_time() {
        // Nothing runs before the debugger's first continue.
        if (dbg_)
            dbg_->wait_at_start();
        wall0_ = Clock::now();
        pace_wall_ = wall0_;
        pace_virt_ = node_->now();
        const vb::Tick end = opt_.seconds ? *opt_.seconds : vb::kNever;
        bool ready = false;
        try {
            while (!Terminal::interrupted() && !(dbg_ && dbg_->kill_requested())) {
                const double wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
                const vb::Tick target = std::min(end, vb::from_seconds(wall * opt_.speed));
                const auto budget_end = Clock::now() + std::chrono::milliseconds(30);
                // In slices of 2 ms of virtual time, with the port served after each: a node
                // that falls behind the wall clock (a chip node busy with a frame) still answers
                // as soon as its answer is on the line, not at the end of the budget.
                while (node_->now() < target && Clock::now() < budget_end) {
                    node_->run_until(std::min(target, node_->now() + vb::from_ms(2)));
                    if (node_->now() < target && Clock::now() < budget_end) {
                        put_out();
                        take_in(0);
                    }
                }
                measure_pace(wall, target);
                if (dbg_) {
                    dbg_->poll();
                    if (dbg_->kill_requested())
                        break;
                }
                put_out();
                if (!ready && node_->line(0).rfind("T>", 0) == 0) {
                    ready = true;
                    note("ready");
                }
                if (node_->now() >= end)
                    break;
                // Behind the wall clock: no waiting for input.
                take_in(node_->now() < target ? 0 : 2);
                if (term_) {
                    if (!keys())
                        break;
                    draw();
                }
            }
        } catch (const std::exception &e) {
            term_.reset();
            std::fprintf(stderr, "ring node: %s\n", e.what());
            return kExitEnvironment;
        }
        return kExitOk;
    }

    // The view gone, the debugger told, a signal said, and the final state without the view.
    int end(int rc) {
        term_.reset();
        if (dbg_) { // the debugger sees the target exit (the view is gone: lines go to stderr)
            dbg_->on_event = [](const std::string &e) {
                std::fprintf(stderr, "ring node: %s\n", e.c_str());
            };
            dbg_->run_ended(0, 15000);
        }
        // Stopped by a signal: said as ring sim says it, with the shell's code for it (128 + the
        // signal's number).
        if (const int sig = interrupting_signal(); sig != 0 && rc == kExitOk) {
            std::fprintf(stderr, "ring node: stopped by %s at %s of virtual time\n",
                         sig == SIGINT    ? "SIGINT"
                         : sig == SIGTERM ? "SIGTERM"
                                          : "SIGHUP",
                         seconds_text(node_->now()).c_str());
            rc = 128 + sig;
        }
        if (!view_) {
            try {
                for (const std::string &r :
                     render_boxes({view_of(*node_)}, 1, BoxStyle{false, false}))
                    stdout_line(r);
                stdout_line(describe(view_of(*node_)));
            } catch (const OutputError &e) {
                std::fprintf(stderr, "ring node: %s\n", e.what());
                rc = kExitEnvironment;
            }
        }
        return rc;
    }

    struct Out {
        vb::Tick done;
        uint8_t byte;
    };

    const NodeOptions &opt_;
    std::unique_ptr<vb::Node> node_;
    std::optional<SerialPort> port_;
    bool view_ = false;
    std::deque<std::string> log_;
    std::deque<Out> outq_; // sent by the node, for the port once their stop bit has ended
    std::vector<uint8_t> pending_out_;
    ringframe::FrameParser tx_frames_, rx_frames_;
    std::optional<vb::UartSender> in_;
    std::unique_ptr<ChipDebugger> dbg_;
    std::unique_ptr<Terminal> term_;
    Clock::time_point wall0_, pace_wall_;
    Clock::time_point last_draw_ = Clock::now() - std::chrono::seconds(1);
    vb::Tick pace_virt_ = 0;
    double pace_ = 0; // virtual time per wall time, measured
    KeepUp keep_up_;  // whether the node keeps up with the wall clock
};

} // namespace

int run_node(const NodeOptions &opt) {
    return NodeCommandRun(opt).run();
}

} // namespace ringtool
