/*
 * Turns simulated nodes into text and runs the terminal that shows it. A node's state is copied
 * into a NodeView, drawn as an 18-column box, and stacked by sim_screen with a status line,
 * legend, log and key help into rows that Terminal::draw paints. All layout counts visible columns
 * through next_unit, so colours and UTF-8 characters don't upset the widths. The terminal half
 * keeps its saved modes, its active flag and the last stop signal at file scope, because signal
 * handlers and the exit hook must reach them without a Terminal object; they therefore describe
 * one terminal view at a time.
 */
#include "view.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ringtool {

// Takes a snapshot, so drawing needs no further access to the node. The fields selected, counts
// and pace keep their defaults here, since a node alone doesn't supply them.
NodeView view_of(const vb::Node &node) {
    NodeView v;
    v.address = node.address();
    v.chip = node.is_chip();
    if (const vb::Chip *c = node.chip())
        v.stuck = c->stuck_exception();
    v.lines = {node.line(0), node.line(1)};
    v.cursor = node.cursor();
    for (size_t i = 0; i < vb::Node::kLeds.size(); ++i)
        v.leds[i] = node.led(vb::Node::kLeds[i]);
    return v;
}

// Replaces byte for byte, so the length and the cursor column still match the display. An ESC byte
// held by the display becomes '?' too and can't start an escape sequence inside a box.
std::string display_text(const std::string &line) {
    std::string s = line;
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return s;
}

std::string press_during_start_up(const vb::Node &node, vb::Node::Button b) {
    // With position 0, rfind can only match at the very start, so this is a "starts with" test on
    // the first display line.
    if (node.line(0).rfind("T>", 0) == 0)
        return {};
    char head[48];
    std::snprintf(head, sizeof head, "%11.6f  node %-2u  ", vb::to_seconds(node.now()),
                  node.address());
    return head + std::string("press ") + vb::Node::name(b) +
           " during start-up: not read (the firmware reads its buttons once its display shows "
           "T>)";
}

// Prints six decimals and strips what is not needed: 0.015625 stays whole, while 2 goes from
// "2.000000" to "2." to "2". Values that round to zero at six decimals come out as "0".
std::string speed_text(double x) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    std::string s = buf;
    // The decimal point stops the search, so zeros of the whole part survive: "1000000.000000" is
    // cut to "1000000." and not to "1".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// The variables are tried in the order POSIX gives them, and the first one that is set and not
// empty decides alone: LC_ALL=C gives false even when LANG names a UTF-8 locale.
bool locale_is_utf8() {
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) {
            const std::string s(v);
            return s.find("UTF-8") != std::string::npos || s.find("utf8") != std::string::npos ||
                   s.find("utf-8") != std::string::npos || s.find("UTF8") != std::string::npos;
        }
    }
    return false;
}

namespace {

// The end of the escape sequence or character that starts at `i`, and whether it takes a column.
// Escape sequences are CSI: ESC [ parameters, then one final byte from @ to ~.
size_t next_unit(std::string_view row, size_t i, bool &column) {
    if (row[i] == '\x1b') {
        column = false;
        // Skips ESC and the '[' after it; '[' itself lies between '@' and '~' and would otherwise
        // be taken for the final byte.
        size_t j = i + 2;
        while (j < row.size() && !(row[j] >= '@' && row[j] <= '~'))
            ++j;
        // A sequence cut off by the end of the row ends there, so callers never step past the row.
        return std::min(j + 1, row.size());
    }
    column = true;
    size_t j = i + 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so they are taken together with their lead
    // byte as one column.
    while (j < row.size() && (static_cast<unsigned char>(row[j]) & 0xC0) == 0x80)
        ++j;
    return j;
}

} // namespace

size_t visible_width(std::string_view row) {
    size_t cols = 0;
    for (size_t i = 0; i < row.size();) {
        bool column = false;
        i = next_unit(row, i, column);
        if (column)
            ++cols;
    }
    return cols;
}

