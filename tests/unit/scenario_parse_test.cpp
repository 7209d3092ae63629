// The scenario language of `ring sim --scenario`: what a well-formed script turns into, and that
// every malformed line is reported with its own line number before anything runs.
#include "scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ringtool::Command;
using ringtool::parse_scenario;
using ringtool::Scenario;
using ringtool::ScenarioError;

// Returns the scenario even when errors were found, and each error is only a non-fatal failure.
// Callers therefore check a list's size with ASSERT before they index into it.
Scenario parse_ok(const std::string &text) {
    std::vector<ScenarioError> errors;
    Scenario s = parse_scenario(text, "test.scn", errors);
    for (const ScenarioError &e : errors)
        ADD_FAILURE() << "line " << e.line << ": " << e.message;
    return s;
}

// A bare number means seconds, and the accepted suffixes are s, ms and us. Signs, exponents, hex,
// inner blanks and other units give no value. The eight-digit number is well formed but still
// refused, so the range is limited too. Zero is a valid time and must stay distinct from the empty
// optional that marks a refusal.
TEST(ScenarioTime, UnitsAndMalformedTimes) {
    struct Case {
        const char *text;
        std::optional<vb::Tick> ticks;
    } cases[] = {
        {"0.5", vb::from_ms(500)},
        {"2", vb::from_seconds(2)},
        {"2s", vb::from_seconds(2)},
        {"250ms", vb::from_ms(250)},
        {"1500us", vb::from_us(1500)},
        {"0.1", vb::from_ms(100)},
        {"0", 0},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.5.2", std::nullopt},
        {"ms", std::nullopt},
        {"10 ms", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"nan", std::nullopt},
        {"5min", std::nullopt},
        {"99999999", std::nullopt},
    };
    // Comparing whole optionals covers both outcomes: a refused text must give no value, and an
    // accepted one must give exactly that many ticks.
    for (const Case &c : cases)
        EXPECT_EQ(ringtool::parse_time(c.text), c.ticks) << "'" << c.text << "'";
}

