// What the ring tools show of a node: its display, its LEDs and its frame counts, as text boxes
// for a terminal (with ANSI attributes) or for plain output, and the terminal itself.
#pragma once
#include "vboard/node.h"
#include "vboard/ring.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool {

struct NodeView {
    unsigned address = 0;
    std::array<std::string, 2> lines; // 16 characters each, as the display controller holds them
    vb::Node::Cursor cursor;
    std::array<bool, 5> leds{}; // live, rx, d1, d2, d3
    std::optional<vb::RingCounts> counts;
    bool selected = false;
    bool chip = false;  // a chip node: the box title says so
    unsigned stuck = 0; // a chip node sitting in its default handler: the exception, else 0
    double pace = 0;    // its own pace (NodePaces), 0 while not measured
};
NodeView view_of(const vb::Node &node);

// How the characters of the display look in a terminal: ASCII as it is, anything else as '?'.
std::string display_text(const std::string &line);

struct BoxStyle {
    bool unicode = true; // box-drawing characters and LED dots; ASCII otherwise
    bool ansi = true;    // cursor underlined, lit LEDs coloured, the selected node in bold
};
// Each node as a box 18 columns wide and 4 rows high, `per_row` boxes side by side (2 columns
// apart). Returns the rows of text.
std::vector<std::string> render_boxes(const std::vector<NodeView> &nodes, size_t per_row,
                                      const BoxStyle &style);
// One line per node: cursor, LEDs and counts, for plain output.
std::string describe(const NodeView &v);
// A press the node's firmware does not see: it reads its buttons only once its start-up is
// over and its display shows "T>". The line for the log, or empty when the press is seen.
std::string press_during_start_up(const vb::Node &node, vb::Node::Button b);
// A node's own pace for its box: "own pace x1.21" (two decimals below 10, one below 100, none
// above), empty while it is not measured.
std::string pace_text(double pace);
// A speed factor as a plain number ("0.015625", "2", "1000000"), never with an exponent.
std::string speed_text(double x);
// Whether the locale asks for UTF-8.
bool locale_is_utf8();

// The columns a row takes in a terminal: escape sequences take none, a UTF-8 character one.
size_t visible_width(std::string_view row);
// `row` cut to at most `cols` columns; escape sequences are kept whole and no character is split.
std::string clip_columns(std::string_view row, size_t cols);
// How many node boxes go side by side in `cols` columns: as many as fit, evened out over the
// rows they need (4 nodes in 60 columns go 2 and 2, not 3 and 1).
size_t boxes_per_row(size_t nodes, unsigned cols);

// What the terminal view of `ring sim` shows at one moment.
struct SimScreen {
    std::string ring;  // "1>2>3>4"
    double time = 0;   // virtual seconds
    double speed = 1;  // virtual time per wall time asked for
    bool fast = false; // as fast as possible
    bool paused = false;
    double rate = 0;              // virtual time per wall time measured
    std::vector<NodeView> nodes;  // in ring order, one of them selected
    std::vector<std::string> log; // the most recent lines last
    bool unicode = true;
    std::string debug; // "node 3 halted at trata_rx (ring_comm.cpp:24)": instead of the pace
    size_t scroll = 0; // log lines scrolled back from the most recent (PgUp/PgDn)
    std::string held;  // "node 3 BTN1": a button held down (h, then the button)
};
// The rows of the terminal view for a terminal of `rows` x `cols`: a status line, the node boxes
// (each row of them with the nodes' own paces under it, when the terminal has the room), a legend,
// the log and the key help on the last row. When the boxes do not all fit, the rows of boxes around
// the selected node are shown. Every row fits `cols` columns.
std::vector<std::string> sim_screen(const SimScreen &s, unsigned rows, unsigned cols);

// The interactive terminal: raw keys without echo, the alternate screen, the cursor hidden; all
// undone on destruction (and at exit or on a fatal signal).
class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    enum class Key { None, Tab, BackTab, Left, Right, Up, Down, PageUp, PageDown, Char };
    struct KeyPress {
        Key key = Key::None;
        char c = 0;
    };
    // The next key, waiting up to `timeout_ms`; Key::None when there is none.
    KeyPress read_key(int timeout_ms);
    // Rows and columns of the terminal.
    std::pair<unsigned, unsigned> size() const;
    // Replaces the screen with `rows`, each clipped to the width, as many as fit the height.
    void draw(const std::vector<std::string> &rows);
    // Set when the user asked to stop with a signal (Ctrl-C, SIGTERM, hang-up).
    static bool interrupted();

  private:
    bool active_ = false;
};

// Installs handlers that set Terminal::interrupted() on SIGINT, SIGTERM and SIGHUP.
void catch_interrupts();
// The signal that set Terminal::interrupted(), 0 before one came.
int interrupting_signal();

} // namespace ringtool
