// Reading one line of a scenario: its words and quoted texts, and the parser the commands read
// their arguments with (each read that fails records the line's error and returns nullopt).
#pragma once
#include "scenario.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool {

struct Token {
    std::string text;
    bool quoted = false;
};

// Splits a line into words and double-quoted strings (escapes \" \\ \n \t \xNN), dropping a
// comment that starts with # outside quotes. False with `error` set for a malformed quote.
bool tokenize(std::string_view line, std::vector<Token> &out, std::string &error);

std::string lower(std::string_view s);
// A decimal whole number up to `max`, nothing else.
std::optional<unsigned> parse_uint(std::string_view s, unsigned max);
// A plain decimal (a sign and an exponent allowed; no hex, inf or nan).
std::optional<double> parse_double(std::string_view s);
// A number written with digits and at most a decimal point: no sign, no exponent.
std::optional<double> parse_unsigned_decimal(std::string_view s);

class LineParser {
  public:
    LineParser(std::vector<Token> toks, int line, std::vector<ScenarioError> &errors)
        : toks_(std::move(toks)), line_(line), errors_(errors) {}

    // Records `msg` as the line's error; false, for `return p.fail(...)`.
    bool fail(std::string msg);
    bool done() const { return pos_ >= toks_.size(); }
    const Token *peek() const { return done() ? nullptr : &toks_[pos_]; }
    // The next token if it is the word `w` (any case): taken, true.
    bool take_word(std::string_view w);
    std::optional<std::string> word(const char *what);
    std::optional<std::string> quoted(const char *what);
    std::optional<vb::Tick> time();
    std::optional<unsigned> node(); // a node address, 1 to 15
    std::vector<std::string> rest();
    bool end(); // nothing left on the line
    int line() const { return line_; }

  private:
    std::vector<Token> toks_;
    size_t pos_ = 0;
    int line_;
    std::vector<ScenarioError> &errors_;
};

} // namespace ringtool
