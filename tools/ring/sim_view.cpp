#include "sim_view.h"

#include "chip_debug.h"
#include "sim_state.h"
#include "view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>

namespace ringtool {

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

void LogLines::add(vb::Tick t, std::string line) {
    auto at = lines_.end();
    while (at != lines_.begin() && std::prev(at)->first > t)
        --at;
    lines_.insert(at, {t, std::move(line)});
    if (lines_.size() > 500)
        lines_.pop_front();
}

std::vector<std::string> LogLines::text() const {
    std::vector<std::string> v;
    v.reserve(lines_.size());
    for (const auto &l : lines_)
        v.push_back(l.second);
    return v;
}

void Play::result(const CheckResult &r, LogLines &log) {
    ++made;
    failed += !r.passed;
    char head[32];
    std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(r.time));
    log.add(r.time, head + std::string(r.passed ? "passed" : "FAILED") + " line " +
                        std::to_string(r.check->line) + (r.passed ? "" : ": " + r.message));
}

namespace {

using Clock = std::chrono::steady_clock;

// The terminal view of a running ring: the screen drawn about 20 times a second, the keys read
// between frames, the ring paced to the wall clock in between.
class TerminalView {
  public:
    TerminalView(vb::Ring &ring, const SimOptions &opt, LogLines &log, const Outputs &out,
                 ChipDebugger *dbg)
        : ring_(ring), opt_(opt), log_(log), out_(out), dbg_(dbg),
          pace_(ring.now(), opt.speed, opt.fast), cut_(ring.size(), false),
          noisy_(ring.size(), false) {}

    int run(Play *play) {
        if (dbg_)
            wait_for_debugger();
        if (!play) {
            view_until(vb::kNever);
            return kExitOk;
        }
        // A scenario: its checks as the view reaches them; at its end the ring is paused and
        // stays in view until q.
        if (run_checks(
                ring_, play->sc, play->sc.end, opt_.quantum,
                [this](vb::Tick t) { return view_until(t); },
                [&](const CheckResult &r) { play->result(r, log_); })) {
            play->done = true;
            char head[32];
            std::snprintf(head, sizeof head, "%11.6f  ", vb::to_seconds(ring_.now()));
            log_.add(ring_.now(),
                     std::string(head) + "the end: " + play->passed_text() + " (paused; q quits)");
            pace_.set_paused(true, ring_.now());
            view_until(vb::kNever);
        }
        return kExitOk;
    }

  private:
    size_t per_row() const { return boxes_per_row(ring_.size(), term_.size().second); }

    void handle(const Terminal::KeyPress &k) {
        const size_t n = ring_.size();
        switch (k.key) {
        case Terminal::Key::Tab:
        case Terminal::Key::Right:
            selected_ = (selected_ + 1) % n;
            break;
        case Terminal::Key::BackTab:
        case Terminal::Key::Left:
            selected_ = (selected_ + n - 1) % n;
            break;
        case Terminal::Key::Up:
            if (selected_ >= per_row())
                selected_ -= per_row();
            break;
        case Terminal::Key::Down:
            if (selected_ + per_row() < n)
                selected_ += per_row();
            break;
        case Terminal::Key::PageUp:
            scroll_ += 10;
            break;
        case Terminal::Key::PageDown:
            scroll_ = scroll_ > 10 ? scroll_ - 10 : 0;
            break;
        case Terminal::Key::Char:
            handle_char(k.c);
            break;
        default:
            break;
        }
    }

    void handle_char(char c) {
        const size_t n = ring_.size();
        if (c == 'q' || c == 'Q') {
            quit_ = true;
        } else if (c == 'h') {
            // h, then a button: held down until h (or that button) again.
            if (held_) {
                ring_.release(held_->first, held_->second, ring_.now());
                held_.reset();
            } else {
                hold_next_ = true;
            }
        } else if (c == 'c') {
            cut_[selected_] = !cut_[selected_];
            if (cut_[selected_])
                ring_.cut(selected_, ring_.now());
            else
                ring_.mend(selected_, ring_.now());
        } else if (c == 'n') {
            noisy_[selected_] = !noisy_[selected_];
            ring_.noise(selected_, ring_.now(), noisy_[selected_] ? 0.01 : 0);
        } else if (c == 'i') {
            // A frame from the PC (address 0) to the selected node, into its receive line.
            const std::string text = "HI";
            ring_.inject(selected_, ring_.now(),
                         ringframe::make_frame(0, ring_.node(selected_).address(),
                                               ringframe::Bytes(text.begin(), text.end())));
        } else if (c == '1' || c == '4' || c == '7') {
            press(c == '1'   ? vb::Node::Button::BTN1
                  : c == '4' ? vb::Node::Button::BTN4
                             : vb::Node::Button::BTN7);
        } else if (c == ' ') {
            pace_.set_paused(!pace_.paused(), ring_.now());
        } else if (c == '+') {
            pace_.set_speed(pace_.speed() * 2, ring_.now());
        } else if (c == '-') {
            pace_.set_speed(pace_.speed() / 2, ring_.now());
        } else if (c == 'f') {
            pace_.set_fast(!pace_.fast(), ring_.now());
        } else if (c >= 'a' && c < 'a' + static_cast<int>(n)) {
            selected_ = static_cast<size_t>(c - 'a');
        }
    }