TEST(ScenarioParse, CommandsOfAWellFormedScript) {
    const Scenario s = parse_ok(R"(# a comment line
nodes 3,1,4
seed 9
unplug 1 display
nocrystal 4
at 4 click 3 BTN7            # trailing comment
at 250ms inject 1 40 13 0x02 4142
at 1500us inject 1 baud 9984 frame 0>3 "A\"B\x41"
at 5 inject 4 frame 15>3 hex 06
at 6 noise 4 0.25
at 7 expect 1 line 1 "->KORVAX-8      "
expect 3 acknowledged 2
run 9
)");
    // The addresses keep the order in which they were written. They are not sorted.
    ASSERT_EQ(s.nodes, (std::vector<unsigned>{3, 1, 4}));
    EXPECT_EQ(s.seed, 9u);
    ASSERT_EQ(s.settings.size(), 2u);
    EXPECT_TRUE(s.settings[0].is("unplug"));
    EXPECT_EQ(s.settings[0].node, 1u);
    EXPECT_TRUE(s.settings[1].is("nocrystal"));
    EXPECT_EQ(s.settings[1].line, 5);
    EXPECT_EQ(s.end, vb::from_seconds(9));

    // Six `at` lines and the untimed `expect` make seven. They stay in script order, not time
    // order: the click at 4 s comes before the inject at 250 ms. Going back in time like this is
    // allowed because no `run` stands between them.
    ASSERT_EQ(s.commands.size(), 7u); // `run` only sets the end
    const Command &click = s.commands[0];
    EXPECT_TRUE(click.is("click"));
    EXPECT_EQ(click.line, 6);
    EXPECT_EQ(click.at, vb::from_seconds(4));
    EXPECT_EQ(click.button, vb::Node::Button::BTN7);
    // The script gives no hold time, so this is the default. The end-of-run checks further down
    // count it as part of the click.
    EXPECT_EQ(click.hold, vb::from_ms(100));

    // Hex bytes may be spread over several words, may carry 0x, and may be run together: `40 13
    // 0x02 4142` gives five bytes. No baud rate is named here, so 9600 applies.
    EXPECT_EQ(s.commands[1].bytes, (ringframe::Bytes{0x40, 0x13, 0x02, 0x41, 0x42}));
    EXPECT_EQ(s.commands[1].baud, 9600u);
    // A frame is built from its parts: 0x40, then source and destination as the high and low
    // nibble (0>3 gives 0x03), then the data length, then the data. The quoted text holds two
    // escapes, \" and \x41, and so comes to four bytes.
    EXPECT_EQ(s.commands[2].bytes, (ringframe::Bytes{0x40, 0x03, 0x04, 'A', '"', 'B', 'A'}));
    EXPECT_EQ(s.commands[2].baud, 9984u);
    // The same layout with hex data: 15>3 packs to 0xF3, and the single byte 06 gives length 1.
    EXPECT_EQ(s.commands[3].bytes, (ringframe::Bytes{0x40, 0xF3, 0x01, 0x06}));
    EXPECT_DOUBLE_EQ(s.commands[4].probability, 0.25);
    // The trailing blanks are part of the text. A display line must be given in full, 16
    // characters, and a shorter text is refused in the table of malformed lines.
    EXPECT_EQ(s.commands[5].text, "->KORVAX-8      ");
    EXPECT_EQ(s.commands[5].row, 1u);
    EXPECT_FALSE(s.commands[6].at);                    // checked at the end of the run
    EXPECT_EQ(s.commands[6].fate, vb::Fate::Consumed); // by its older name
    EXPECT_EQ(s.commands[6].count, 2u);
    // A check is stored under its own name, not as `expect`, and `acknowledged` is stored as
    // `consumed`. Since `is` throws for a name the command table lacks, a misspelt entry here
    // cannot pass as a plain mismatch.
    const char *kinds[] = {"click", "inject", "inject", "inject", "noise", "line", "consumed"};
    for (size_t i = 0; i < std::size(kinds); ++i)
        EXPECT_TRUE(s.commands[i].is(kinds[i])) << i << ": " << kinds[i];
}

TEST(ScenarioParse, EndIsTheLatestTimeWithoutARun) {
    // The click's hold counts towards the end: 3 s plus 500 ms gives 3.5 s, later than the press
    // at 2 s.
    EXPECT_EQ(parse_ok("at 2 press 1 BTN1\nat 3 click 1 BTN4 500ms\n").end, vb::from_ms(3500));
    // An untimed check adds no time of its own, so a script with nothing else ends at 0.
    EXPECT_EQ(parse_ok("expect 1 delivered 0\n").end, 0u);
}

