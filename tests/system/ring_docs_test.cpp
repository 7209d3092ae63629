// The reference in docs/ against the program: every scenario line it shows is one the parser
// takes, every command the parser knows and every command the shipped scenarios use is shown
// there (and in `ring sim --help`'s summary), and the fates it lists are exactly those the ring
// writes. The documents are read as
// they are, so that they cannot drift from the code unnoticed.
#include "scenario.h"
#include "scenario_commands.h"
#include "trace.h"

#include "vboard/ring.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read(const std::filesystem::path &p) {
    std::ifstream in(p);
    EXPECT_TRUE(in) << "cannot read " << p;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// The command a scenario line gives ("at 4 click 3 BTN1": "click"), and for a check what it
// checks ("expect 3 consumed 1": "expect consumed"); a window's check counts as both ("by 5
// expect 3 led d1 on": "by", "expect", "expect led").
std::vector<std::string> commands_of(const std::string &line) {
    std::vector<std::string> w = words_of(line);
    if (w.empty())
        return {};
    size_t i = 0;
    std::vector<std::string> out{w[i]};
    if ((w[i] == "at" || w[i] == "by") && w.size() > 2)
        out.push_back(w[i += 2]);
    else if (w[i] == "from" && w.size() > 4) // from T1 to T2 expect ...
        out.push_back(w[i += 4]);
    if (w[i] == "expect" && w.size() > i + 2)
        out.push_back("expect " + w[i + 2]);
    return out;
}

// The lines of every ```scenario block of the scenario reference.
std::vector<std::string> documented_lines() {
    std::vector<std::string> out;
    bool in_block = false;
    for (const std::string &l :
         lines_of(read(std::filesystem::path(RING_DOCS_DIR) / "scenarios.md"))) {
        if (l.rfind("```", 0) == 0) {
            in_block = !in_block && l == "```scenario";
            continue;
        }
        if (in_block && !words_of(l).empty())
            out.push_back(l);
    }
    return out;
}

std::set<std::string> documented_commands() {
    std::set<std::string> s;
    for (const std::string &l : documented_lines())
        for (const std::string &c : commands_of(l))
            s.insert(c);
    return s;
}

TEST(Reference, EveryScenarioLineItShowsIsAccepted) {
    const std::vector<std::string> lines = documented_lines();
    ASSERT_GT(lines.size(), 20u) << "the scenario reference's examples were not found";
    for (const std::string &l : lines) {
        std::vector<ringtool::ScenarioError> errors;
        const ringtool::Scenario s = ringtool::parse_scenario(l + "\n", "scenarios.md", errors);
        ringtool::check_nodes(s, {1, 2, 3, 4}, errors);
        for (const ringtool::ScenarioError &e : errors)
            ADD_FAILURE() << "docs/scenarios.md: '" << l << "': " << e.message;
    }
}

// Every name of every command of the table, and whatever the shipped scenarios use, has an
// example; every command's reference entry is there.
TEST(Reference, EveryCommandAndCheckIsShown) {
    const std::string reference = read(std::filesystem::path(RING_DOCS_DIR) / "scenarios.md");
    const std::set<std::string> shown = documented_commands();
    std::set<std::string> known(ringtool::time_words().begin(), ringtool::time_words().end());
    for (const ringtool::CommandDef &d : ringtool::command_table()) {
        EXPECT_NE(reference.find("`" + d.reference + "`"), std::string::npos)
            << "docs/scenarios.md has no entry `" << d.reference << "`";
        const bool check = d.place == ringtool::CommandDef::Place::Check;
        for (const auto *names : {&d.names, &d.also})
            for (const std::string &n : *names)
                known.insert(check ? "expect " + n : n);
    }
    for (const auto &e : std::filesystem::directory_iterator(RING_SCENARIO_DIR))
        if (e.path().extension() == ".scn")
            for (const std::string &l : lines_of(read(e.path())))
                for (const std::string &c : commands_of(l))
                    known.insert(c);
    for (const std::string &c : known)
        EXPECT_TRUE(shown.count(c)) << "'" << c << "' has no example in docs/scenarios.md";
}

