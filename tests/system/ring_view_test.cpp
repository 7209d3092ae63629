// The terminal view of the ring tools: rows clipped to the terminal's width without breaking an
// escape sequence or a character, the node boxes laid out for the width, and a screen that fits
// the terminal with the key help on its last row whatever its size; each node's own pace under
// its box, and a real-time runner that says when it falls behind and when it has caught up.
#include "sim_run.h"
#include "view.h"

#include "vboard/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ringtool::clip_columns;
using ringtool::NodeView;
using ringtool::SimScreen;
using ringtool::visible_width;

TEST(TerminalRows, ClippingCountsColumnsNotBytes) {
    struct Case {
        const char *row;
        size_t cols;
        const char *clipped;
        size_t width; // of the whole row
    } cases[] = {
        {"abcdef", 4, "abcd", 6},
        {"abc", 10, "abc", 3},
        {"abc", 0, "", 3},
        // Attributes take no column and are never cut in half.
        {"\x1b[1;7mab\x1b[0mcd", 3, "\x1b[1;7mab\x1b[0mc", 4},
        {"ab\x1b[0m", 2, "ab\x1b[0m", 2},
        // Box-drawing characters are three bytes and one column each.
        {"┌─x─┐", 3, "┌─x", 5},
        {"│●○│", 2, "│●", 4},
        // A sequence cut off at the end of the row stays as it is.
        {"ab\x1b[1", 5, "ab\x1b[1", 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clip_columns(c.row, c.cols), c.clipped) << c.row << " to " << c.cols;
        EXPECT_EQ(visible_width(c.row), c.width) << c.row;
    }
}

