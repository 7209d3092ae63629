#include "view.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ringtool {

NodeView view_of(const vb::Node &node) {
    NodeView v;
    v.address = node.address();
    v.lines = {node.line(0), node.line(1)};
    v.cursor = node.cursor();
    for (size_t i = 0; i < vb::Node::kLeds.size(); ++i)
        v.leds[i] = node.led(vb::Node::kLeds[i]);
    return v;
}

std::string display_text(const std::string &line) {
    std::string s = line;
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return s;
}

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

    std::string title =
        (v.selected ? "[node " : " node ") + std::to_string(v.address) + (v.selected ? "]" : " ");
    std::string top = g.tl;
    top += g.h;
    if (st.ansi && v.selected)
        top += "\x1b[1;7m" + title + "\x1b[0m";
    else
        top += title;
    top += repeat(g.h, 15 - title.size());
    top += g.tr;
    rows[0] = top;

    for (unsigned r = 0; r < 2; ++r) {
        std::string text = display_text(v.lines[r]);
        text.resize(16, ' ');
        std::string row = g.v;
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
    if (per_row == 0)
        per_row = 1;
    for (size_t first = 0; first < nodes.size(); first += per_row) {
        std::array<std::string, 4> rows;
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

std::string describe(const NodeView &v) {
    std::string s = "node " + std::to_string(v.address) + ": cursor ";
    if (v.cursor.visible)
        s += "row " + std::to_string(v.cursor.row) + " column " + std::to_string(v.cursor.column);
    else
        s += "hidden";
    s += "; LEDs";
    static const char *names[] = {"live", "rx", "d1", "d2", "d3"};
    for (size_t i = 0; i < 5; ++i)
        s += std::string(" ") + names[i] + (v.leds[i] ? " on" : " off");
    if (v.counts) {
        const vb::RingCounts &c = *v.counts;
        s += "; frames delivered " + std::to_string(c.delivered) + ", acknowledged " +
             std::to_string(c.acknowledged) + ", forwarded " + std::to_string(c.forwarded) +
             ", dropped " + std::to_string(c.dropped) + ", lost " + std::to_string(c.lost);
        if (c.broken)
            s += ", broken " + std::to_string(c.broken);
    }
    return s;
}

// --- terminal
// -------------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_interrupted{false};
bool g_saved = false;
termios g_saved_tio{};

void restore_terminal() {
    if (!g_saved)
        return;
    g_saved = false;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
    const char *leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, leave, std::strlen(leave));
}

extern "C" void on_signal(int) {
    g_interrupted = true;
}

} // namespace

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool Terminal::interrupted() {
    return g_interrupted;
}

Terminal::Terminal() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_tio) == 0) {
        termios raw = g_saved_tio;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        g_saved = true;
        std::atexit(restore_terminal);
    }
    std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J", stdout);
    std::fflush(stdout);
    active_ = true;
    catch_interrupts();
}

Terminal::~Terminal() {
    if (active_)
        restore_terminal();
}

Terminal::KeyPress Terminal::read_key(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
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
    for (auto &s : seq) {
        pollfd q{STDIN_FILENO, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0 || ::read(STDIN_FILENO, &s, 1) != 1)
            return {};
    }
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
    default:
        return {};
    }
}

std::pair<unsigned, unsigned> Terminal::size() const {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        return {ws.ws_row, ws.ws_col};
    return {24, 80};
}

void Terminal::draw(const std::vector<std::string> &rows) {
    std::string out = "\x1b[H";
    const unsigned height = size().first;
    for (size_t i = 0; i < rows.size() && i < height; ++i) {
        out += rows[i];
        out += "\x1b[0m\x1b[K";
        if (i + 1 < rows.size() && i + 1 < height)
            out += "\r\n";
    }
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace ringtool