std::string clip_columns(std::string_view row, size_t cols) {
    std::string out;
    size_t used = 0;
    for (size_t i = 0; i < row.size();) {
        bool column = false;
        const size_t j = next_unit(row, i, column);
        // Stops only at a character that needs a column, so escape sequences right after the last
        // fitting character are still copied. Sequences beyond the cut are lost, closing resets
        // among them, which is why callers put their reset after the clipped text.
        if (column && used == cols)
            break;
        out.append(row.substr(i, j - i));
        if (column)
            ++used;
        i = j;
    }
    return out;
}

size_t boxes_per_row(size_t nodes, unsigned cols) {
    if (nodes == 0)
        return 1;
    // A box is 18 columns, with 2 between boxes.
    const size_t fit = std::max<size_t>(1, (static_cast<size_t>(cols) + 2) / 20);
    // Rounds up to the rows needed, then spreads the nodes over them. For 4 nodes in 60 columns,
    // fit is 62 / 20 = 3, rows is 6 / 3 = 2, and the result is 5 / 2 = 2 boxes a row.
    const size_t rows = (nodes + fit - 1) / fit;
    return (nodes + rows - 1) / rows;
}

namespace {

struct Glyphs {
    const char *tl, *tr, *bl, *br, *h, *v, *on, *off;
};
const Glyphs kUnicode{"┌", "┐", "└", "┘", "─", "│", "●", "○"};
const Glyphs kAscii{"+", "+", "+", "+", "-", "|", "*", "o"};

std::string repeat(const char *s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

// The four rows of one node's box; each shows 18 columns.
std::array<std::string, 4> box(const NodeView &v, const BoxStyle &st) {
    const Glyphs &g = st.unicode ? kUnicode : kAscii;
    std::array<std::string, 4> rows;

    std::string title = (v.selected ? "[node " : " node ") + std::to_string(v.address) +
                        (v.stuck  ? " stuck"
                         : v.chip ? " chip"
                                  : "") +
                        (v.selected ? "]" : " ");
    std::string top = g.tl;
    top += g.h;
    if (st.ansi && v.selected)
        top += "\x1b[1;7m" + title + "\x1b[0m";
    else
        top += title;
    // Two corners and the first rule take 3 of the 18 columns, leaving 15 for title and filler: "
    // node 3 " has 8 characters and gets 7 rules. The size is taken from the bare title, so the
    // escape sequences around a selected one don't count.
    top += repeat(g.h, 15 - title.size());
    top += g.tr;
    rows[0] = top;

    for (unsigned r = 0; r < 2; ++r) {
        std::string text = display_text(v.lines[r]);
        // Pads or cuts to exactly 16 characters, which keeps the right border in place and text[c]
        // in range below.
        text.resize(16, ' ');
        std::string row = g.v;
        // A cursor outside the 2 x 16 cells is not drawn. Without ANSI the character under it is
        // printed unmarked, so the row keeps its width.
        const bool cur = v.cursor.visible && v.cursor.row == static_cast<int>(r) &&
                         v.cursor.column >= 0 && v.cursor.column < 16;
        for (unsigned c = 0; c < 16; ++c) {
            if (cur && static_cast<int>(c) == v.cursor.column) {
                if (st.ansi)
                    row += std::string("\x1b[4m") + text[c] + "\x1b[24m";
                else
                    row += text[c];
            } else {
                row += text[c];
            }
        }
        row += g.v;
        rows[1 + r] = row;
    }

    static const char *labels[] = {"L", "R", "1", "2", "3"};
    static const char *colours[] = {"\x1b[1;32m", "\x1b[1;33m", "\x1b[1;31m", "\x1b[1;31m",
                                    "\x1b[1;31m"};
    std::string bottom = g.bl;
    bottom += g.h;
    // Five LEDs of two columns with four spaces between make 14; the rules and corners on both
    // sides bring the row to 18.
    for (size_t i = 0; i < 5; ++i) {
        if (i)
            bottom += ' ';
        bottom += labels[i];
        if (st.ansi)
            bottom += v.leds[i] ? colours[i] : "\x1b[2m";
        bottom += v.leds[i] ? g.on : g.off;
        if (st.ansi)
            bottom += "\x1b[0m";
    }
    bottom += g.h;
    bottom += g.br;
    rows[3] = bottom;
    return rows;
}

} // namespace

std::vector<std::string> render_boxes(const std::vector<NodeView> &nodes, size_t per_row,
                                      const BoxStyle &style) {
    std::vector<std::string> out;
    // The loop below advances by per_row, so zero would never end.
    if (per_row == 0)
        per_row = 1;
    for (size_t first = 0; first < nodes.size(); first += per_row) {
        std::array<std::string, 4> rows;
        // The last group may hold fewer boxes than per_row; its rows are then simply shorter.
        for (size_t k = first; k < nodes.size() && k < first + per_row; ++k) {
            const auto b = box(nodes[k], style);
            for (size_t r = 0; r < 4; ++r)
                rows[r] += (k == first ? "" : "  ") + b[r];
        }
        for (auto &r : rows)
            out.push_back(std::move(r));
    }
    return out;
}

std::string pace_text(double pace) {
    // Written as a negation so that NaN counts as not measured as well.
    if (!(pace > 0))
        return {};
    char buf[48];
    // The number of decimals is chosen before rounding, so 9.999 prints as "10.00".
    std::snprintf(buf, sizeof buf, "own pace x%.*f", pace < 10 ? 2 : pace < 100 ? 1 : 0, pace);
    return buf;
}

namespace {

// The first variant that fits `cols`, or the last one cut to the width.
std::string first_fit(unsigned cols, std::initializer_list<std::string> variants) {
    // Variants are listed from the most to the least detailed, so the first that fits tells the
    // most. The list must not be empty, because its last entry is the fallback.
    for (const std::string &v : variants)
        if (visible_width(v) <= cols)
            return v;
    return clip_columns(*(variants.end() - 1), cols);
}

// The top line: the ring, its time and its pace (or where the debugged node stands).
std::string status_line(const SimScreen &s, unsigned cols) {
    // One text is chosen by priority: the debugger's position, then the pause, then the fast mode,
    // then the requested speed. The rate is mentioned only when it is above 0.
    char tbuf[48], pace[160];
    std::snprintf(tbuf, sizeof tbuf, "t %.3f s", s.time);
    const std::string t = tbuf;
    // The measured pace once there is one (after the first second).
    if (!s.debug.empty())
        std::snprintf(pace, sizeof pace, "%s", s.debug.c_str());
    else if (s.paused)
        std::snprintf(pace, sizeof pace, "PAUSED");
    else if (s.fast && s.rate > 0)
        std::snprintf(pace, sizeof pace, "as fast as it goes: x%.2f", s.rate);
    else if (s.fast)
        std::snprintf(pace, sizeof pace, "as fast as it goes");
    else if (s.rate > 0)
        std::snprintf(pace, sizeof pace, "speed x%s, running at x%.2f", speed_text(s.speed).c_str(),
                      s.rate);
    else
        std::snprintf(pace, sizeof pace, "speed x%s", speed_text(s.speed).c_str());
    const std::string ring = "ring " + s.ring;
    const std::string nodes = std::to_string(s.nodes.size()) + " nodes";
    // The bold and its reset stand outside first_fit, so cutting the text can't drop the reset.
    // The third variant gives up the pace but still says PAUSED.
    return "\x1b[1m" +
           first_fit(cols,
                     {" " + ring + "   " + t + "   " + pace, " " + nodes + "   " + t + "   " + pace,
                      " " + nodes + "  " + t + (s.paused ? "  PAUSED" : ""), " " + t}) +
           "\x1b[0m";
}

// The node boxes, in groups of 4 rows; as many groups as leave room for the legend, one log
// line and the help; the legend on the rule under them.
void node_rows(const SimScreen &s, unsigned rows, unsigned cols, std::vector<std::string> &out) {
    const size_t per_row = boxes_per_row(s.nodes.size(), cols);
    const size_t groups = (s.nodes.size() + per_row - 1) / per_row;
    // The 4 rows set aside are the status line, the legend, one log line and the help. At the
    // minimum of 7 rows this gives 0, raised to 1: the box group then takes the log line's place.
    // Callers must pass at least 4 rows, or the unsigned subtraction wraps.
    const size_t room = std::max<size_t>(1, (rows - 4) / 4);
    size_t selected = 0;
    for (size_t i = 0; i < s.nodes.size(); ++i)
        if (s.nodes[i].selected)
            selected = i;
    // Scrolled so that the selected node's row is the last one shown.
    const size_t selected_group = selected / per_row;
    // With room for 2 groups and the selected node in group 3, counted from 0, the first group is
    // 3 - 2 + 1 = 2, so groups 2 and 3 are shown. A selection within the first groups leaves the
    // view at the top.
    const size_t first_group = selected_group >= room ? selected_group - room + 1 : 0;
    const size_t shown_groups = std::min(groups, room);
    const std::vector<NodeView> shown(
        s.nodes.begin() + static_cast<std::ptrdiff_t>(first_group * per_row),
        s.nodes.begin() + static_cast<std::ptrdiff_t>(
                              std::min(s.nodes.size(), (first_group + shown_groups) * per_row)));
    // Under each row of boxes, the nodes' own paces, when that leaves the same boxes and a log
    // line room.
    const bool paces = rows >= 4 + shown_groups * 5;
    const std::vector<std::string> boxes = render_boxes(shown, per_row, BoxStyle{s.unicode, true});
    for (size_t r = 0; r < boxes.size(); ++r) {
        out.push_back(boxes[r]);
        if (!paces || r % 4 != 3)
            continue;
        std::string under;
        for (size_t k = (r / 4) * per_row; k < shown.size() && k < (r / 4 + 1) * per_row; ++k) {
            std::string cell = "  " + pace_text(shown[k].pace);
            // Each cell is as wide as a box, and blank for a node without a measured pace, so the
            // paces stay under their own boxes.
            cell.resize(18, ' ');
            under += (k % per_row ? "  " : "") + cell;
        }
        out.push_back("\x1b[2m" + clip_columns(under, cols) + "\x1b[0m");
    }

    // The legend, and which nodes are shown when not all are.
    std::string more;
    if (groups > shown_groups)
        more = "-- nodes " + std::to_string(first_group * per_row + 1) + "-" +
               std::to_string(first_group * per_row + shown.size()) + " of " +
               std::to_string(s.nodes.size()) + " (Up/Down) ";
    // As the width shrinks the LED key goes first and the range of shown nodes last, since only
    // the range tells that some boxes are hidden.
    std::string legend =
        first_fit(cols, {"-- LEDs: L live  R receive  1 2 3 destination of the last button " + more,
                         "-- LEDs: L live  R receive  1 2 3 last button " + more,
                         "-- L live  R receive " + more, more + "--", "--"});
    // first_fit never returns more than cols columns, so this subtraction can't wrap.
    legend += std::string(cols - visible_width(legend), '-');
    out.push_back("\x1b[2m" + legend + "\x1b[0m");
}

// The log in the rows left but one, scrolled back by s.scroll lines.
void log_rows(const SimScreen &s, unsigned rows, unsigned cols, std::vector<std::string> &out) {
    // Depends on what is already in out, so it must run after the status line and the boxes; one
    // row is kept for the help.
    const size_t log_rows = rows > out.size() + 1 ? rows - out.size() - 1 : 0;
    std::vector<std::string> log;
    if (s.log.empty())
        log.push_back(first_fit(cols, {"  No frames yet. Select a node with Tab, then press 1, 4 "
                                       "or 7 to send from it.",
                                       "  No frames yet: Tab, then 1, 4 or 7."}));
    const std::vector<std::string> &lines = s.log.empty() ? log : s.log;
    // Scrolled back: the lines end that many before the most recent, and the first row says so.
    const size_t back = std::min(s.scroll, lines.size() > log_rows ? lines.size() - log_rows : 0);
    const size_t last = lines.size() - back;
    const size_t from = last > log_rows ? last - log_rows : 0;
    // While scrolled back, the notice takes the place of the oldest line in the window instead of
    // adding a row.
    for (size_t k = from; k < last; ++k)
        out.push_back(clip_columns(k == from && back > 0 ? "  -- " + std::to_string(back) +
                                                               " more recent lines below (PgDn) --"
                                                         : lines[k],
                                   cols));
    // Blank rows fill up a short log, which keeps the help on the last row.
    for (size_t k = last - from; k < log_rows; ++k)
        out.push_back("");
}

// The keys, and the button held down if one is.
std::string help_line(const SimScreen &s, unsigned cols) {
    const std::string all_keys = " Tab/arrows: node  1 4 7: BTN1/4/7  h: hold  i: inject  c: "
                                 "cut/mend  n: noise  PgUp/PgDn: log  space: pause  +/-: speed  "
                                 "f: fast  q: quit";
    // A held button comes first in each variant, so it stays readable when the key list has to be
    // shortened.
    if (!s.held.empty()) {
        const std::string held = " holding " + s.held + " (h: let go) |";
        return "\x1b[7m" +
               first_fit(cols, {held + all_keys, held + " Tab: node  1 4 7: buttons  q: quit",
                                held + " q: quit", held}) +
               "\x1b[0m";
    }
    return "\x1b[7m" +
           first_fit(cols, {all_keys,
                            " Tab/arrows: node  1 4 7: BTN1/4/7  space: pause  +/-: speed  f: "
                            "fast  q: quit",
                            " q: quit  Tab: node  1 4 7: buttons  space: pause  f: fast",
                            " q: quit  Tab: node  1 4 7: buttons", " q: quit"}) +
           "\x1b[0m";
}

} // namespace

std::vector<std::string> sim_screen(const SimScreen &s, unsigned rows, unsigned cols) {
    std::vector<std::string> out;
    // Seven rows are the status line, one box group of four, the legend and the help; 20 columns
    // hold one box of 18. Below that only this message is returned, cut to the width but not to
    // the height, which draw takes care of.
    if (rows < 7 || cols < 20) {
        for (const char *line : {"Terminal too", "small: make it", "20x7 or more.", "q quits."})
            out.push_back(clip_columns(line, cols));
        return out;
    }
    out.push_back(status_line(s, cols));
    node_rows(s, rows, cols, out);
    log_rows(s, rows, cols, out);
    out.push_back(help_line(s, cols));
    return out;
}

std::string describe(const NodeView &v) {
    std::string s = "node " + std::to_string(v.address) + ": ";
    if (v.stuck)
        s += "stuck in its default handler (exception " + std::to_string(v.stuck) + "); ";
    s += "cursor ";
    if (v.cursor.visible)
        s += "row " + std::to_string(v.cursor.row) + " column " + std::to_string(v.cursor.column);
    else
        s += "hidden";
    s += "; LEDs";
    static const char *names[] = {"live", "rx", "d1", "d2", "d3"};
    for (size_t i = 0; i < 5; ++i)
        s += std::string(" ") + names[i] + (v.leds[i] ? " on" : " off");
    // The counts are optional, and without them the line ends after the LEDs.
    if (v.counts) {
        s += "; frames";
        for (size_t f = 0; f < vb::kFates; ++f)
            s += std::string(f ? ", " : " ") + vb::fate_name(static_cast<vb::Fate>(f)) + " " +
                 std::to_string(v.counts->of(static_cast<vb::Fate>(f)));
    }
    return s;
}

// --- terminal
// -------------------------------------------------------------------------------------

namespace {

// The signal that asked to stop (SIGINT, SIGTERM, SIGHUP), 0 while none has.
std::atomic<int> g_interrupted{0};
// The terminal is in the view's mode: raw keys, the alternate screen, the cursor hidden.
volatile sig_atomic_t g_active = 0;
// Stays false when standard input is not a terminal; the modes are then never touched, and only
// the escape sequences are written.
bool g_have_tio = false;
termios g_saved_tio{}, g_raw_tio{};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Same index as kFatal: the handlers found by the Terminal constructor, put back by its destructor
// or by on_fatal.
struct sigaction g_old_fatal[std::size(kFatal)];

// Both only make async-signal-safe calls: they run from signal handlers too.
void put(const char *s) {
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, s, std::strlen(s));
}
void leave_view() {
    if (!g_active)
        return;
    // Cleared first, so that later calls do nothing: the destructor, the exit hook and a fatal
    // signal may all come through here.
    g_active = 0;
    if (g_have_tio)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
    // Resets the attributes, shows the cursor and returns to the normal screen, which brings back
    // what stood there before the view.
    put("\x1b[0m\x1b[?25h\x1b[?1049l");
}
void enter_view() {
    if (g_have_tio)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_tio);
    put("\x1b[?1049h\x1b[?25l\x1b[2J");
    g_active = 1;
}

