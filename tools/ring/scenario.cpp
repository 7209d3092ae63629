/*
 * Turns the text of a scenario into settings and commands, and reads the values such lines carry.
 * parse_scenario cuts the text into lines, tokenize cuts a line into words, and a LineParser walks
 * them while ScenarioParse picks a handler by the first word; the parsers in the command table
 * read the arguments. A malformed line adds an error and parsing goes on with the next, so one
 * pass can report several bad lines. ScenarioParse carries the latest `run` from line to line, so
 * the order of lines matters. check_nodes then compares the finished scenario with a ring.
 */
#include "scenario.h"

#include "scenario_commands.h"
#include "scenario_line.h"

#include "vboard/hd44780.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ringtool {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F can be in a plain char.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Splits a line into words and double-quoted strings (escapes \" \\ \n \t \xNN), dropping a
// comment that starts with # outside quotes.
bool tokenize(std::string_view line, std::vector<Token> &out, std::string &error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Token t;
            // The flag lets later steps tell a quoted "on" from the bare word, and a pair of
            // quotes with nothing between them still gives a token.
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash as the last character leaves `closed` false, so the line is
                    // reported as an unclosed text.
                    if (i >= line.size())
                        break;
                    const char e = line[i++];
                    switch (e) {
                    case '"':
                    case '\\':
                        d = e;
                        break;
                    case 'n':
                        d = '\n';
                        break;
                    case 't':
                        d = '\t';
                        break;
                    case 'x': {
                        // Both digits must lie inside the line; -1 stands for a missing one as for
                        // a bad one. \x41 gives 4 * 16 + 1 = 65, the letter A.
                        const int h = i < line.size() ? ringframe::hex_digit(line[i]) : -1;
                        const int l = i + 1 < line.size() ? ringframe::hex_digit(line[i + 1]) : -1;
                        if (h < 0 || l < 0) {
                            error = "\\x needs two hex digits";
                            return false;
                        }
                        d = static_cast<char>(h * 16 + l);
                        i += 2;
                        break;
                    }
                    default:
                        error =
                            "unknown escape \\" + shown(std::string(1, e)) + " in a quoted text";
                        return false;
                    }
                }
                t.text += d;
            }
            if (!closed) {
                error = "quoted text is not closed";
                return false;
            }
            out.push_back(std::move(t));
        } else {
            Token t;
            // A quote or # ends a word even without a space before it: ab"cd" makes two tokens,
            // and ab#cd leaves only ab.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#' && line[i] != '"')
                t.text += line[i++];
            out.push_back(std::move(t));
        }
    }
    return true;
}

// The whole text must be digits: from_chars skips no spaces, takes no sign for an unsigned type
// and reports an empty or overflowing number through ec. The test on p refuses trailing text such
// as "12x".
std::optional<unsigned> parse_uint(std::string_view s, unsigned max) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy
    // below; the length limit keeps that copy short.
    if (s.empty() || s.size() > 40)
        return std::nullopt;
    const std::string str(s);
    char *end = nullptr;
    const double v = std::strtod(str.c_str(), &end);
    // The end test refuses trailing text, and isfinite refuses a number too large for a double,
    // such as 1e999, which strtod turns into infinity.
    if (end != str.c_str() + str.size() || !std::isfinite(v))
        return std::nullopt;
    // strtod also takes hex floats, "inf" and "nan"; a plain decimal is wanted.
    for (char c : str)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '-' || c == '+'))
            return std::nullopt;
    return v;
}

// A number written with digits and at most a decimal point: no sign, no exponent.
std::optional<double> parse_unsigned_decimal(std::string_view s) {
    // An empty text passes this loop and is refused by parse_double, as are texts with two points
    // such as 1.2.3.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.'))
            return std::nullopt;
    return parse_double(s);
}

// Returns false in all cases, so that a bool parser can record its error and give up in one
// statement, `return p.fail(...)`.
bool LineParser::fail(std::string msg) {
    errors_.push_back({line_, std::move(msg)});
    return false;
}

// Takes the next word only if it matches, and otherwise leaves the position alone and records no
// error, so a caller can try an optional word. `w` must be in lower case, since only the token is
// lowered; a quoted text does not match.
bool LineParser::take_word(std::string_view w) {
    if (done() || toks_[pos_].quoted || lower(toks_[pos_].text) != w)
        return false;
    ++pos_;
    return true;
}