    // A button of the selected node: a click of 100 ms, held down after h, let go when it is
    // the one held.
    void press(vb::Node::Button b) {
        if (held_ && held_->first == selected_ && held_->second == b) {
            ring_.release(selected_, b, ring_.now());
            held_.reset();
            return;
        }
        ring_.press(selected_, b, ring_.now());
        if (hold_next_ && !held_) {
            held_ = {selected_, b};
        } else {
            ring_.release(selected_, b, ring_.now() + vb::from_ms(100));
        }
        hold_next_ = false;
        if (const std::string inert = press_during_start_up(ring_.node(selected_), b);
            !inert.empty())
            log_.add(ring_.now(), inert);
    }

    void draw() {
        SimScreen sc;
        sc.ring = ring_text(ring_);
        sc.time = vb::to_seconds(ring_.now());
        sc.speed = pace_.speed();
        sc.fast = pace_.fast();
        sc.paused = pace_.paused();
        sc.rate = pace_.rate();
        sc.nodes = views(ring_, selected_);
        // While the debugged node is halted the ring stands still, and so do the paces.
        if (!dbg_ || dbg_->where().empty())
            paces_.measure(ring_);
        for (size_t i = 0; i < sc.nodes.size(); ++i)
            sc.nodes[i].pace = paces_.of(i);
        sc.log = log_.text();
        sc.scroll = scroll_;
        if (held_)
            sc.held = "node " + std::to_string(ring_.node(held_->first).address()) + " " +
                      vb::Node::name(held_->second);
        sc.unicode = locale_is_utf8();
        if (dbg_)
            sc.debug = dbg_->where();
        const auto [rows, cols] = term_.size();
        term_.draw(sim_screen(sc, rows, cols));
    }

    // While the debugged node is halted the ring stands still; the view stays live, and q (or a
    // signal) ends the run.
    void wait_for_debugger() {
        dbg_->idle = [this] {
            draw();
            for (Terminal::KeyPress k = term_.read_key(0); k.key != Terminal::Key::None;
                 k = term_.read_key(0))
                handle(k);
            if (quit_ || Terminal::interrupted())
                dbg_->kill();
        };
        dbg_->wait_at_start();
        pace_.reanchor(ring_.now());
    }

    bool killed() const { return dbg_ && dbg_->kill_requested(); }

    // The view until virtual time `limit` (or for good): false when it has to end first (q, a
    // signal, an output that failed, the debugger's kill).
    bool view_until(vb::Tick limit) {
        while (!quit_ && !Terminal::interrupted() && out_.failure().empty() && !killed()) {
            if (ring_.now() >= limit)
                return true;
            const auto frame_start = Clock::now();
            // At most 45 ms of work per frame so that keys and drawing stay live.
            pace_.run(
                ring_, std::chrono::milliseconds(45), [this] { return killed(); }, limit);

            draw();

            // Keys until the next frame, about 20 frames a second.
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    frame_start + std::chrono::milliseconds(50) - Clock::now());
                const Terminal::KeyPress k =
                    term_.read_key(static_cast<int>(std::max<int64_t>(0, left.count())));
                if (k.key == Terminal::Key::None)
                    break;
                handle(k);
                if (quit_)
                    break;
            }
        }
        return false;
    }

    vb::Ring &ring_;
    const SimOptions &opt_;
    LogLines &log_;
    const Outputs &out_;
    ChipDebugger *dbg_;
    Terminal term_;
    size_t selected_ = 0;
    bool quit_ = false;
    Pacer pace_;
    NodePaces paces_;
    // The line into each node: cut, noisy; a button held down; the log scrolled back.
    std::vector<bool> cut_, noisy_;
    std::optional<std::pair<size_t, vb::Node::Button>> held_;
    bool hold_next_ = false;
    size_t scroll_ = 0;
};

} // namespace

int run_interactive(vb::Ring &ring, const SimOptions &opt, LogLines &log, const Outputs &out,
                    ChipDebugger *dbg, Play *play) {
    return TerminalView(ring, opt, log, out, dbg).run(play);
}

} // namespace ringtool
