#include "scenario.h"

#include "vboard/hd44780.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ringtool {

namespace {

struct Token {
    std::string text;
    bool quoted = false;
};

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
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#' && line[i] != '"')
                t.text += line[i++];
            out.push_back(std::move(t));
        }
    }
    return true;
}

std::optional<unsigned> parse_uint(std::string_view s, unsigned max) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    if (s.empty() || s.size() > 40)
        return std::nullopt;
    const std::string str(s);
    char *end = nullptr;
    const double v = std::strtod(str.c_str(), &end);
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
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.'))
            return std::nullopt;
    return parse_double(s);
}

class LineParser {
  public:
    LineParser(std::vector<Token> toks, int line, std::vector<ScenarioError> &errors)
        : toks_(std::move(toks)), line_(line), errors_(errors) {}

    bool fail(std::string msg) {
        errors_.push_back({line_, std::move(msg)});
        return false;
    }
    bool done() const { return pos_ >= toks_.size(); }
    const Token *peek() const { return done() ? nullptr : &toks_[pos_]; }
    std::optional<std::string> word(const char *what) {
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
    std::optional<std::string> quoted(const char *what) {
        if (done() || !toks_[pos_].quoted) {
            fail(std::string("expected ") + what + " in double quotes");
            return std::nullopt;
        }
        return toks_[pos_++].text;
    }
    std::optional<vb::Tick> time() {
        auto w = word("a time");
        if (!w)
            return std::nullopt;
        auto t = parse_time(*w);
        if (!t)
            fail("bad time '" + shown(*w) + "' (examples: 2.5, 250ms, 1500us)");
        return t;
    }
    std::optional<unsigned> node() {
        auto w = word("a node address");
        if (!w)
            return std::nullopt;
        auto n = parse_uint(*w, 15);
        if (!n || *n == 0) {
            fail("bad node address '" + shown(*w) + "' (1 to 15)");
            return std::nullopt;
        }
        return n;
    }
    std::vector<std::string> rest() {
        std::vector<std::string> r;
        while (!done())
            r.push_back(toks_[pos_++].text);
        return r;
    }
    bool end() {
        if (!done())
            return fail("unexpected '" + shown(toks_[pos_].text) + "' at the end of the line");
        return true;
    }
    int line() const { return line_; }

  private:
    std::vector<Token> toks_;
    size_t pos_ = 0;
    int line_;
    std::vector<ScenarioError> &errors_;
};

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

bool parse_expect(LineParser &p, Command &c) {
    auto n = p.node();
    if (!n)
        return false;
    c.node = *n;
    auto what = p.word("what to check (line, led, sent, stuck, running, delivered, ...)");
    if (!what)
        return false;
    const std::string w = lower(*what);
    if (w == "line") {
        c.kind = Command::Kind::ExpectLine;
        auto r = p.word("a display line (0 or 1)");
        if (!r)
            return false;
        if (*r != "0" && *r != "1")
            return p.fail("bad display line '" + shown(*r) + "' (0 or 1)");
        c.row = *r == "1" ? 1 : 0;
        auto text = p.quoted("the 16 characters of the line");
        if (!text)
            return false;
        if (text->size() != 16)
            return p.fail("a display line has 16 characters, this text has " +
                          std::to_string(text->size()));
        c.text = *text;
        return p.end();
    }
    if (w == "led") {
        c.kind = Command::Kind::ExpectLed;
        auto name = p.word("an LED name");
        if (!name)
            return false;
        auto led = parse_led(*name);
        if (!led)
            return p.fail("unknown LED '" + shown(*name) + "' (live, rx, d1, d2, d3)");
        c.led = *led;
        auto state = p.word("on or off");
        if (!state)
            return false;
        const std::string s = lower(*state);
        if (s != "on" && s != "off")
            return p.fail("expected on or off, found '" + shown(*state) + "'");
        c.on = s == "on";
        return p.end();
    }
    if (w == "sent") {
        c.kind = Command::Kind::ExpectSent;
        std::string err;
        auto bytes = parse_hex(p.rest(), err);
        if (!bytes)
            return p.fail(err);
        if (bytes->empty())
            return p.fail("expected the bytes of the frame, in hex");
        c.bytes = *bytes;
        return true;
    }
    if (w == "stuck" || w == "running") {
        c.kind = Command::Kind::ExpectStuck;
        c.on = w == "stuck";
        return p.end();
    }
    // A count of frames by their fate; "acknowledged" is the older name of "consumed".
    auto fate = w == "acknowledged" ? std::optional(vb::Fate::Consumed) : vb::fate_named(w);
    if (fate) {
        c.kind = Command::Kind::ExpectCount;
        c.fate = *fate;
        auto v = p.word("a count");
        if (!v)
            return false;
        auto n2 = parse_uint(*v, 1'000'000'000);
        if (!n2)
            return p.fail("bad count '" + shown(*v) + "'");
        c.count = *n2;
        return p.end();
    }
    std::string kinds = "line, led, sent, stuck, running";
    for (size_t k = 0; k < vb::kFates; ++k)
        kinds += std::string(", ") + vb::fate_name(static_cast<vb::Fate>(k));
    return p.fail("unknown check '" + shown(*what) + "' (" + kinds + ")");
}

bool parse_inject(LineParser &p, Command &c) {
    c.kind = Command::Kind::Inject;
    auto n = p.node();
    if (!n)
        return false;
    c.node = *n;
    if (p.peek() && !p.peek()->quoted && lower(p.peek()->text) == "baud") {
        p.word("baud");
        auto b = p.word("a baud rate");
        if (!b)
            return false;
        auto v = parse_uint(*b, 4'500'000);
        if (!v || *v < 300)
            return p.fail("bad baud rate '" + shown(*b) + "' (300 to 4500000)");
        c.baud = *v;
    }
    if (p.peek() && !p.peek()->quoted && lower(p.peek()->text) == "frame") {
        p.word("frame");
        auto sd = p.word("source>destination");
        if (!sd)
            return false;
        const size_t gt = sd->find('>');
        std::optional<unsigned> s, d;
        if (gt != std::string::npos) {
            s = parse_uint(std::string_view(*sd).substr(0, gt), 15);
            d = parse_uint(std::string_view(*sd).substr(gt + 1), 15);
        }
        if (!s || !d)
            return p.fail("bad source>destination '" + shown(*sd) +
                          "' (like 1>3, addresses 0 to 15)");
        ringframe::Bytes data;
        if (p.peek() && p.peek()->quoted) {
            auto text = p.quoted("the frame's text");
            data.assign(text->begin(), text->end());
            if (!p.end())
                return false;
        } else {
            auto kw = p.word("a quoted text or hex and the data bytes");
            if (!kw)
                return false;
            if (lower(*kw) != "hex")
                return p.fail("expected a quoted text or hex after " + shown(*sd) + ", found '" +
                              shown(*kw) + "'");
            std::string err;
            auto bytes = parse_hex(p.rest(), err);
            if (!bytes)
                return p.fail(err);
            data = *bytes;
        }
        if (data.empty() || data.size() > ringframe::kMaxData)
            return p.fail("a frame carries 1 to 14 data bytes, not " + std::to_string(data.size()));
        c.bytes = ringframe::make_frame(*s, *d, data);
        return true;
    }
    std::string err;
    auto bytes = parse_hex(p.rest(), err);
    if (!bytes)
        return p.fail(err);
    if (bytes->empty())
        return p.fail("expected bytes in hex, or frame S>D \"text\"");
    c.bytes = *bytes;
    return true;
}

bool parse_timed(LineParser &p, Command &c, const std::string &verb) {
    if (verb == "press" || verb == "release" || verb == "click") {
        c.kind = verb == "press"     ? Command::Kind::Press
                 : verb == "release" ? Command::Kind::Release
                                     : Command::Kind::Click;
        auto n = p.node();
        if (!n)
            return false;
        c.node = *n;
        auto b = p.word("a button (BTN1, BTN4, BTN7)");
        if (!b)
            return false;
        auto btn = parse_button(*b);
        if (!btn)
            return p.fail("unknown button '" + shown(*b) + "' (BTN1, BTN4, BTN7)");
        c.button = *btn;
        c.hold = vb::from_ms(100);
        if (c.kind == Command::Kind::Click && !p.done()) {
            auto h = p.time();
            if (!h)
                return false;
            if (*h == 0)
                return p.fail("a click needs a hold time above 0");
            c.hold = *h;
        }
        return p.end();
    }
    if (verb == "inject")
        return parse_inject(p, c);
    if (verb == "cut" || verb == "mend") {
        c.kind = verb == "cut" ? Command::Kind::Cut : Command::Kind::Mend;
        auto n = p.node();
        if (!n)
            return false;
        c.node = *n;
        return p.end();
    }
    if (verb == "noise") {
        c.kind = Command::Kind::Noise;
        auto n = p.node();
        if (!n)
            return false;
        c.node = *n;
        auto w = p.word("a bit error probability (0 to 1)");
        if (!w)
            return false;
        auto v = parse_double(*w);
        if (!v || *v < 0 || *v > 1)
            return p.fail("bad bit error probability '" + shown(*w) + "' (0 to 1)");
        c.probability = *v;
        return p.end();
    }
    if (verb == "expect")
        return parse_expect(p, c);
    return p.fail("unknown command '" + shown(verb) + "' after at (" + joined(timed_commands()) +
                  ")");
}

} // namespace

const std::vector<std::string> &scenario_commands() {
    static const std::vector<std::string> v{"at",    "by",      "from",   "expect",    "run",
                                            "nodes", "seed",    "unplug", "nocrystal", "crystal",
                                            "clock", "display", "chip"};
    return v;
}

const std::vector<std::string> &timed_commands() {
    static const std::vector<std::string> v{"press", "release", "click", "inject",
                                            "cut",   "mend",    "noise", "expect"};
    return v;
}

std::string seconds_text(vb::Tick t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9f", vb::to_seconds(t));
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s + " s";
}

std::string shown(std::string_view s) {
    constexpr size_t kMax = 40;
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
    return ringframe::printable({bytes, std::min(s.size(), kMax)}) + (s.size() > kMax ? "..." : "");
}

std::optional<uint64_t> parse_seed(std::string_view s) {
    uint64_t v = 0;
    if (s.empty() || s.front() == '+' || s.front() == '-')
        return std::nullopt;
    auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || q != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<vb::Tick> parse_time(std::string_view s) {
    std::string_view num = s;
    long double scale = vb::kTicksPerSecond;
    auto ends = [&](std::string_view suffix) {
        return num.size() > suffix.size() && num.substr(num.size() - suffix.size()) == suffix;
    };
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
    return static_cast<vb::Tick>(std::llround(ticks));
}

std::optional<int64_t> parse_crystal_start(std::string_view s, std::string &error) {
    const auto t = parse_time(s);
    if (!t || *t > vb::kTicksPerSecond) {
        error =
            "bad crystal start-up time '" + shown(s) + "' (0 to 1 s; examples: 2ms, 3ms, 500us)";
        return std::nullopt;
    }
    return static_cast<int64_t>(*t);
}

std::optional<int64_t> parse_clock_error(std::string_view s, std::string &error) {
    error = "bad oscillator error '" + shown(s) +
            "' (a signed percentage or ppm, at most 10 %: +0.8%, -1.5%, +200ppm)";
    std::string_view num = s;
    long double scale = 0;
    if (num.size() > 1 && num.back() == '%') {
        num.remove_suffix(1);
        scale = 10000; // ppm per percent
    } else if (num.size() > 3 && lower(std::string(num.substr(num.size() - 3))) == "ppm") {
        num.remove_suffix(3);
        scale = 1;
    } else {
        return std::nullopt;
    }
    bool negative = false;
    if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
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
    if (low.size() > 3 && low.substr(low.size() - 3) == "khz") {
        num.remove_suffix(3);
        scale = 1000;
    } else if (low.size() > 2 && low.substr(low.size() - 2) == "hz") {
        num.remove_suffix(2);
        scale = 1;
    }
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
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            t.remove_prefix(2);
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

Scenario parse_scenario(std::string_view text, std::string name,
                        std::vector<ScenarioError> &errors) {
    Scenario sc;
    sc.name = std::move(name);
    int line_no = 0;
    vb::Tick run_to = 0;
    int run_line = 0;
    bool any_line = false; // a line with more than a comment
    // A byte-order mark, as some editors save UTF-8, is not part of the first command.
    size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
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
        LineParser p(std::move(toks), line_no, errors);
        auto verb_w = p.word("a command");
        if (!verb_w)
            continue;
        const std::string verb = lower(*verb_w);
        Command c{};
        c.line = line_no;

        if (verb == "at") {
            auto t = p.time();
            if (!t)
                continue;
            auto v = p.word("a command after the time");
            if (!v)
                continue;
            c.at = *t;
            if (!parse_timed(p, c, lower(*v)))
                continue;
            if (*t < run_to) {
                p.fail("at " + seconds_text(*t) + " comes before the run to " +
                       seconds_text(run_to) + " on line " + std::to_string(run_line));
                continue;
            }
            sc.end = std::max(sc.end, *t + (c.kind == Command::Kind::Click ? c.hold : 0));
            sc.commands.push_back(std::move(c));
        } else if (verb == "by" || verb == "from") {
            // A check over a window of time: by T (at some moment up to T), from T1 to T2
            // (throughout).
            std::optional<vb::Tick> t1, t2;
            if (verb == "from") {
                t1 = p.time();
                if (!t1)
                    continue;
                auto to = p.word("to");
                if (!to)
                    continue;
                if (lower(*to) != "to") {
                    p.fail("expected to after from " + seconds_text(*t1) + ", found '" + *to + "'");
                    continue;
                }
            }
            t2 = p.time();
            if (!t2)
                continue;
            if (t1 && *t1 >= *t2) {
                p.fail("from " + seconds_text(*t1) + " to " + seconds_text(*t2) +
                       ": the window must end after it starts");
                continue;
            }
            auto v = p.word("expect after the time");
            if (!v)
                continue;
            if (lower(*v) != "expect") {
                p.fail("only a check (expect ...) can have a window, not '" + *v + "'");
                continue;
            }
            if (!parse_expect(p, c))
                continue;
            if (*t2 < run_to || (t1 && *t1 < run_to)) {
                p.fail(verb + " " + seconds_text(t1 ? *t1 : *t2) + " comes before the run to " +
                       seconds_text(run_to) + " on line " + std::to_string(run_line));
                continue;
            }
            c.at = *t2;
            c.when = t1 ? Command::When::Throughout : Command::When::By;
            c.from = t1.value_or(0);
            sc.end = std::max(sc.end, *t2);
            sc.commands.push_back(std::move(c));
        } else if (verb == "expect") {
            if (parse_expect(p, c))
                sc.commands.push_back(std::move(c));
        } else if (verb == "run") {
            auto t = p.time();
            if (!t || !p.end())
                continue;
            if (*t < run_to) {
                p.fail("run " + seconds_text(*t) + " goes back before the run to " +
                       seconds_text(run_to) + " on line " + std::to_string(run_line));
                continue;
            }
            run_to = *t;
            run_line = line_no;
            sc.end = std::max(sc.end, *t);
            c.kind = Command::Kind::Run;
            c.at = *t;
            sc.commands.push_back(std::move(c));
        } else if (verb == "nodes") {
            if (sc.nodes) {
                p.fail("the ring is already given");
                continue;
            }
            std::string joined;
            for (const std::string &w : p.rest())
                joined += w + " ";
            std::string e;
            auto list = parse_node_list(joined, e);
            if (!list) {
                p.fail(e);
                continue;
            }
            sc.nodes = *list;
        } else if (verb == "seed") {
            auto w = p.word("a seed");
            if (!w || !p.end())
                continue;
            const auto v = parse_seed(*w);
            if (!v) {
                p.fail("bad seed '" + shown(*w) + "' (" + kSeedRange + ")");
                continue;
            }
            sc.seed = *v;
        } else if (verb == "unplug") {
            auto n = p.node();
            if (!n)
                continue;
            auto what = p.word("what to unplug (display)");
            if (!what)
                continue;
            if (lower(*what) != "display") {
                p.fail("only the display can be unplugged, not '" + shown(*what) + "'");
                continue;
            }
            if (p.end())
                sc.unplugged.push_back({*n, line_no});
        } else if (verb == "nocrystal") {
            auto n = p.node();
            if (n && p.end())
                sc.no_crystal.push_back({*n, line_no});
        } else if (verb == "chip") {
            auto n = p.node();
            if (!n)
                continue;
            const std::vector<std::string> rest = p.rest();
            if (rest.size() > 1) {
                p.fail("chip takes a node and at most one image file");
                continue;
            }
            sc.chips.push_back({*n, line_no, rest.empty() ? std::string() : rest[0]});
        } else if (verb == "crystal" || verb == "clock" || verb == "display") {
            auto n = p.node();
            if (!n)
                continue;
            auto w = p.word(verb == "crystal" ? "a start-up time"
                            : verb == "clock" ? "an oscillator error"
                                              : "an oscillator frequency");
            if (!w)
                continue;
            std::string e;
            auto v = verb == "crystal" ? parse_crystal_start(*w, e)
                     : verb == "clock" ? parse_clock_error(*w, e)
                                       : parse_display_osc(*w, e);
            if (!v) {
                p.fail(e);
                continue;
            }
            if (!p.end())
                continue;
            auto &list = verb == "crystal" ? sc.crystal_start
                         : verb == "clock" ? sc.clock_error
                                           : sc.display_osc;
            list.push_back({*n, line_no, *v});
        } else if (std::find(timed_commands().begin(), timed_commands().end(), verb) !=
                   timed_commands().end()) {
            p.fail("'" + shown(verb) + "' needs a time: at T " + verb + " ...");
        } else {
            p.fail("unknown command '" + shown(*verb_w) + "' (" + joined(scenario_commands()) +
                   ")");
        }
    }
    // The last run is where the scenario ends: nothing may be planned after it.
    if (run_line != 0)
        for (const Command &c : sc.commands) {
            if (!c.at || c.kind == Command::Kind::Run)
                continue;
            const vb::Tick last = *c.at + (c.kind == Command::Kind::Click ? c.hold : 0);
            if (last > run_to)
                errors.push_back(
                    {c.line, (last == *c.at ? "at " + seconds_text(*c.at)
                                            : "the click's release at " + seconds_text(last)) +
                                 " comes after the end of the run (run " + seconds_text(run_to) +
                                 " on line " + std::to_string(run_line) + ")"});
        }
    if (!any_line)
        errors.push_back({0, "the scenario is empty: it has no commands, only comments or blank "
                             "lines"});
    return sc;
}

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
        if (c.kind != Command::Kind::Run)
            check(c.line, c.node);
    for (const Scenario::Setting &n : s.unplugged)
        check(n.line, n.node);
    for (const auto *list : {&s.no_crystal, &s.crystal_start, &s.clock_error, &s.display_osc})
        for (const Scenario::Setting &n : *list)
            check(n.line, n.node);
    for (const Scenario::ChipSetting &n : s.chips)
        check(n.line, n.node);
}

} // namespace ringtool