// nullopt means that the error is already recorded, so callers just return. A quoted text found
// here has been consumed by then, whereas quoted() leaves the token it refuses in place.
std::optional<std::string> LineParser::word(const char *what) {
    if (done()) {
        fail(std::string("missing ") + what);
        return std::nullopt;
    }
    const Token &t = toks_[pos_++];
    if (t.quoted) {
        fail(std::string("expected ") + what + ", found a quoted text");
        return std::nullopt;
    }
    return t.text;
}

std::optional<std::string> LineParser::quoted(const char *what) {
    if (done() || !toks_[pos_].quoted) {
        fail(std::string("expected ") + what + " in double quotes");
        return std::nullopt;
    }
    return toks_[pos_++].text;
}

std::optional<vb::Tick> LineParser::time() {
    auto w = word("a time");
    if (!w)
        return std::nullopt;
    auto t = parse_time(*w);
    if (!t)
        fail("bad time '" + shown(*w) + "' (examples: 2.5, 250ms, 1500us)");
    return t;
}

std::optional<unsigned> LineParser::node() {
    auto w = word("a node address");
    if (!w)
        return std::nullopt;
    auto n = parse_uint(*w, 15);
    // parse_uint bounds only the top, so zero needs its own test.
    if (!n || *n == 0) {
        fail("bad node address '" + shown(*w) + "' (1 to 15)");
        return std::nullopt;
    }
    return n;
}

// Consumes all that is left of the line, so end() succeeds afterwards. Whether a token was quoted
// is lost.
std::vector<std::string> LineParser::rest() {
    std::vector<std::string> r;
    while (!done())
        r.push_back(toks_[pos_++].text);
    return r;
}

bool LineParser::end() {
    if (!done())
        return fail("unexpected '" + shown(toks_[pos_].text) + "' at the end of the line");
    return true;
}

namespace {

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

} // namespace

const std::vector<std::string> &time_words() {
    static const std::vector<std::string> v{"at", "by", "from", "expect", "run"};
    return v;
}

std::string seconds_text(vb::Tick t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9f", vb::to_seconds(t));
    std::string s = buf;
    // Trimming stops at the decimal point, so zeros of the whole part survive: 10.000000000
    // becomes "10.", and the next step drops the point to give "10 s". 2.500000000 becomes "2.5
    // s".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s + " s";
}

std::string shown(std::string_view s) {
    // The limit counts input bytes before they are escaped, so the result can be longer than 40
    // characters.
    constexpr size_t kMax = 40;
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
    return ringframe::printable({bytes, std::min(s.size(), kMax)}) + (s.size() > kMax ? "..." : "");
}