// Each malformed line on its own, after a valid first line: the error names line 2.
TEST(ScenarioParse, MalformedLinesAreReportedWithTheirNumber) {
    // Several entries sit just outside a limit: node addresses 0 and 16, destination 16 in a
    // frame, 0 and 15 data bytes, 189kHz. Others lack a needed part, such as the unit in `display
    // 3 270` or the second digit of the last byte in `403`.
    struct Case {
        const char *line;
        const char *message; // part of the message
    } cases[] = {
        {"at", "missing a time"},
        {"at soon press 1 BTN1", "bad time 'soon'"},
        {"at 1 press 1", "missing a button"},
        {"at 1 press 1 BTN2", "unknown button 'BTN2'"},
        {"at 1 press 16 BTN1", "bad node address '16'"},
        {"at 1 press 0 BTN1", "bad node address '0'"},
        {"press 1 BTN1", "needs a time"},
        {"at 1 jump 1", "unknown command 'jump'"},
        {"explode", "unknown command 'explode'"},
        {"at 1 inject 2", "expected bytes"},
        {"at 1 inject 2 4G", "bad hex bytes '4G'"},
        {"at 1 inject 2 403", "bad hex bytes '403'"},
        {"at 1 inject 2 frame 1-3 \"A\"", "bad source>destination '1-3'"},
        {"at 1 inject 2 frame 1>16 \"A\"", "bad source>destination"},
        {"at 1 inject 2 frame 1>3 \"\"", "1 to 14 data bytes, not 0"},
        {"at 1 inject 2 frame 1>3 \"ABCDEFGHIJKLMNO\"", "1 to 14 data bytes, not 15"},
        {"at 1 inject 2 frame 1>3 hex", "1 to 14 data bytes, not 0"},
        {"at 1 inject 2 frame 1>3 text", "expected a quoted text or hex"},
        {"at 1 inject 2 baud 100 40", "bad baud rate '100'"},
        {"at 1 noise 2 1.5", "bad bit error probability '1.5'"},
        {"at 1 noise 2 lots", "bad bit error probability 'lots'"},
        {"at 1 cut 2 now", "unexpected 'now'"},
        {"at 1 expect 2 line 2 \"0123456789ABCDEF\"", "bad display line '2'"},
        {"at 1 expect 2 line 0 \"short\"", "16 characters, this text has 5"},
        {"at 1 expect 2 line 0 T>", "in double quotes"},
        {"at 1 expect 2 line 0 \"unclosed", "not closed"},
        {"at 1 expect 2 line 0 \"bad \\q escape\"", "unknown escape"},
        {"at 1 expect 2 led d4 on", "unknown LED 'd4'"},
        {"at 1 expect 2 led rx dim", "expected on or off"},
        {"at 1 expect 2 sent", "expected the bytes"},
        {"at 1 expect 2 delivered many", "bad count 'many'"},
        {"at 1 expect 2 happy", "unknown check 'happy'"},
        {"at 1 expect 2 stuck now", "unexpected 'now'"},
        {"run", "missing a time"},
        {"run 2 3", "unexpected '3'"},
        {"nodes 1,1", "listed twice"},
        {"nodes 1,x", "bad node address 'x'"},
        {"nodes", "no node addresses"},
        {"seed -4", "bad seed"},
        {"unplug 2 keyboard", "only the display"},
        {"nocrystal", "missing a node address"},
        {"crystal 3 -1ms", "bad crystal start-up time '-1ms'"},
        {"crystal 3 2s", "bad crystal start-up time"},
        {"crystal 3", "missing a start-up time"},
        {"clock 3 +abc%", "bad oscillator error '+abc%'"},
        {"clock 3 0.8", "bad oscillator error"},
        {"clock 3 +10.5%", "bad oscillator error"},
        {"clock 3 --1%", "bad oscillator error"},
        {"display 3 500kHz", "bad display oscillator '500kHz'"},
        {"display 3 189kHz", "bad display oscillator"},
        {"display 3 270", "bad display oscillator"},
        {"display 3 270kHz now", "unexpected 'now'"},
    };
    for (const Case &c : cases) {
        std::vector<ScenarioError> errors;
        parse_scenario(std::string("run 0\n") + c.line + "\n", "t.scn", errors);
        // This must be an ASSERT, because the next lines read errors[0]. A failure here also ends
        // the test, leaving the remaining cases untried.
        ASSERT_EQ(errors.size(), 1u) << c.line;
        EXPECT_EQ(errors[0].line, 2) << c.line;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos)
            << c.line << " gave: " << errors[0].message;
    }
}

