// Checks over windows of time on a running ring (`by T`, `from T1 to T2`), and the shipped
// conformance suite's scenarios: each one well-formed for every node address.
#include "checks.h"
#include "conformance.h"
#include "scenario.h"

#include "vboard/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using ringtool::CheckResult;

// Runs `text` on a ring of host nodes; the result of each check by its line.
std::map<int, CheckResult> run(const std::string &text) {
    std::vector<ringtool::ScenarioError> errors;
    const ringtool::Scenario sc = ringtool::parse_scenario(text, "t.scn", errors);
    for (const auto &e : errors)
        ADD_FAILURE() << "line " << e.line << ": " << e.message;
    vb::Ring::Options ro;
    for (unsigned a : sc.nodes.value_or(std::vector<unsigned>{1, 2, 3, 4}))
        ro.nodes.push_back(ringtool::node_spec(sc, a));
    vb::Ring ring(ro);
    ringtool::schedule_inputs(ring, sc);
    std::map<int, CheckResult> out;
    EXPECT_TRUE(ringtool::run_checks(
        ring, sc, sc.end, ro.quantum,
        [&](vb::Tick t) {
            ring.run_until(t);
            return true;
        },
        [&](const CheckResult &r) { out[r.check->line] = r; }));
    return out;
}

// Node 3's BTN1 is released at 4.1 s: its LED d1 comes on then, node 1 shows the frame a few
// milliseconds later.
TEST(CheckWindows, ByHoldsAtSomeMomentFromAboveHoldsThroughout) {
    const auto r = run(R"(nodes 1,2,3,4
at 4 click 3 BTN1
by 4.5 expect 3 led d1 on
by 4.05 expect 3 led d1 on
from 4.2 to 5 expect 3 led d1 on
from 3.9 to 5 expect 3 led d1 on
from 4 to 4.3 expect 1 line 1 "->              "
by 5 expect 3 led d1 off
at 4.5 expect 3 led d1 on
run 5
)");
    struct Case {
        int line;
        bool passed;
        vb::Tick decided;    // when the result was known
        const char *message; // part of it, for a failure
    } cases[] = {
        {3, true, 0, ""}, // decided at the first round with the LED on (checked below)
        {4, false, vb::from_ms(4050), "by 4.05 s: never held; at 4.05 s node 3 LED d1"},
        {5, true, vb::from_seconds(5), ""},
        {6, false, vb::from_ms(3900), "from 3.9 s to 5 s: at 3.9 s node 3 LED d1: expected on"},
        {7, false, 0, "from 4 s to 4.3 s: at 4.1"},
        {8, true, 0, ""}, // off from the start: a window opens at the start of the run
        {9, true, vb::from_ms(4500), ""},
    };
    ASSERT_EQ(r.size(), std::size(cases));
    for (const Case &c : cases) {
        const CheckResult &res = r.at(c.line);
        EXPECT_EQ(res.passed, c.passed) << "line " << c.line << ": " << res.message;
        if (c.decided != 0 || c.line == 8) {
            EXPECT_EQ(res.time, c.decided) << "line " << c.line;
        }
        EXPECT_NE(res.message.find(c.message), std::string::npos)
            << "line " << c.line << " gave: " << res.message;
    }
    // The by-window passed at the round the LED came on, not at its end.
    EXPECT_GT(r.at(3).time, vb::from_ms(4100));
    EXPECT_LT(r.at(3).time, vb::from_ms(4102));
    EXPECT_GT(r.at(7).time, vb::from_ms(4100));
    EXPECT_LT(r.at(7).time, vb::from_ms(4300));
}

TEST(CheckWindows, MalformedWindowsAreReportedWithTheirLine) {
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"by 1 press 1 BTN1", "only a check (expect ...) can have a window, not 'press'"},
        {"by soon expect 1 led d1 on", "bad time 'soon'"},
        {"from 2 to 1 expect 1 led d1 on", "the window must end after it starts"},
        {"from 2 to 2 expect 1 led d1 on", "the window must end after it starts"},
        {"from 2 until 3 expect 1 led d1 on", "expected to after from"},
        {"from 2 to 3 expect 1 led d4 on", "unknown LED 'd4'"},
        {"by 1 expect", "missing a node address"},
        {"from 2", "missing to"},
    };
    for (const Case &c : cases) {
        std::vector<ringtool::ScenarioError> errors;
        ringtool::parse_scenario(std::string("# windows\n") + c.line + "\n", "t.scn", errors);
        ASSERT_EQ(errors.size(), 1u) << c.line;
        EXPECT_EQ(errors[0].line, 2) << c.line;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos)
            << c.line << " gave: " << errors[0].message;
    }
    // A window may not reach back before a run, and its end makes the run longer.
    std::vector<ringtool::ScenarioError> errors;
    ringtool::parse_scenario("run 3\nfrom 2 to 4 expect 1 led d1 on\n", "t.scn", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("comes before the run to 3 s"), std::string::npos);
    errors.clear();
    const auto sc = ringtool::parse_scenario("by 7 expect 1 led d1 on\n", "t.scn", errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(sc.end, vb::from_seconds(7));
}

TEST(ConformanceSuite, EveryScenarioParsesForEveryAddress) {
    for (unsigned n = 1; n <= 15; ++n) {
        const std::vector<unsigned> ring = ringtool::conformance_ring(n);
        ASSERT_EQ(ring.size(), 4u);
        for (unsigned a : {1u, 2u, 4u, n})
            EXPECT_NE(std::find(ring.begin(), ring.end(), a), ring.end()) << n;
        for (const ringtool::Behaviour &b : ringtool::conformance_suite(n)) {
            std::vector<ringtool::ScenarioError> errors;
            const auto sc = ringtool::parse_scenario(b.scenario, b.id, errors);
            ringtool::check_nodes(sc, ring, errors);
            for (const auto &e : errors)
                ADD_FAILURE() << "node " << n << ", " << b.id << ":" << e.line << ": " << e.message;
            EXPECT_EQ(sc.nodes, ring) << b.id;
        }
    }
}

} // namespace