TEST(TerminalRows, BoxesAreEvenedOutOverTheRowsTheyNeed) {
    struct Case {
        size_t nodes;
        unsigned cols;
        size_t per_row;
    } cases[] = {
        {4, 80, 4}, {4, 78, 4}, {4, 77, 2},  {4, 60, 2},  {4, 40, 2},  {4, 19, 1},
        {5, 80, 3}, {3, 60, 3}, {15, 80, 4}, {15, 60, 3}, {1, 200, 1}, {15, 200, 8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ringtool::boxes_per_row(c.nodes, c.cols), c.per_row)
            << c.nodes << " nodes in " << c.cols << " columns";
}

SimScreen screen_of(size_t nodes, size_t selected, size_t log_lines) {
    SimScreen s;
    s.ring = "";
    for (size_t i = 0; i < nodes; ++i) {
        NodeView v;
        v.address = static_cast<unsigned>(i + 1);
        v.lines = {"T>01 Q>08 C>" + std::string(i < 9 ? "00" : "0") + std::to_string(i + 1) + " ",
                   "->KORVAX-8      "};
        v.cursor = {1, 10, true};
        v.leds = {true, false, i % 2 == 0, false, false};
        v.selected = i == selected;
        s.nodes.push_back(v);
        s.ring += (i ? ">" : "") + std::to_string(i + 1);
    }
    for (size_t k = 0; k < log_lines; ++k)
        s.log.push_back("   4." + std::to_string(k) +
                        "  node 1    3>1  len 8  \"KORVAX-8\"  "
                        "delivered, a line longer than a narrow terminal is wide");
    return s;
}

// Where node N's box shows its counter "C>0NN".
bool shows_node(const std::vector<std::string> &rows, size_t address) {
    const std::string counter =
        "C>" + std::string(address < 10 ? "00" : "0") + std::to_string(address);
    for (const std::string &r : rows)
        if (r.find(counter) != std::string::npos)
            return true;
    return false;
}

TEST(SimScreenLayout, FitsTheTerminalWithTheHelpOnTheLastRow) {
    struct Case {
        size_t nodes, selected;
        unsigned rows, cols;
    } cases[] = {
        {4, 0, 24, 80},  {4, 3, 20, 60},   {4, 2, 12, 40}, {4, 1, 30, 120},
        {15, 0, 24, 80}, {15, 14, 20, 60}, {15, 7, 9, 20}, {1, 0, 8, 20},
    };
    for (const Case &c : cases) {
        const std::string where = std::to_string(c.nodes) + " nodes at " + std::to_string(c.cols) +
                                  "x" + std::to_string(c.rows);
        const std::vector<std::string> rows =
            ringtool::sim_screen(screen_of(c.nodes, c.selected, 40), c.rows, c.cols);
        ASSERT_EQ(rows.size(), c.rows) << where;
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_LE(visible_width(rows[i]), c.cols) << where << ", row " << i << ": " << rows[i];
        EXPECT_NE(rows.back().find("q: quit"), std::string::npos) << where << ": " << rows.back();
        EXPECT_TRUE(shows_node(rows, c.selected + 1)) << where << ": selected node not shown";
        // The newest log line is on the row above the help, whenever a log row is left.
        EXPECT_NE(rows[rows.size() - 2].find("4.39"), std::string::npos)
            << where << ": " << rows[rows.size() - 2];
    }
}

TEST(SimScreenLayout, SaysWhichNodesItShowsWhenNotAllFit) {
    const std::vector<std::string> rows = ringtool::sim_screen(screen_of(15, 14, 0), 20, 60);
    EXPECT_FALSE(shows_node(rows, 1));
    EXPECT_TRUE(shows_node(rows, 15));
    bool told = false;
    for (const std::string &r : rows)
        told = told || r.find("nodes 4-15 of 15") != std::string::npos;
    EXPECT_TRUE(told);
    // With nothing logged yet, the log area says how to send a frame.
    bool hint = false;
    for (const std::string &r : rows)
        hint = hint || r.find("No frames yet") != std::string::npos;
    EXPECT_TRUE(hint);
}

// The log scrolled back says how many newer lines it hides; a held button shows in the key
// help, which still fits; a speed shows as a plain number.
TEST(SimScreenLayout, ScrolledLogHeldButtonAndSpeed) {
    SimScreen s = screen_of(4, 0, 40);
    s.scroll = 10;
    s.held = "node 1 BTN4";
    s.speed = 1e6;
    const std::vector<std::string> rows = ringtool::sim_screen(s, 24, 80);
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_NE(rows[0].find("speed x1000000"), std::string::npos) << rows[0];
    EXPECT_NE(rows.back().find("holding node 1 BTN4 (h: let go)"), std::string::npos)
        << rows.back();
    EXPECT_LE(visible_width(rows.back()), 80u);
    bool told = false;
    for (const std::string &r : rows)
        told = told || r.find("10 more recent lines below (PgDn)") != std::string::npos;
    EXPECT_TRUE(told);
    // Scrolled back no further than the oldest line.
    s.scroll = 1000;
    for (const std::string &r : ringtool::sim_screen(s, 24, 80))
        EXPECT_EQ(r.find("1000 more"), std::string::npos) << r;
    struct Case {
        double x;
        const char *text;
    } speeds[] = {
        {1, "1"}, {0.015625, "0.015625"}, {2.5, "2.5"}, {1024, "1024"}, {1e7, "10000000"}};
    for (const Case &c : speeds)
        EXPECT_EQ(ringtool::speed_text(c.x), c.text);
}

TEST(SimScreenLayout, ATerminalTooSmallForOneBoxSaysSo) {
    const std::vector<std::string> rows = ringtool::sim_screen(screen_of(4, 0, 3), 6, 16);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.size(), 6u);
    EXPECT_NE(rows[0].find("Terminal too"), std::string::npos) << rows[0];
    for (const std::string &r : rows)
        EXPECT_LE(visible_width(r), 16u) << r;
}

// Each node's own pace sits under its own box (a chip node's x1.21 under node 3), in the
// precision the size calls for; a node not measured yet shows none.
TEST(SimScreenLayout, EachNodesOwnPaceUnderItsBox) {
    SimScreen s = screen_of(4, 0, 10);
    const double paces[] = {52.34, 0, 1.214, 1234.6};
    for (size_t i = 0; i < 4; ++i)
        s.nodes[i].pace = paces[i];
    s.nodes[2].chip = true;
    const std::vector<std::string> rows = ringtool::sim_screen(s, 24, 80);
    ASSERT_EQ(rows.size(), 24u);
    // Row 1 is the boxes' top row (4 side by side), row 5 the paces under them.
    const std::string under = rows[5];
    struct Case {
        size_t box;
        const char *text; // nullptr: nothing under the box
    } cases[] = {{0, "own pace x52.3"}, {1, nullptr}, {2, "own pace x1.21"}, {3, "own pace x1235"}};
    for (const Case &c : cases) {
        // Box k starts at column 20 k; its pace two columns in, as its title.
        const std::string cell = under.substr(under.find('m') + 1 + 20 * c.box, 18);
        EXPECT_EQ(cell, "  " + std::string(c.text ? c.text : "") +
                            std::string(16 - (c.text ? std::strlen(c.text) : 0), ' '))
            << "box " << c.box << ": " << under;
    }
    // Too few rows for the paces and a log line: the boxes and the log keep their rows.
    for (const std::string &r : ringtool::sim_screen(s, 8, 80))
        EXPECT_EQ(r.find("own pace"), std::string::npos) << r;
}