std::optional<uint64_t> parse_seed(std::string_view s) {
    uint64_t v = 0;
    if (s.empty() || s.front() == '+' || s.front() == '-')
        return std::nullopt;
    // A value of 2^64 or more sets ec and is refused rather than wrapped.
    auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || q != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<vb::Tick> parse_time(std::string_view s) {
    std::string_view num = s;
    long double scale = vb::kTicksPerSecond;
    // The suffix must leave at least one character in front of it, so a bare "s" is not taken as a
    // unit and fails later as a number.
    auto ends = [&](std::string_view suffix) {
        return num.size() > suffix.size() && num.substr(num.size() - suffix.size()) == suffix;
    };
    // The two-letter units are tested before "s", since "250ms" ends in "s" too and would leave
    // "250m". With no suffix the number counts seconds, so "0.25" and "250ms" give the same ticks.
    if (ends("ms")) {
        num.remove_suffix(2);
        scale = vb::kTicksPerMs;
    } else if (ends("us")) {
        num.remove_suffix(2);
        scale = vb::kTicksPerUs;
    } else if (ends("s")) {
        num.remove_suffix(1);
    }
    if (num.empty() || num.front() == '-' || num.front() == '+')
        return std::nullopt;
    auto v = parse_unsigned_decimal(num);
    if (!v)
        return std::nullopt;
    const long double ticks = static_cast<long double>(*v) * scale;
    // A day of virtual time is far more than any run needs, and far from overflow.
    if (ticks > 86400.0L * vb::kTicksPerSecond)
        return std::nullopt;
    // Rounds to the nearest tick: a decimal such as 0.1 has no exact binary form, and cutting off
    // the fraction could lose a tick.
    return static_cast<vb::Tick>(std::llround(ticks));
}

std::optional<int64_t> parse_crystal_start(std::string_view s, std::string &error) {
    const auto t = parse_time(s);
    // parse_time has already refused signs and malformed numbers; only the upper limit is added
    // here, and exactly 1 s passes.
    if (!t || *t > vb::kTicksPerSecond) {
        error =
            "bad crystal start-up time '" + shown(s) + "' (0 to 1 s; examples: 2ms, 3ms, 500us)";
        return std::nullopt;
    }
    return static_cast<int64_t>(*t);
}

std::optional<int64_t> parse_clock_error(std::string_view s, std::string &error) {
    // The message is set before any test, so each early return below can be a plain nullopt. It
    // stays set on success as well: callers must go by the result, not by `error`.
    error = "bad oscillator error '" + shown(s) +
            "' (a signed percentage or ppm, at most 10 %: +0.8%, -1.5%, +200ppm)";
    std::string_view num = s;
    long double scale = 0;
    if (num.size() > 1 && num.back() == '%') {
        num.remove_suffix(1);
        // "+0.8%" gives 0.8 * 10000 = 8000 ppm and "-1.5%" gives -15000. The 10 % limit is
        // therefore 100000 ppm, whichever unit was written.
        scale = 10000; // ppm per percent
    } else if (num.size() > 3 && lower(std::string(num.substr(num.size() - 3))) == "ppm") {
        num.remove_suffix(3);
        scale = 1;
    } else {
        return std::nullopt;
    }
    bool negative = false;
    if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
        // The sign is taken off here because parse_unsigned_decimal accepts none, which also
        // refuses a double sign such as "+-1%". The limit and the rounding work on the magnitude,
        // and the sign returns at the end.
        negative = num.front() == '-';
        num.remove_prefix(1);
    }
    if (num.empty())
        return std::nullopt;
    auto v = parse_unsigned_decimal(num);
    if (!v)
        return std::nullopt;
    const long double ppm = static_cast<long double>(*v) * scale;
    if (ppm > 100000.0L)
        return std::nullopt;
    const auto r = static_cast<int64_t>(std::llround(ppm));
    return negative ? -r : r;
}

std::optional<int64_t> parse_display_osc(std::string_view s, std::string &error) {
    std::string_view num = s;
    long double scale = 0;
    const std::string low = lower(std::string(s));
    // "khz" is tested before "hz", which it also ends in; otherwise "190kHz" would leave "190k".
    // Lowering keeps the length, so the suffix can be cut from the original text.
    if (low.size() > 3 && low.substr(low.size() - 3) == "khz") {
        num.remove_suffix(3);
        scale = 1000;
    } else if (low.size() > 2 && low.substr(low.size() - 2) == "hz") {
        num.remove_suffix(2);
        scale = 1;
    }
    // A scale still at zero means that no unit was found, and a bare number is refused. "190kHz"
    // gives 190 * 1000 = 190000 Hz.
    auto v = scale != 0 ? parse_unsigned_decimal(num) : std::nullopt;
    const long double hz = v ? static_cast<long double>(*v) * scale : 0;
    if (!v || hz < vb::Hd44780::kOscMinHz || hz > vb::Hd44780::kOscMaxHz) {
        error = "bad display oscillator '" + shown(s) +
                "' (the controller's range is 190kHz to 350kHz; example: 190kHz)";
        return std::nullopt;
    }
    return static_cast<int64_t>(std::llround(hz));
}

std::optional<std::vector<unsigned>> parse_node_list(std::string_view s, std::string &error) {
    std::vector<unsigned> out;
    size_t i = 0;
    while (i < s.size()) {
        // Runs of separators count as one, so "3,,1" and " 3, 1 " both give 3 then 1. The order
        // given is kept.
        while (i < s.size() && (s[i] == ',' || s[i] == ' '))
            ++i;
        if (i >= s.size())
            break;
        size_t j = i;
        while (j < s.size() && s[j] != ',' && s[j] != ' ')
            ++j;
        const std::string_view item = s.substr(i, j - i);
        auto v = parse_uint(item, 15);
        if (!v || *v == 0) {
            error = "bad node address '" + shown(item) + "' (1 to 15)";
            return std::nullopt;
        }
        if (std::find(out.begin(), out.end(), *v) != out.end()) {
            error = "node " + std::to_string(*v) + " is listed twice";
            return std::nullopt;
        }
        out.push_back(*v);
        i = j;
    }
    // Reached with nothing in `out` when the text was empty or held only separators.
    if (out.empty()) {
        error = "no node addresses given";
        return std::nullopt;
    }
    return out;
}