// Only stores the number; the program has to poll Terminal::interrupted() and end by itself. A
// later signal overwrites an earlier one.
extern "C" void on_signal(int sig) {
    g_interrupted = sig;
}

// Declared ahead because catch_stop installs on_stop and on_stop calls catch_stop again.
extern "C" void on_stop(int);
void catch_stop() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl-Z: give the shell its terminal back, stop, and take the terminal again when continued
// (the shell does not restore the raw mode on fg).
extern "C" void on_stop(int) {
    // The handler can interrupt code that is about to look at errno, and the calls below may
    // change it.
    const int saved_errno = errno;
    const bool was_active = g_active;
    leave_view();
    struct sigaction dfl {};
    // The default action is what really stops the process; with this handler still installed, the
    // raise below would only call it again.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, nullptr);
    // SIGTSTP is blocked while its own handler runs. Unless it is unblocked, the raise would stay
    // pending and the process would not stop at this point.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP); // stops here until continued
    // From here the process has been continued. Without installing the handler again, the next
    // Ctrl-Z would stop it with the shell left in raw mode.
    catch_stop();
    // Taken back only if the view was up when the stop came. Entering clears the screen, so the
    // contents return with the next draw.
    if (was_active)
        enter_view();
    errno = saved_errno;
}

// A crash: the terminal back as it was, then whatever was to happen (a core, a sanitizer's
// report) with the handler that was there before.
extern "C" void on_fatal(int sig) {
    // Comes first, so that whatever the earlier handler prints lands on the normal screen. The
    // signal raised at the end is blocked while this handler runs and is delivered to the restored
    // action once it returns.
    leave_view();
    for (size_t i = 0; i < std::size(kFatal); ++i)
        if (kFatal[i] == sig)
            ::sigaction(sig, &g_old_fatal[i], nullptr);
    ::raise(sig);
}

} // namespace

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked read returns with EINTR instead of resuming, so a waiting
    // program gets to see the flag.
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool Terminal::interrupted() {
    return g_interrupted != 0;
}