// Node settings: crystal start-up time, oscillator error, display oscillator.
TEST(ScenarioParse, NodeSettingsAndTheirUnits) {
    const Scenario s = parse_ok("crystal 3 3ms\ncrystal 1 500us\nclock 3 +0.8%\nclock 1 -1.5%\n"
                                "clock 4 +200ppm\nclock 2 10%\ndisplay 2 190kHz\n"
                                "display 4 350000Hz\nrun 1\n");
    // `settings_of` picks the settings of one name and keeps their script order, so node 3 comes
    // before node 1 here.
    const auto crystal = s.settings_of("crystal");
    ASSERT_EQ(crystal.size(), 2u);
    // Start-up times are stored in ticks, in the same signed field that holds the other settings'
    // values.
    EXPECT_EQ(crystal[0]->value, int64_t(vb::from_ms(3)));
    EXPECT_EQ(crystal[1]->value, int64_t(vb::from_us(500)));
    const auto clock = s.settings_of("clock");
    ASSERT_EQ(clock.size(), 4u);
    // Oscillator errors are stored in parts per million: 0.8% is 8000, -1.5% is -15000, and 200ppm
    // stays 200. The sign may be left out, as in 10%, which is accepted while 10.5% is refused
    // above.
    EXPECT_EQ(clock[0]->value, 8000);
    EXPECT_EQ(clock[1]->value, -15000);
    EXPECT_EQ(clock[2]->value, 200);
    EXPECT_EQ(clock[3]->value, 100000);
    const auto display = s.settings_of("display");
    ASSERT_EQ(display.size(), 2u);
    EXPECT_EQ(display[0]->node, 2u);
    // The display oscillator is stored in hertz whichever unit was written, so 190kHz becomes
    // 190000.
    EXPECT_EQ(display[0]->value, 190000);
    EXPECT_EQ(display[1]->value, 350000);
    EXPECT_EQ(display[1]->line, 8);
}

TEST(ScenarioParse, EveryBadLineIsReportedNotJustTheFirst) {
    std::vector<ScenarioError> errors;
    parse_scenario("at 1 press 1 BTN1\nbogus\n\n# fine\nat x cut 1\nat 2 cut 1\nrun 1 2\n", "t.scn",
                   errors);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[1].line, 5);
    EXPECT_EQ(errors[2].line, 7);
}

TEST(ScenarioParse, TimesMustNotGoBackBeforeARun) {
    std::vector<ScenarioError> errors;
    // After `run 5`, a command at 4 s goes back and is refused, while one at exactly 5 s is
    // accepted. The later `run 3` goes back as well and gives the second error.
    parse_scenario("run 5\nat 4 cut 1\nat 5 mend 1\nrun 3\n", "t.scn", errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_NE(errors[0].message.find("before the run to 5 s on line 1"), std::string::npos);
    EXPECT_EQ(errors[1].line, 4);
}

// The last run is the end: nothing may be planned after it, wherever it stands in the file.
TEST(ScenarioParse, NothingMayComeAfterTheEndOfTheRun) {
    struct Case {
        const char *text;
        // Zero is also the line of the error for an empty scenario, which belongs to no line. The
        // loop therefore tells valid cases by their empty message, not by this field.
        int line;            // of the error, 0 for none
        const char *message; // part of it
    } cases[] = {
        {"at 4 click 1 BTN1\nexpect 1 delivered 0\nrun 5\n", 0, ""},
        {"run 5\nat 5 expect 1 delivered 0\n", 0, ""}, // at the end itself
        {"at 6 expect 1 delivered 0\nrun 5\n", 1,
         "at 6 s comes after the end of the run (run 5 s on line 2)"},
        {"run 5\nat 5.5 cut 1\n", 2, "comes after the end of the run"},
        {"run 2\nat 3 mend 1\nrun 4\n", 0, ""}, // the last run counts
        {"at 4.95 click 1 BTN1\nrun 5\n", 1, "the click's release at 5.05 s comes after"},
        {"at 4.9 click 1 BTN1\nrun 5\n", 0, ""},
        {"# a comment\n\n  # another\n", 0, "the scenario is empty"},
        {"", 0, "the scenario is empty"},
    };
    // The click cases turn on the default hold of 100 ms: pressed at 4.95 s it is released at 5.05
    // s, past the run's end, while from 4.9 s it is released at 5 s exactly, which is still
    // allowed.
    for (const Case &c : cases) {
        std::vector<ScenarioError> errors;
        parse_scenario(c.text, "t.scn", errors);
        if (!*c.message) {
            // The streamed text is evaluated only when the expectation fails, so errors[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(errors.empty()) << c.text << ": " << errors[0].message;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.text;
        EXPECT_EQ(errors[0].line, c.line) << c.text;
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos)
            << c.text << " gave: " << errors[0].message;
    }
}

// Parsing alone accepts any well-formed address. Whether a node belongs to the ring is a separate
// step, `check_nodes`, which takes the ring's addresses and appends to the same error list. That
// is why the list must be empty before the call.
TEST(ScenarioParse, NodesOutsideTheRingAreReportedWithTheirLine) {
    std::vector<ScenarioError> errors;
    const Scenario s =
        parse_scenario("unplug 5 display\nat 1 click 2 BTN1\nexpect 7 delivered 1\n", "t", errors);
    ASSERT_TRUE(errors.empty());
    ringtool::check_nodes(s, {1, 2, 3, 4}, errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].line, 3);
    EXPECT_EQ(errors[0].message, "node 7 is not in the ring (1,2,3,4)");
    EXPECT_EQ(errors[1].line, 1);
}