std::optional<ringframe::Bytes> parse_hex(const std::vector<std::string> &tokens,
                                          std::string &error) {
    ringframe::Bytes out;
    for (const std::string &tok : tokens) {
        std::string_view t = tok;
        // Only a prefix with something after it is removed; a lone "0x" stays and fails on its x.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            t.remove_prefix(2);
        // The count is checked per token, so a byte cannot be split over two: "4 0" is refused,
        // while "4031" gives 0x40 and 0x31. An empty token list gives an empty result, not an
        // error.
        if (t.empty() || t.size() % 2 != 0) {
            error =
                "bad hex bytes '" + shown(tok) + "' (two hex digits per byte, like 40 31 or 4031)";
            return std::nullopt;
        }
        for (size_t k = 0; k < t.size(); k += 2) {
            const int h = ringframe::hex_digit(t[k]), l = ringframe::hex_digit(t[k + 1]);
            if (h < 0 || l < 0) {
                error = "bad hex bytes '" + shown(tok) + "'";
                return std::nullopt;
            }
            out.push_back(static_cast<uint8_t>(h * 16 + l));
        }
    }
    return out;
}

// Case does not matter, and each LED has two names: "d1" and "LED1" give the same one.
std::optional<vb::Node::Led> parse_led(std::string_view s) {
    const std::string l = lower(s);
    using L = vb::Node::Led;
    if (l == "live" || l == "led_live")
        return L::Live;
    if (l == "rx" || l == "led4")
        return L::Rx;
    if (l == "d1" || l == "led1")
        return L::D1;
    if (l == "d2" || l == "led2")
        return L::D2;
    if (l == "d3" || l == "led3")
        return L::D3;
    return std::nullopt;
}

std::optional<vb::Node::Button> parse_button(std::string_view s) {
    const std::string l = lower(s);
    if (l == "btn1")
        return vb::Node::Button::BTN1;
    if (l == "btn4")
        return vb::Node::Button::BTN4;
    if (l == "btn7")
        return vb::Node::Button::BTN7;
    return std::nullopt;
}

namespace {

using Place = CommandDef::Place;

// What a scenario's lines share: the scenario so far and where the last `run` went, which no
// later timed line may come before.
struct ScenarioParse {
    Scenario sc;
    // Zero until the first `run`, so no earlier line can fall before it.
    vb::Tick run_to = 0;
    // Zero means that no `run` has been seen, which no_run_after_the_end relies on.
    int run_line = 0;

    // Returns true when the line must be dropped, with the error already recorded. A time equal to
    // the last run's is accepted.
    bool before_run(LineParser &p, const std::string &what, vb::Tick t) {
        if (t >= run_to)
            return false;
        p.fail(what + " " + seconds_text(t) + " comes before the run to " + seconds_text(run_to) +
               " on line " + std::to_string(run_line));
        return true;
    }
    void add(Command c) {
        sc.end = std::max(sc.end, c.last());
        sc.commands.push_back(std::move(c));
    }

