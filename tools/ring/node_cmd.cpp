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

} // namespace

int run_node(const NodeOptions &opt) {
    // From the start: a signal that comes once the port is announced stops the node as it
    // should, with its message.
    catch_interrupts();
    if (opt.chip) {
        if (auto why = vb::Chip::engine_missing()) {
            std::fprintf(stderr, "ring node: %s\n", why->c_str());
            return kExitEnvironment;
        }
        // The build's image (not one given with --image): there, and not older than its sources.
        if (opt.image.empty()) {
            if (auto missing = chip_image_missing(opt.address)) {
                std::fprintf(stderr, "ring node: %s\n", missing->c_str());
                return kExitEnvironment;
            }
            if (auto stale = chip_image_stale(opt.address))
                std::fprintf(stderr, "ring node: warning: %s\n", stale->c_str());
        }
    }
    std::unique_ptr<vb::Node> node;
    try {
        vb::Node::Options no;
        no.address = opt.address;
        no.crystal = opt.crystal;
        no.display = opt.display;
        no.chip = opt.chip;
        no.image = opt.image;
        node = std::make_unique<vb::Node>(no);
    } catch (const vb::ImageError &e) {
        std::fprintf(stderr, "ring node: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring node: %s\n", e.what());
        return kExitEnvironment;
    }
    if (auto w = node->image_warning())
        std::fprintf(stderr, "ring node: warning: %s\n", w->c_str());
    std::optional<SerialPort> port;
    try {
        port.emplace(opt.serial.empty() ? SerialPort::create_pty()
                                        : SerialPort::open_device(opt.serial));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring node: %s\n", e.what());
        return kExitEnvironment;
    }

    const bool view = ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
    std::deque<std::string> log;
    auto note = [&](const std::string &s) {
        if (view) {
            log.push_back(s);
            if (log.size() > 200)
                log.pop_front();
        } else {
            stdout_line(s);
        }
    };
    // What the user needs at once (where to connect) goes to standard error straight away, as
    // ring sim's, and into the view's log.
    auto announce = [&](const std::string &s) {
        std::fprintf(stderr, "%s\n", s.c_str());
        std::fflush(stderr);
        if (view)
            note(s);
    };
    announce("ring node " + std::to_string(opt.address) + ": serial port " + port->path() +
             (opt.serial.empty() ? " (pseudo-terminal: open it at 9600 8N1)" : " at 9600 8N1"));

    // What the node sends goes out to the port once its stop bit has ended in virtual time.
    struct Out {
        vb::Tick done;
        uint8_t byte;
    };
    std::deque<Out> outq;
    ringframe::FrameParser tx_frames, rx_frames;
    node->board().usart3().on_tx_byte = [&](vb::Tick start, uint8_t b, vb::Tick bit) {
        outq.push_back(Out{start + 10 * bit, b});
        if (tx_frames.push(b) == ringframe::FrameParser::Event::Complete)
            note(frame_text("out", start, tx_frames.frame()));
    };
    vb::UartSender in(node->rx_line(), kBit9600);
    node->start();

    // A debugger: the node waits halted at its reset vector. Wall time spent halted is taken out
    // of the pace, so that the node goes on from where it stopped rather than racing to catch up;
    // bytes that arrive on the port meanwhile are taken when it goes on.
    std::unique_ptr<ChipDebugger> dbg;
    auto wall0 = Clock::now();
    if (opt.gdb) {
        try {
            dbg = std::make_unique<ChipDebugger>(*node->chip(), opt.address, *opt.gdb);
        } catch (const gdb::PortError &e) {
            std::fprintf(stderr, "ring node: --gdb: %s\n", e.what());
            return kExitEnvironment;
        }
        dbg->on_event = [&](const std::string &e) {
            if (view)
                note(e);
            else
                std::fprintf(stderr, "ring node: %s\n", e.c_str());
        };
        dbg->halt_at_start();
        node->on_chip_stop = [&](const vb::Chip::Stop &st) {
            const auto halted_at = Clock::now();
            dbg->stopped(st);
            wall0 += Clock::now() - halted_at;
        };
        announce("ring node " + std::to_string(opt.address) +
                 ": waits for a debugger on 127.0.0.1:" + std::to_string(dbg->port()) +
                 " (gdb-multiarch " + node->chip()->image().path() +
                 " -ex 'target remote 127.0.0.1:" + std::to_string(dbg->port()) + "')");
    }

    std::unique_ptr<Terminal> term;
    if (view)
        term = std::make_unique<Terminal>();
    auto last_draw = Clock::now() - std::chrono::seconds(1);
    double pace = 0; // virtual time per wall time, measured
    KeepUp keep_up;  // whether the node keeps up with the wall clock
    // The view: a status line, the node's box, the log and the keys, about 20 times a second.
    auto draw = [&] {
        if (!term || Clock::now() - last_draw <= std::chrono::milliseconds(50))
            return;
        last_draw = Clock::now();
        std::vector<std::string> screen;
        char head[160];
        std::snprintf(head, sizeof head, " ring node %u on %s   t %9.3f s", opt.address,
                      port->path().c_str(), vb::to_seconds(node->now()));
        std::string status = head;
        if (pace > 0) {
            char p[64];
            std::snprintf(p, sizeof p, "   speed x%s, running at x%.2f%s",
                          speed_text(opt.speed).c_str(), pace,
                          keep_up.behind() ? " (cannot keep up)" : "");
            status += p;
        }
        if (dbg && !dbg->where().empty())
            status += "   " + dbg->where();
        screen.push_back("\x1b[1m" + status + "\x1b[0m");
        for (std::string &r : render_boxes({view_of(*node)}, 1, BoxStyle{locale_is_utf8(), true}))
            screen.push_back(std::move(r));
        const auto [rows, cols] = term->size();
        const size_t fixed = screen.size() + 2;
        const size_t log_rows = rows > fixed ? rows - fixed : 0;
        screen.push_back("");
        const size_t first = log.size() > log_rows ? log.size() - log_rows : 0;
        for (size_t k = first; k < log.size(); ++k)
            screen.push_back(log[k].substr(0, cols));
        for (size_t k = log.size() - first; k < log_rows; ++k)
            screen.push_back("");
        screen.push_back(std::string("\x1b[7m 1 4 7: press BTN1/4/7   q: quit\x1b[0m"));
        term->draw(screen);
    };
    if (dbg) // halted, q (in the view) or a signal ends the run
        dbg->idle = [&] {
            draw();
            for (Terminal::KeyPress k = term ? term->read_key(0) : Terminal::KeyPress{};
                 k.key != Terminal::Key::None; k = term->read_key(0))
                if (k.key == Terminal::Key::Char && (k.c == 'q' || k.c == 'Q'))
                    dbg->kill();
            if (Terminal::interrupted())
                dbg->kill();
        };

    // Nothing runs before the debugger's first continue.
    if (dbg)
        dbg->wait_at_start();
    wall0 = Clock::now();
    auto pace_wall = wall0;
    vb::Tick pace_virt = node->now();
    const vb::Tick end = opt.seconds ? *opt.seconds : vb::kNever;
    bool ready = false;
    std::vector<uint8_t> pending_out;
    uint8_t buf[256];
    int rc = kExitOk;

    // The bytes whose stop bit has ended go out to the port; bytes that came in go onto the line
    // at the node's present time (waiting up to `wait_ms` for some).
    auto put_out = [&] {
        while (!outq.empty() && outq.front().done <= node->now()) {
            pending_out.push_back(outq.front().byte);
            outq.pop_front();
        }
        if (!pending_out.empty()) {
            const size_t n = port->write_some(pending_out);
            pending_out.erase(pending_out.begin(),
                              pending_out.begin() + static_cast<std::ptrdiff_t>(n));
            // Nobody reading: keep the most recent bytes only, as a line would lose them.
            if (pending_out.size() > 4096)
                pending_out.erase(pending_out.begin(), pending_out.end() - 4096);
        }
    };
    auto take_in = [&](int wait_ms) {
        const size_t n = port->read_some(buf, wait_ms);
        for (size_t i = 0; i < n; ++i) {
            in.send(node->now(), buf[i]);
            if (rx_frames.push(buf[i]) == ringframe::FrameParser::Event::Complete)
                note(frame_text("in", node->now(), rx_frames.frame()));
        }
    };

    try {
        while (!Terminal::interrupted() && !(dbg && dbg->kill_requested())) {
            const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
            const vb::Tick target = std::min(end, vb::from_seconds(wall * opt.speed));
            const auto budget_end = Clock::now() + std::chrono::milliseconds(30);
            // In slices of 2 ms of virtual time, with the port served after each: a node that
            // falls behind the wall clock (a chip node busy with a frame) still answers as soon
            // as its answer is on the line, not at the end of the budget.
            while (node->now() < target && Clock::now() < budget_end) {
                node->run_until(std::min(target, node->now() + vb::from_ms(2)));
                if (node->now() < target && Clock::now() < budget_end) {
                    put_out();
                    take_in(0);
                }
            }
            // The node's own pace, measured over about a second. One that falls more than half
            // a second of virtual time behind the wall clock cannot keep up, and its line timing
            // is then slower than the port's: said once, and again once it has caught up (its
            // virtual time back within 50 ms of the wall clock's).
            if (const auto now = Clock::now(); now - pace_wall >= std::chrono::seconds(1)) {
                pace = vb::to_seconds(node->now() - pace_virt) /
                       std::chrono::duration<double>(now - pace_wall).count();
                pace_wall = now;
                pace_virt = node->now();
            }
            if (const KeepUp::Change c = keep_up.update(node->now(), target);
                c != KeepUp::Change::None) {
                if (c == KeepUp::Change::FellBehind && pace == 0) // not a second yet: so far
                    pace = vb::to_seconds(node->now()) / std::max(wall, 1e-3);
                char line[200];
                if (c == KeepUp::Change::FellBehind)
                    std::snprintf(line, sizeof line,
                                  "node %u cannot keep up with x%s: it runs at x%.2f, so its "
                                  "serial timing is slower than the port's",
                                  opt.address, speed_text(opt.speed).c_str(), pace);
                else
                    std::snprintf(line, sizeof line,
                                  "node %u keeps up with x%s again: its serial timing is the "
                                  "port's",
                                  opt.address, speed_text(opt.speed).c_str());
                if (view)
                    note(line);
                else
                    std::fprintf(stderr, "ring node: %s%s\n",
                                 c == KeepUp::Change::FellBehind ? "warning: " : "", line);
            }
            if (dbg) {
                dbg->poll();
                if (dbg->kill_requested())
                    break;
            }

            put_out();

            if (!ready && node->line(0).rfind("T>", 0) == 0) {
                ready = true;
                note("ready");
            }
            if (node->now() >= end)
                break;

            // Behind the wall clock: no waiting for input.
            take_in(node->now() < target ? 0 : 2);

            if (term) {
                bool quit = false;
                for (;;) {
                    const Terminal::KeyPress k = term->read_key(0);
                    if (k.key == Terminal::Key::None)
                        break;
                    if (k.key != Terminal::Key::Char)
                        continue;
                    if (k.c == 'q' || k.c == 'Q')
                        quit = true;
                    else if (k.c == '1' || k.c == '4' || k.c == '7') {
                        const auto b = k.c == '1'   ? vb::Node::Button::BTN1
                                       : k.c == '4' ? vb::Node::Button::BTN4
                                                    : vb::Node::Button::BTN7;
                        node->click(b, node->now(), vb::from_ms(100));
                        const std::string inert = press_during_start_up(*node, b);
                        note(inert.empty() ? std::string("press ") + vb::Node::name(b) : inert);
                    }
                }
                if (quit)
                    break;
                draw();
            }
        }
    } catch (const std::exception &e) {
        term.reset();
        std::fprintf(stderr, "ring node: %s\n", e.what());
        rc = kExitEnvironment;
    }
    term.reset();
    if (dbg) { // the debugger sees the target exit (the view is gone: lines go to stderr)
        dbg->on_event = [](const std::string &e) {
            std::fprintf(stderr, "ring node: %s\n", e.c_str());
        };
        dbg->run_ended(0, 15000);
    }
    // Stopped by a signal: said as ring sim says it, with the shell's code for it (128 + the
    // signal's number).
    if (const int sig = interrupting_signal(); sig != 0 && rc == kExitOk) {
        std::fprintf(stderr, "ring node: stopped by %s at %s of virtual time\n",
                     sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                                      : "SIGHUP",
                     seconds_text(node->now()).c_str());
        rc = 128 + sig;
    }
    if (!view) {
        try {
            for (const std::string &r : render_boxes({view_of(*node)}, 1, BoxStyle{false, false}))
                stdout_line(r);
            stdout_line(describe(view_of(*node)));
        } catch (const OutputError &e) {
            std::fprintf(stderr, "ring node: %s\n", e.what());
            rc = kExitEnvironment;
        }
    }
    return rc;
}

} // namespace ringtool