int interrupting_signal() {
    return g_interrupted;
}

Terminal::Terminal() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_tio) == 0) {
        g_raw_tio = g_saved_tio;
        // Keys arrive one by one and unechoed. ISIG is left as it was, so Ctrl-C and Ctrl-Z can
        // still arrive as signals.
        g_raw_tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // With both at 0 a read returns at once even when no byte is there; the waiting is done by
        // poll in read_key.
        g_raw_tio.c_cc[VMIN] = 0;
        g_raw_tio.c_cc[VTIME] = 0;
        g_have_tio = true;
    }
    // put writes straight to the descriptor, past stdio's buffer. Text still buffered would
    // otherwise appear later, inside the alternate screen.
    std::fflush(stdout);
    enter_view();
    std::atexit(leave_view);
    active_ = true;
    catch_interrupts();
    catch_stop();
    struct sigaction sa {};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatal); ++i)
        ::sigaction(kFatal[i], &sa, &g_old_fatal[i]);
}

Terminal::~Terminal() {
    if (!active_)
        return;
    // The last frame has to go out before the alternate screen is left, or it would be printed
    // over the normal one.
    std::fflush(stdout);
    leave_view();
    // Ctrl-Z goes back to the default action and the fatal signals to their earlier handlers. The
    // handlers from catch_interrupts stay, and interrupting_signal() still gives its answer
    // afterwards.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, nullptr);
    for (size_t i = 0; i < std::size(kFatal); ++i)
        ::sigaction(kFatal[i], &g_old_fatal[i], nullptr);
}