    void line(LineParser &p);
    void timed(LineParser &p, Command &c);
    void window(LineParser &p, Command &c, const std::string &verb);
    void run(LineParser &p);
    void setting(LineParser &p, const CommandDef &def);
    void no_run_after_the_end(std::vector<ScenarioError> &errors) const;
};

// After "expect": the node, what to check and its arguments.
bool parse_check(LineParser &p, Command &c) {
    auto n = p.node();
    if (!n)
        return false;
    c.node = *n;
    auto what = p.word("what to check (line, led, sent, stuck, running, delivered, ...)");
    if (!what)
        return false;
    const std::string w = lower(*what);
    // Checks are looked up apart from inputs and settings, so a name counts here only if the table
    // has it as a check.
    c.def = find_command(Place::Check, w);
    if (!c.def)
        return p.fail("unknown check '" + shown(*what) + "' (" + command_names(Place::Check) + ")");
    return c.def->parse(p, c, w);
}

// After "at T": an input and its node and arguments, or a check.
bool parse_timed(LineParser &p, Command &c, const std::string &verb) {
    // This comes before the table lookup because a check reads its node itself, ahead of the
    // check's name: `at 8 expect 1 led d1 on`, but `at 4 press 3 BTN1`.
    if (verb == "expect")
        return parse_check(p, c);
    c.def = find_command(Place::Input, verb);
    if (!c.def)
        return p.fail("unknown command '" + shown(verb) + "' after at (" +
                      command_names(Place::Input) + ", expect)");
    auto n = p.node();
    if (!n)
        return false;
    c.node = *n;
    return c.def->parse(p, c, verb);
}

// at T NAME ...
void ScenarioParse::timed(LineParser &p, Command &c) {
    auto t = p.time();
    if (!t)
        return;
    auto v = p.word("a command after the time");
    if (!v)
        return;
    // The time is stored before the arguments are parsed, so the entry's parser can already see
    // it.
    c.at = *t;
    // The run order is tested last, so a line with bad arguments gets the error about those and
    // not a second one about its time.
    if (!parse_timed(p, c, lower(*v)) || before_run(p, "at", *t))
        return;
    add(std::move(c));
}

// A check over a window of time: by T (at some moment up to T), from T1 to T2 (throughout).
void ScenarioParse::window(LineParser &p, Command &c, const std::string &verb) {
    // t1 stays empty for `by`, and that is how the steps below tell the two forms apart.
    std::optional<vb::Tick> t1, t2;
    if (verb == "from") {
        t1 = p.time();
        if (!t1)
            return;
        auto to = p.word("to");
        if (!to)
            return;
        if (lower(*to) != "to") {
            p.fail("expected to after from " + seconds_text(*t1) + ", found '" + *to + "'");
            return;
        }
    }
    t2 = p.time();
    if (!t2)
        return;
    // Equal times are refused as well, so a Throughout window has a length above zero.
    if (t1 && *t1 >= *t2) {
        p.fail("from " + seconds_text(*t1) + " to " + seconds_text(*t2) +
               ": the window must end after it starts");
        return;
    }
    auto v = p.word("expect after the time");
    if (!v)
        return;
    if (lower(*v) != "expect") {
        p.fail("only a check (expect ...) can have a window, not '" + *v + "'");
        return;
    }
    // For `from` it is the start that may not lie before the last run, for `by` the end. After
    // `run 5`, `from 4 to 6` is refused but `by 6` is accepted.
    if (!parse_check(p, c) || before_run(p, verb, t1 ? std::min(*t1, *t2) : *t2))
        return;
    // `at` holds the end in both forms: `from 5 to 6` stores from = 5 s and at = 6 s, and `by 5`
    // stores from = 0 and at = 5 s.
    c.at = *t2;
    c.when = t1 ? Command::When::Throughout : Command::When::By;
    c.from = t1.value_or(0);
    add(std::move(c));
}

// run T
void ScenarioParse::run(LineParser &p) {
    auto t = p.time();
    // Extra words are refused before run_to changes, so a malformed `run` does not affect the
    // lines after it.
    if (!t || !p.end())
        return;
    if (*t < run_to) {
        p.fail("run " + seconds_text(*t) + " goes back before the run to " + seconds_text(run_to) +
               " on line " + std::to_string(run_line));
        return;
    }
    run_to = *t;
    run_line = p.line();
    sc.end = std::max(sc.end, *t);
}

// NAME N ...: a node's set-up.
void ScenarioParse::setting(LineParser &p, const CommandDef &def) {
    auto n = p.node();
    if (!n)
        return;
    Scenario::Setting s{&def, *n, p.line()};
    // The entry's parser fills in the rest of `s`; on failure the half-filled setting is dropped.
    if (def.parse_setting(p, s))
        sc.settings.push_back(std::move(s));
}

void ScenarioParse::line(LineParser &p) {
    auto verb_w = p.word("a command");
    if (!verb_w)
        return;
    // Commands are matched in lower case, while the message for an unknown one shows the word as
    // it was written.
    const std::string verb = lower(*verb_w);
    Command c{};
    c.line = p.line();
    if (verb == "at") {
        timed(p, c);
    } else if (verb == "by" || verb == "from") {
        window(p, c, verb);
    } else if (verb == "expect") {
        if (parse_check(p, c))
            add(std::move(c));
    } else if (verb == "run") {
        run(p);
    } else if (const CommandDef *d = find_command(Place::Setting, verb)) {
        setting(p, *d);
    } else if (const CommandDef *r = find_command(Place::Ring, verb)) {
        // A command for the whole ring names no node and writes straight into the scenario, so
        // nothing is added here.
        r->parse_ring(p, sc);
    } else if (find_command(Place::Input, verb)) {
        // The name is known but stands where only a line's first word may be, so the message shows
        // the form with a time.
        p.fail("'" + shown(verb) + "' needs a time: at T " + verb + " ...");
    } else {
        p.fail("unknown command '" + shown(*verb_w) + "' (" + joined(time_words()) + ", " +
               command_names(Place::Ring) + ", " + command_names(Place::Setting) + ")");
    }
}

// The last run is where the scenario ends: nothing may be planned after it.
void ScenarioParse::no_run_after_the_end(std::vector<ScenarioError> &errors) const {
    // Without a `run` the end follows from the latest time in the file, so nothing can lie beyond
    // it.
    if (run_line == 0)
        return;
    for (const Command &c : sc.commands) {
        // This has to wait for the last line, since a `run` may follow the commands it cuts off.
        // Checks without a time are skipped. With `run 10`, a click at 9.9 s held for 0.2 s is
        // refused because its release falls at 10.1 s.
        if (!c.at || c.last() <= run_to)
            continue;
        errors.push_back(
            {c.line, (c.last() == *c.at ? "at " + seconds_text(*c.at)
                                        : "the click's release at " + seconds_text(c.last())) +
                         " comes after the end of the run (run " + seconds_text(run_to) +
                         " on line " + std::to_string(run_line) + ")"});
    }
}

} // namespace