TEST(ScenarioParse, ABinaryFileIsRefused) {
    std::vector<ScenarioError> errors;
    // The explicit length of 10 is needed because the data ends in zero bytes, where a plain C
    // string would stop. The literal is split because a hex escape takes every hex digit that
    // follows, and the E of ELF is one.
    parse_scenario(std::string("\x7F"
                               "ELF\x02\x01\x01\0\0\0",
                               10),
                   "a.out", errors);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].line, 1);
}

// A file saved with a UTF-8 byte-order mark reads as the same scenario; a mark anywhere else is
// no command.
TEST(ScenarioParse, AByteOrderMarkIsTakenAtTheStartOnly) {
    // The check on node 3 parses without error even though `nodes` lists only 1 and 2, since
    // membership is not the parser's concern.
    const Scenario s = parse_ok("\xEF\xBB\xBFnodes 1,2\nexpect 3 stuck\nrun 1\n");
    ASSERT_EQ(s.nodes, (std::vector<unsigned>{1, 2}));
    std::vector<ScenarioError> errors;
    parse_scenario("nodes 1,2\n\xEF\xBB\xBFrun 1\n", "t.scn", errors);
    ASSERT_EQ(errors.size(), 1u);
    // `rfind` with position 0 can match only at the start, so this tests a prefix. The three bytes
    // of the mark appear in the message as readable escapes, followed by the list of commands,
    // which is not compared here.
    EXPECT_EQ(errors[0].message.rfind("unknown command '\\xEF\\xBB\\xBFrun' (", 0), 0u)
        << errors[0].message;
}

// What a message echoes of the input is cut and escaped: a long word, raw bytes, a backslash.
TEST(ScenarioParse, EchoedWordsAreCutAndEscaped) {
    // Far longer than the 40 characters that a message echoes before it puts three dots.
    const std::string long_word(100000, 'x');
    struct Case {
        std::string line;
        std::string message; // the whole message, or how it starts (ending in "(at, ")
    } cases[] = {
        {long_word, "unknown command '" + std::string(40, 'x') + "...' (at, "},
        {"at 1 expect 2 led \x01\x1b[2J\xff on", "unknown LED '\\x01\\x1B[2J\\xFF' (live, rx, "
                                                 "d1, d2, d3)"},
        {"at 1 cut 2 a\\b", "unexpected 'a\\\\b' at the end of the line"},
        {"at 1 expect 2 line 0 \"\\\x07\"", "unknown escape \\\\x07 in a quoted text"},
        {"seed " + std::string(60, '9'),
         "bad seed '" + std::string(40, '9') +
             "...' (a whole number from 0 to 18446744073709551615)"},
    };
    for (const Case &c : cases) {
        std::vector<ScenarioError> errors;
        parse_scenario("run 0\n" + c.line + "\n", "t.scn", errors);
        ASSERT_EQ(errors.size(), 1u) << c.message;
        // The first expected text stops where the command list goes on, so only the start of the
        // message is compared. The other cases must match in full, which shows that nothing
        // unescaped follows.
        if (c.message.ends_with("(at, "))
            EXPECT_EQ(errors[0].message.rfind(c.message, 0), 0u) << errors[0].message;
        else
            EXPECT_EQ(errors[0].message, c.message);
    }
}