// Falls behind once the lag passes half a second, says so once however long it stays behind,
// and has caught up once the lag is under 50 ms; then it may fall behind again.
TEST(RealTimePace, SaysWhenItFallsBehindAndWhenItCatchesUp) {
    using C = ringtool::KeepUp::Change;
    struct Step {
        int lag_ms;
        C change;
        bool behind;
    } steps[] = {
        {0, C::None, false},        {500, C::None, false},   {501, C::FellBehind, true},
        {2000, C::None, true},      {60, C::None, true},     {50, C::None, true},
        {49, C::CaughtUp, false},   {-100, C::None, false},  {499, C::None, false},
        {700, C::FellBehind, true}, {0, C::CaughtUp, false},
    };
    ringtool::KeepUp k;
    const vb::Tick now = vb::from_seconds(10);
    for (const Step &st : steps) {
        const vb::Tick wanted = now + vb::from_ms(st.lag_ms);
        EXPECT_EQ(k.update(now, wanted), st.change) << "lag " << st.lag_ms << " ms";
        EXPECT_EQ(k.behind(), st.behind) << "lag " << st.lag_ms << " ms";
    }
}

// Ring::work counts each node's virtual time once per round it ran, and NodePaces turns it into
// a pace for every node.
TEST(RealTimePace, EveryNodesWorkIsTheVirtualTimeItRan) {
    vb::Ring::Options opt;
    opt.nodes = {{1}, {2}, {3}};
    opt.threads = 2;
    vb::Ring ring(opt);
    ringtool::NodePaces paces;
    paces.measure(ring, std::chrono::nanoseconds(0));
    ring.run_until(vb::from_ms(30));
    ring.run_until(vb::from_ms(61));
    paces.measure(ring, std::chrono::nanoseconds(0));
    for (size_t i = 0; i < ring.size(); ++i) {
        EXPECT_EQ(ring.work(i).ran, ring.node(i).now()) << "node " << i;
        EXPECT_GT(ring.work(i).wall.count(), 0) << "node " << i;
        EXPECT_GT(paces.of(i), 0) << "node " << i;
    }
}

} // namespace

namespace {

// Chip nodes are marked in their box's title, and one stuck in its default handler says so
// there and in its description; the box keeps its width for the widest address, selected.
TEST(NodeBoxes, ChipNodesAndStuckChipNodesAreMarked) {
    const ringtool::BoxStyle plain{false, false};
    struct Case {
        unsigned address;
        bool chip, selected;
        unsigned stuck;
        const char *top;
    } cases[] = {
        {3, false, false, 0, "+- node 3 -------+"}, {3, true, false, 0, "+- node 3 chip --+"},
        {15, true, true, 0, "+-[node 15 chip]-+"},  {3, true, false, 3, "+- node 3 stuck -+"},
        {15, true, true, 3, "+-[node 15 stuck]+"},
    };
    for (const Case &c : cases) {
        NodeView v;
        v.address = c.address;
        v.lines = {std::string(16, ' '), std::string(16, ' ')};
        v.chip = c.chip;
        v.selected = c.selected;
        v.stuck = c.stuck;
        const std::vector<std::string> rows = ringtool::render_boxes({v}, 1, plain);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], c.top);
        EXPECT_EQ(ringtool::describe(v).find("stuck in its default handler (exception 3)") !=
                      std::string::npos,
                  c.stuck != 0)
            << ringtool::describe(v);
    }
}

} // namespace