// The summary of the language in `ring sim --help` names every command of the table (each of
// a check's names, every fate among them) and every word that times a line.
TEST(Reference, TheHelpSummaryNamesEveryCommand) {
    std::set<std::string> words;
    std::string w;
    for (const char ch : std::string(ringtool::scenario_summary()) + "\n") {
        if (std::islower(static_cast<unsigned char>(ch)) ||
            std::isdigit(static_cast<unsigned char>(ch)) || ch == '-') {
            w += ch;
        } else if (!w.empty()) {
            words.insert(w);
            w.clear();
        }
    }
    for (const std::string &t : ringtool::time_words())
        EXPECT_TRUE(words.count(t)) << "ring sim --help's summary lacks '" << t << "'";
    for (const ringtool::CommandDef &d : ringtool::command_table())
        for (const std::string &n : d.names)
            EXPECT_TRUE(words.count(n))
                << "ring sim --help's summary lacks '" << n << "' (" << d.reference << ")";
}

// The fates table of the trace reference: its rows from the heading "### Fates" on.
std::set<std::string> documented_fates() {
    std::set<std::string> fates;
    bool in_section = false;
    for (const std::string &l : lines_of(read(std::filesystem::path(RING_DOCS_DIR) / "trace.md"))) {
        if (l.rfind("#", 0) == 0) {
            in_section = l == "### Fates";
            continue;
        }
        if (in_section && l.rfind("| `", 0) == 0)
            fates.insert(l.substr(3, l.find('`', 3) - 3));
    }
    return fates;
}

TEST(Reference, TheFatesListedAreThoseTheRingWrites) {
    std::set<std::string> written;
    for (size_t f = 0; f < vb::kFates; ++f)
        written.insert(vb::fate_name(static_cast<vb::Fate>(f)));
    EXPECT_EQ(documented_fates(), written);
}

// The words of [a-z_] between `open` and `close` in `text` ("`len`", "\"len\":").
std::vector<std::string> marked_words(const std::string &text, char open, std::string_view close) {
    std::vector<std::string> out;
    for (size_t k = text.find(open); k != std::string::npos; k = text.find(open, k + 1)) {
        size_t e = k + 1;
        while (e < text.size() &&
               (std::islower(static_cast<unsigned char>(text[e])) || text[e] == '_'))
            ++e;
        if (e > k + 1 && text.compare(e, close.size(), close) == 0) {
            out.push_back(text.substr(k + 1, e - k - 1));
            k = e + close.size() - 1;
        }
    }
    return out;
}

// The fields the trace reference's tables name: every `word` in the field column of a table row
// of its "## Trace" section.
std::set<std::string> documented_trace_fields() {
    std::set<std::string> fields;
    bool in_section = false;
    for (const std::string &l : lines_of(read(std::filesystem::path(RING_DOCS_DIR) / "trace.md"))) {
        if (l.rfind("## ", 0) == 0)
            in_section = l.rfind("## Trace", 0) == 0;
        if (!in_section || l.rfind("| `", 0) != 0)
            continue;
        for (const std::string &f : marked_words(l.substr(0, l.find('|', 1)), '`', "`"))
            fields.insert(f);
    }
    return fields;
}

// Every field a trace line can carry has its row in the reference: lines of every kind, with
// every flag and optional field set.
TEST(Reference, EveryTraceFieldIsDocumented) {
    vb::Ring::Options ro;
    ro.nodes = {vb::Ring::NodeSpec{1}, vb::Ring::NodeSpec{2}};
    const vb::Ring ring(ro);
    using Byte = vb::Ring::ByteEvent;
    const ringframe::Bytes frame = ringframe::make_frame(1, 2, "HI");
    const std::string lines[] = {
        ringtool::trace_line(ring, Byte{5, 0, Byte::Dir::Rx, 0x40, true, true, true, true}),
        ringtool::trace_line(ring, Byte{5, 1, Byte::Dir::Tx, 0x40}),
        ringtool::trace_line(ring,
                             vb::Ring::FrameEvent{9, 7, 1, frame, vb::Fate::Delivered, frame}),
        ringtool::trace_line(ring,
                             vb::Ring::FrameEvent{9, 7, 1, {0x40, 0x12}, vb::Fate::BadLength, {}}),
        ringtool::trace_line(ring, vb::Ring::NoteEvent{3, 0, "cut"}),
    };
    const std::set<std::string> documented = documented_trace_fields();
    for (const std::string &l : lines)
        for (const std::string &f : marked_words(l, '"', "\":"))
            EXPECT_TRUE(documented.count(f))
                << "docs/trace.md has no row for the trace's field `" << f << "` (" << l << ")";
}

} // namespace