// The seed of a scenario and of --seed: a whole 64-bit number, nothing clamped.
TEST(ScenarioParse, SeedsAreWhole64BitNumbers) {
    // The largest 64-bit value is accepted, and one more is refused instead of wrapping to 0 or
    // being held at the maximum. A leading blank, a sign, a fraction and a hex prefix are refused
    // too.
    struct Case {
        const char *text;
        std::optional<uint64_t> seed;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ringtool::parse_seed(c.text), c.seed) << "'" << c.text << "'";
}

// Times in messages are plain numbers to the tick's nine decimals, never an exponent.
TEST(ScenarioTime, MessagesShowPlainNumbers) {
    // A tick is 1/72 of a microsecond, so 7 ticks are about 97 ns and one tick rounds to 14 ns.
    // Trailing zeros are dropped, as in `2.5 s`. The last case needs all nine decimals after a
    // large whole part.
    struct Case {
        vb::Tick t;
        const char *text;
    } cases[] = {
        {0, "0 s"},
        {vb::from_seconds(5), "5 s"},
        {vb::from_ms(2500), "2.5 s"},
        {7, "0.000000097 s"},
        {vb::from_seconds(86400) + 1, "86400.000000014 s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ringtool::seconds_text(c.t), c.text);
}

// `expect N stuck` and `expect N running`, with or without a time.
TEST(ScenarioParse, StuckAndRunningChecks) {
    // Both words make the same command, `stuck`, and `on` holds the wanted state: `running` is
    // stored as `stuck` with `on` false. Without a time the check has no `at`.
    const Scenario s = parse_ok("expect 3 stuck\nat 0.5 expect 2 running\nrun 1\n");
    ASSERT_EQ(s.commands.size(), 2u);
    EXPECT_TRUE(s.commands[0].is("stuck"));
    EXPECT_TRUE(s.commands[0].on);
    EXPECT_FALSE(s.commands[0].at.has_value());
    EXPECT_TRUE(s.commands[0].is_check());
    EXPECT_TRUE(s.commands[1].is("stuck"));
    EXPECT_FALSE(s.commands[1].on);
    EXPECT_EQ(s.commands[1].at, vb::from_ms(500));
}

// The messages for a word that is no command list what the command table has, in its order; a
// name the table does not have is a programming error, not a quiet "no".
TEST(ScenarioCommands, UnknownWordsListTheTable) {
    // The accepted words depend on the position. `nodes` and `unplug` are commands but unknown
    // after `at`, and `click` is a command but no check. A known command that lacks its time gets
    // a message of its own.
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"jump 1", "unknown command 'jump' (at, by, from, expect, run, nodes, seed, unplug, "
                   "nocrystal, crystal, clock, display, chip)"},
        {"at 1 jump 1", "unknown command 'jump' after at (press, release, click, inject, cut, "
                        "mend, noise, expect)"},
        {"click 1 BTN1", "'click' needs a time: at T click ..."},
        {"at 1 nodes 1", "unknown command 'nodes' after at"},
        {"at 1 unplug 1 display", "unknown command 'unplug' after at"},
        {"expect 1 click", "unknown check 'click' (line, led, sent, stuck, running, delivered"},
    };
    for (const Case &c : cases) {
        std::vector<ScenarioError> errors;
        parse_scenario(std::string(c.line) + "\n", "t.scn", errors);
        ASSERT_EQ(errors.size(), 1u) << c.line;
        // Only the start is compared, because some expected texts stop before the end of the list.
        EXPECT_EQ(errors[0].message.rfind(c.message, 0), 0u) << errors[0].message;
    }
    const Scenario s = parse_ok("at 1 cut 2\n");
    // `mend` is in the table, so asking for it gives a plain false. `jump` is not, so the same
    // question throws.
    EXPECT_TRUE(s.commands[0].is("cut"));
    EXPECT_FALSE(s.commands[0].is("mend"));
    EXPECT_THROW((void)s.commands[0].is("jump"), std::logic_error);
}

} // namespace