Terminal::KeyPress Terminal::read_key(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A timeout and a wait broken by a signal both end as Key::None, so the caller should check
    // interrupted() between keys.
    if (::poll(&p, 1, timeout_ms) <= 0)
        return {};
    unsigned char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1)
        return {};
    if (c == '\t')
        return {Key::Tab, 0};
    if (c != 0x1b)
        return {Key::Char, static_cast<char>(c)};
    // An escape sequence: ESC [ A..D for the arrows, ESC [ Z for Shift-Tab.
    unsigned char seq[2] = {0, 0};
    // Each further byte gets 20 ms. The Esc key pressed alone sends nothing more, so it ends here
    // as Key::None instead of blocking.
    for (auto &s : seq) {
        pollfd q{STDIN_FILENO, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0 || ::read(STDIN_FILENO, &s, 1) != 1)
            return {};
    }
    // Terminals in application cursor mode send ESC O instead of ESC [ before the arrow letters.
    if (seq[0] != '[' && seq[0] != 'O')
        return {};
    switch (seq[1]) {
    case 'A':
        return {Key::Up, 0};
    case 'B':
        return {Key::Down, 0};
    case 'C':
        return {Key::Right, 0};
    case 'D':
        return {Key::Left, 0};
    case 'Z':
        return {Key::BackTab, 0};
    case '5':
    case '6': {
        // PgUp and PgDn: ESC [ 5 ~ and ESC [ 6 ~.
        unsigned char tilde = 0;
        pollfd q{STDIN_FILENO, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0 || ::read(STDIN_FILENO, &tilde, 1) != 1 || tilde != '~')
            return {};
        return {seq[1] == '5' ? Key::PageUp : Key::PageDown, 0};
    }
    default:
        return {};
    }
}

std::pair<unsigned, unsigned> Terminal::size() const {
    winsize ws{};
    // Output that is not a terminal, or one that reports a size of zero, is treated as 24 rows of
    // 80 columns.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        return {ws.ws_row, ws.ws_col};
    return {24, 80};
}

void Terminal::draw(const std::vector<std::string> &rows) {
    // Starts from the top left corner and writes over the old frame; clearing the screen first
    // would make it flicker.
    std::string out = "\x1b[H";
    const auto [height, width] = size();
    for (size_t i = 0; i < rows.size() && i < height; ++i) {
        out += clip_columns(rows[i], width);
        // The reset makes up for one that clipping may have cut off, and comes before the erase so
        // that the rest of the line isn't filled with the row's colours.
        out += "\x1b[0m\x1b[K";
        // No line break after the last row: on the bottom line of the terminal it would scroll the
        // whole screen up.
        if (i + 1 < rows.size() && i + 1 < height)
            out += "\r\n";
    }
    // Erases what an earlier, taller frame left below the last row.
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace ringtool