Scenario parse_scenario(std::string_view text, std::string name,
                        std::vector<ScenarioError> &errors) {
    ScenarioParse parse;
    parse.sc.name = std::move(name);
    int line_no = 0;
    bool any_line = false; // a line with more than a comment
    // A byte-order mark, as some editors save UTF-8, is not part of the first command.
    size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // `<=` lets a text that ends in a newline give one more, empty line, which has no tokens and
    // is skipped. The loop ends because pos moves to one past the size after the last line.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before any `continue`, so skipped lines keep the numbers in messages true to the
        // file.
        ++line_no;
        if (line.find('\0') != std::string_view::npos) {
            errors.push_back({line_no, "the line holds a zero byte; is this a scenario file?"});
            continue;
        }
        std::vector<Token> toks;
        std::string err;
        if (!tokenize(line, toks, err)) {
            errors.push_back({line_no, err});
            continue;
        }
        if (toks.empty())
            continue;
        any_line = true;
        // The parser gets a reference to `errors`, so what fails inside it reaches the caller
        // without a return value.
        LineParser p(std::move(toks), line_no, errors);
        parse.line(p);
    }
    parse.no_run_after_the_end(errors);
    if (!any_line)
        errors.push_back({0, "the scenario is empty: it has no commands, only comments or blank "
                             "lines"});
    return std::move(parse.sc);
}

// Reports once per line that names an absent node, so the same node can appear in several errors.
// The ring's addresses are joined only for the message.
void check_nodes(const Scenario &s, const std::vector<unsigned> &ring,
                 std::vector<ScenarioError> &errors) {
    std::string ring_text;
    for (unsigned a : ring)
        ring_text += (ring_text.empty() ? "" : ",") + std::to_string(a);
    auto check = [&](int line, unsigned node) {
        if (std::find(ring.begin(), ring.end(), node) == ring.end())
            errors.push_back(
                {line, "node " + std::to_string(node) + " is not in the ring (" + ring_text + ")"});
    };
    for (const Command &c : s.commands)
        check(c.line, c.node);
    for (const Scenario::Setting &n : s.settings)
        check(n.line, n.node);
}

} // namespace ringtool
