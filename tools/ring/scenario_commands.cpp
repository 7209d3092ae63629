/*
 * Turns the words of a scenario line into a command, a setting or a ring-wide value, and supplies
 * the functions that act on a vb::Ring with the result. One table ties this together: find_command
 * picks an entry by place and word, the entry's parse function fills a record through LineParser,
 * and its apply, check or configure function uses that record later. Parse functions return false
 * once the parser holds the error, while check functions return nullopt when the expectation
 * holds. Commands and settings are recognised by comparing their def pointer with a table entry,
 * so the table is built once and then left alone.
 */
#include "scenario_commands.h"

#include "checks.h"
#include "scenario_line.h"

#include <algorithm>

namespace ringtool {

namespace {

using Place = CommandDef::Place;

// --- reading arguments ---

bool parse_button_command(LineParser &p, Command &c, std::string_view name) {
    // Serves press, release and click. Only click may carry one more word, the hold time; after
    // press or release a further word is refused by end().
    auto b = p.word("a button (BTN1, BTN4, BTN7)");
    if (!b)
        return false;
    auto btn = parse_button(*b);
    if (!btn)
        return p.fail("unknown button '" + shown(*b) + "' (BTN1, BTN4, BTN7)");
    c.button = *btn;
    if (name == "click") {
        // The default has to be set before the optional time is read: "click 3 BTN1" keeps 100 ms,
        // and a given time replaces it.
        c.hold = vb::from_ms(100);
        if (!p.done()) {
            auto h = p.time();
            if (!h)
                return false;
            // A hold of 0 would put the press and the release on the same tick.
            if (*h == 0)
                return p.fail("a click needs a hold time above 0");
            c.hold = *h;
        }
    }
    return p.end();
}

// For commands whose node and time say it all (cut, mend): a further word on the line is an error.
bool parse_nothing(LineParser &p, Command &, std::string_view) {
    return p.end();
}

// `frame S>D "text"` or `frame S>D hex BYTES`, after the word frame: the whole frame.
bool parse_frame(LineParser &p, Command &c) {
    auto sd = p.word("source>destination");
    if (!sd)
        return false;
    // For "1>3" gt is 1, so s is read from "1" and d from "3". Without a '>' both stay empty and
    // end in the same message as an address above 15.
    const size_t gt = sd->find('>');
    std::optional<unsigned> s, d;
    if (gt != std::string::npos) {
        s = parse_uint(std::string_view(*sd).substr(0, gt), 15);
        d = parse_uint(std::string_view(*sd).substr(gt + 1), 15);
    }
    if (!s || !d)
        return p.fail("bad source>destination '" + shown(*sd) + "' (like 1>3, addresses 0 to 15)");
    ringframe::Bytes data;
    // The quotes decide the form: a quoted token is the data itself, while an unquoted one has to
    // be the word hex. So "hex" in quotes is sent as three characters of text. Having peeked at a
    // quoted token, the code uses the result of quoted() without testing it.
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
        // rest() hands over all the remaining words, so this branch needs no end() check, unlike
        // the quoted one.
        auto bytes = parse_hex(p.rest(), err);
        if (!bytes)
            return p.fail(err);
        data = *bytes;
    }
    // Both forms meet here, so an empty text "" is refused just like too many bytes. The message
    // spells the limit out as 14 and has to be kept in step with kMaxData.
    if (data.empty() || data.size() > ringframe::kMaxData)
        return p.fail("a frame carries 1 to 14 data bytes, not " + std::to_string(data.size()));
    // make_frame builds the frame around the data, so c.bytes holds what goes on the wire and
    // inject needs no separate case for frames.
    c.bytes = ringframe::make_frame(*s, *d, data);
    return true;
}

// The optional baud pair comes first and the payload after it, either as a frame or as raw hex.
// Raw bytes are stored as given, with no frame built around them, which lets a scenario send
// malformed traffic.
bool parse_inject(LineParser &p, Command &c, std::string_view) {
    if (p.take_word("baud")) {
        auto b = p.word("a baud rate");
        if (!b)
            return false;
        // parse_uint enforces the upper limit, so only the lower one is tested here: 299 and
        // 4500001 both fail, 300 and 4500000 pass. Without a baud word c.baud keeps the value it
        // came with.
        auto v = parse_uint(*b, 4'500'000);
        if (!v || *v < 300)
            return p.fail("bad baud rate '" + shown(*b) + "' (300 to 4500000)");
        c.baud = *v;
    }
    if (p.take_word("frame"))
        return parse_frame(p, c);
    std::string err;
    auto bytes = parse_hex(p.rest(), err);
    if (!bytes)
        return p.fail(err);
    if (bytes->empty())
        return p.fail("expected bytes in hex, or frame S>D \"text\"");
    c.bytes = *bytes;
    return true;
}

bool parse_noise(LineParser &p, Command &c, std::string_view) {
    auto w = p.word("a bit error probability (0 to 1)");
    if (!w)
        return false;
    auto v = parse_double(*w);
    // Both ends are allowed, 0 and 1 included. A nan would slip through these two comparisons, so
    // the range check relies on parse_double not accepting one.
    if (!v || *v < 0 || *v > 1)
        return p.fail("bad bit error probability '" + shown(*w) + "' (0 to 1)");
    c.probability = *v;
    return p.end();
}

bool parse_line_check(LineParser &p, Command &c, std::string_view) {
    auto r = p.word("a display line (0 or 1)");
    if (!r)
        return false;
    // Compared as text, so "01" or "+1" is refused although it reads as a number.
    if (*r != "0" && *r != "1")
        return p.fail("bad display line '" + shown(*r) + "' (0 or 1)");
    c.row = *r == "1" ? 1 : 0;
    auto text = p.quoted("the 16 characters of the line");
    if (!text)
        return false;
    // The text is not padded or cut to fit: "READY" fails with a count of 5, and trailing blanks
    // have to be written out. This keeps the later comparison with the display an exact one.
    if (text->size() != 16)
        return p.fail("a display line has 16 characters, this text has " +
                      std::to_string(text->size()));
    c.text = *text;
    return p.end();
}

bool parse_led_check(LineParser &p, Command &c, std::string_view) {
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
    // Only the state is lowered here; the LED's name goes to parse_led as written.
    const std::string s = lower(*state);
    if (s != "on" && s != "off")
        return p.fail("expected on or off, found '" + shown(*state) + "'");
    c.on = s == "on";
    return p.end();
}

// Takes the whole frame as bytes in hex; there is no S>D form here as there is for inject. An
// empty list is refused, so check_sent can treat an empty last frame as "nothing sent yet" without
// it ever matching an expectation.
bool parse_sent_check(LineParser &p, Command &c, std::string_view) {
    std::string err;
    auto bytes = parse_hex(p.rest(), err);
    if (!bytes)
        return p.fail(err);
    if (bytes->empty())
        return p.fail("expected the bytes of the frame, in hex");
    c.bytes = *bytes;
    return true;
}

// Both words share one table entry, and the word used survives only as c.on: true for stuck, false
// for running.
bool parse_stuck_check(LineParser &p, Command &c, std::string_view name) {
    c.on = name == "stuck";
    return p.end();
}

// A count of frames by their fate; "acknowledged" is the older name of "consumed".
bool parse_count_check(LineParser &p, Command &c, std::string_view name) {
    // The result of fate_named is used untested. That holds because this function is reached
    // through the table entry whose names come from fate_names(), with "acknowledged" as the one
    // extra word, handled first. Another word added to that entry needs its own case here.
    c.fate = name == "acknowledged" ? vb::Fate::Consumed : *vb::fate_named(std::string(name));
    auto v = p.word("a count");
    if (!v)
        return false;
    auto n = parse_uint(*v, 1'000'000'000);
    if (!n)
        return p.fail("bad count '" + shown(*v) + "'");
    c.count = *n;
    return p.end();
}

bool parse_nodes(LineParser &p, Scenario &sc) {
    // A second nodes line is an error, rather than replacing or extending the first list.
    if (sc.nodes)
        return p.fail("the ring is already given");
    // The tokenizer has split the list at blanks, so it is put together again: "nodes 1, 2"
    // arrives as "1," and "2" and is parsed as "1, 2 ". The trailing blank is left for
    // parse_node_list to deal with.
    std::string joined;
    for (const std::string &w : p.rest())
        joined += w + " ";
    std::string e;
    auto list = parse_node_list(joined, e);
    if (!list)
        return p.fail(e);
    sc.nodes = *list;
    return true;
}

bool parse_seed_line(LineParser &p, Scenario &sc) {
    auto w = p.word("a seed");
    // The end of the line is checked before the value, so "seed x 5" is reported for its extra
    // word and not as a bad seed.
    if (!w || !p.end())
        return false;
    const auto v = parse_seed(*w);
    if (!v)
        return p.fail("bad seed '" + shown(*w) + "' (" + kSeedRange + ")");
    sc.seed = *v;
    return true;
}

// Stores nothing: that the setting exists is the whole message, and the entry's configure function
// turns the display off. The word display is still required, in any case of letters.
bool parse_unplug(LineParser &p, Scenario::Setting &) {
    auto what = p.word("what to unplug (display)");
    if (!what)
        return false;
    if (lower(*what) != "display")
        return p.fail("only the display can be unplugged, not '" + shown(*what) + "'");
    return p.end();
}

bool parse_no_value(LineParser &p, Scenario::Setting &) {
    return p.end();
}

// A setting's one value, read by `read` (which sets the message when it fails).
template <auto read> bool parse_value(LineParser &p, Scenario::Setting &s, const char *what) {
    auto w = p.word(what);
    if (!w)
        return false;
    std::string e;
    // `read` takes the word and a string for the error and returns an optional. Its own message is
    // passed on, so a new reader has to set one whenever it returns nothing.
    auto v = read(*w, e);
    if (!v)
        return p.fail(e);
    s.value = *v;
    return p.end();
}

// An empty text means that no image file was named. The file is neither looked up nor opened here,
// so a wrong path is not noticed at this point.
bool parse_chip(LineParser &p, Scenario::Setting &s) {
    const std::vector<std::string> rest = p.rest();
    if (rest.size() > 1)
        return p.fail("chip takes a node and at most one image file");
    s.text = rest.empty() ? std::string() : rest[0];
    return true;
}

// --- what the checks find ---

std::string quote(const std::string &display_line) {
    // Display lines may hold bytes that do not print, so printable() renders them for messages.
    // The checks compare the raw strings and use this only for reporting.
    return "\"" +
           ringframe::printable(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t *>(display_line.data()), display_line.size())) +
           "\"";
}

// Compares all 16 characters exactly, blanks and case included.
std::optional<std::string> check_line(vb::Ring &ring, size_t i, const Command &c) {
    const std::string found = ring.node(i).line(c.row);
    if (found == c.text)
        return std::nullopt;
    return "line " + std::to_string(c.row) + ": expected " + quote(c.text) + ", found " +
           quote(found);
}

std::optional<std::string> check_led(vb::Ring &ring, size_t i, const Command &c) {
    const bool on = ring.node(i).led(c.led);
    if (on == c.on)
        return std::nullopt;
    return std::string("LED ") + vb::Node::name(c.led) + ": expected " + (c.on ? "on" : "off") +
           ", found " + (on ? "on" : "off");
}

std::optional<std::string> check_sent(vb::Ring &ring, size_t i, const Command &c) {
    // An empty frame stands for a node that has not sent one, and is reported in words since its
    // hex would be an empty string.
    const ringframe::Bytes &sent = ring.last_sent(i);
    if (sent == c.bytes)
        return std::nullopt;
    return "sent: expected " + ringframe::to_hex(c.bytes) + ", found " +
           (sent.empty() ? "no frame yet" : ringframe::to_hex(sent));
}

std::optional<std::string> check_stuck(vb::Ring &ring, size_t i, const Command &c) {
    const vb::Chip *chip = ring.node(i).chip();
    // A node without a chip counts as not stuck. So "expect 2 running" holds on such a node, and
    // "expect 2 stuck" fails.
    const bool stuck = chip && chip->stuck_exception() != 0;
    if (stuck == c.on)
        return std::nullopt;
    // Without a chip `stuck` is false, so getting here means that stuck was expected. The test
    // also has to come before the return below, which dereferences chip.
    if (!chip)
        return "stuck: expected stuck, but it is no chip node (only a chip node gets stuck)";
    return c.on ? "stuck: expected stuck, found running"
                : "running: expected running, found " + stuck_text(*chip);
}

std::optional<std::string> check_count(vb::Ring &ring, size_t i, const Command &c) {
    // The count has to match exactly, not at least: with 4 frames found, an expected 3 fails.
    const uint64_t found = ring.counts(i).of(c.fate);
    if (found == c.count)
        return std::nullopt;
    return std::string(vb::fate_name(c.fate)) + ": expected " + std::to_string(c.count) +
           ", found " + std::to_string(found);
}

std::vector<std::string> fate_names() {
    std::vector<std::string> v;
    // Relies on the fates being numbered from 0 to kFates - 1 without gaps. A fate added within
    // that range becomes a check word without a change here.
    for (size_t k = 0; k < vb::kFates; ++k)
        v.emplace_back(vb::fate_name(static_cast<vb::Fate>(k)));
    return v;
}

std::vector<CommandDef> make_table() {
    // The order of the entries is the order in which messages list the names. Members left out of
    // an entry stay empty or null, so an entry has only the functions its place calls for.
    // Designated initializers have to follow the order of the members in CommandDef.
    std::vector<CommandDef> t;
    // Lines about the whole ring.
    t.push_back({.place = Place::Ring,
                 .names = {"nodes"},
                 .reference = "nodes LIST",
                 .parse_ring = parse_nodes});
    t.push_back({.place = Place::Ring,
                 .names = {"seed"},
                 .reference = "seed N",
                 .parse_ring = parse_seed_line});
    // A node's set-up.
    t.push_back(
        {.place = Place::Setting,
         .names = {"unplug"},
         .reference = "unplug N display",
         .parse_setting = parse_unplug,
         .configure = [](vb::Ring::NodeSpec &n, const Scenario::Setting &) { n.display = false; }});
    t.push_back(
        {.place = Place::Setting,
         .names = {"nocrystal"},
         .reference = "nocrystal N",
         .parse_setting = parse_no_value,
         .configure = [](vb::Ring::NodeSpec &n, const Scenario::Setting &) { n.crystal = false; }});
    t.push_back({.place = Place::Setting,
                 .names = {"crystal"},
                 .reference = "crystal N TIME",
                 .parse_setting =
                     [](LineParser &p, Scenario::Setting &s) {
                         // The lambda fits the shared reader to the two-parameter pointer
                         // parse_setting, and fixes the reader and the wording of its error.
                         return parse_value<parse_crystal_start>(p, s, "a start-up time");
                     },
                 .configure =
                     [](vb::Ring::NodeSpec &n, const Scenario::Setting &s) {
                         // Scenario::Setting has one value member for the different settings, so
                         // each configure function casts it back to the type of the NodeSpec field
                         // it fills.
                         n.crystal_start = static_cast<vb::Tick>(s.value);
                     }});
    t.push_back({.place = Place::Setting,
                 .names = {"clock"},
                 .reference = "clock N ERROR",
                 .parse_setting =
                     [](LineParser &p, Scenario::Setting &s) {
                         return parse_value<parse_clock_error>(p, s, "an oscillator error");
                     },
                 .configure =
                     [](vb::Ring::NodeSpec &n, const Scenario::Setting &s) {
                         n.osc_ppm = static_cast<int32_t>(s.value);
                     }});
    t.push_back({.place = Place::Setting,
                 .names = {"display"},
                 .reference = "display N FREQUENCY",
                 .parse_setting =
                     [](LineParser &p, Scenario::Setting &s) {
                         return parse_value<parse_display_osc>(p, s, "an oscillator frequency");
                     },
                 .configure =
                     [](vb::Ring::NodeSpec &n, const Scenario::Setting &s) {
                         n.display_osc_hz = static_cast<uint32_t>(s.value);
                     }});
    // The runner finds the image (relative to the scenario) and makes the node a chip node.
    t.push_back({.place = Place::Setting,
                 .names = {"chip"},
                 .reference = "chip N [FILE]",
                 .parse_setting = parse_chip});
    // Inputs.
    t.push_back(
        {.place = Place::Input,
         .names = {"press"},
         .reference = "at T press N BUTTON",
         .parse = parse_button_command,
         .apply = [](vb::Ring &r, size_t i, const Command &c) { r.press(i, c.button, *c.at); }});
    t.push_back(
        {.place = Place::Input,
         .names = {"release"},
         .reference = "at T release N BUTTON",
         .parse = parse_button_command,
         .apply = [](vb::Ring &r, size_t i, const Command &c) { r.release(i, c.button, *c.at); }});
    t.push_back({.place = Place::Input,
                 .names = {"click"},
                 .reference = "at T click N BUTTON [HOLD]",
                 .parse = parse_button_command,
                 .apply = [](vb::Ring &r, size_t i, const Command &c) {
                     // A click is two events on the schedule: with a time of 4 s and the default
                     // hold, a press at 4 s and a release at 4.1 s. `at` is used untested here and
                     // in the other inputs, so an input command must have its time set before
                     // apply is called.
                     r.press(i, c.button, *c.at);
                     r.release(i, c.button, *c.at + c.hold);
                 }});
    t.push_back({.place = Place::Input,
                 .names = {"inject"},
                 .reference = "at T inject N [baud B] BYTES",
                 .parse = parse_inject,
                 .apply = [](vb::Ring &r, size_t i, const Command &c) {
                     r.inject(i, *c.at, c.bytes, c.baud);
                 }});
    t.push_back({.place = Place::Input,
                 .names = {"cut"},
                 .reference = "at T cut N",
                 .parse = parse_nothing,
                 .apply = [](vb::Ring &r, size_t i, const Command &c) { r.cut(i, *c.at); }});
    t.push_back({.place = Place::Input,
                 .names = {"mend"},
                 .reference = "at T mend N",
                 .parse = parse_nothing,
                 .apply = [](vb::Ring &r, size_t i, const Command &c) { r.mend(i, *c.at); }});
    t.push_back({.place = Place::Input,
                 .names = {"noise"},
                 .reference = "at T noise N P",
                 .parse = parse_noise,
                 .apply = [](vb::Ring &r, size_t i, const Command &c) {
                     r.noise(i, *c.at, c.probability);
                 }});
    // Checks.
    t.push_back({.place = Place::Check,
                 .names = {"line"},
                 .reference = "[at T] expect N line ROW \"TEXT\"",
                 .parse = parse_line_check,
                 .check = check_line});
    t.push_back({.place = Place::Check,
                 .names = {"led"},
                 .reference = "[at T] expect N led LED on|off",
                 .parse = parse_led_check,
                 .check = check_led});
    t.push_back({.place = Place::Check,
                 .names = {"sent"},
                 .reference = "[at T] expect N sent BYTES",
                 .parse = parse_sent_check,
                 .check = check_sent});
    t.push_back({.place = Place::Check,
                 .names = {"stuck", "running"},
                 .reference = "[at T] expect N stuck",
                 .parse = parse_stuck_check,
                 .check = check_stuck});
    // The names come from the fates themselves, while the older word sits in `also`: it is
    // accepted in a line but left out of the lists shown in messages.
    t.push_back({.place = Place::Check,
                 .names = fate_names(),
                 .also = {"acknowledged"},
                 .reference = "[at T] expect N FATE COUNT",
                 .parse = parse_count_check,
                 .check = check_count});
    return t;
}

const CommandDef *named_entry(std::string_view name) {
    // The search ignores the place and returns the first match, so a name used in two places would
    // always give the earlier entry. An unknown name is a mistake in the calling code and not in a
    // scenario, hence the exception.
    for (const CommandDef &d : command_table())
        if (d.named(name))
            return &d;
    throw std::logic_error("no scenario command is named " + std::string(name));
}

} // namespace

bool CommandDef::named(std::string_view word) const {
    // An exact comparison: the caller lowers the word first, or "Press" is not found.
    return std::find(names.begin(), names.end(), word) != names.end() ||
           std::find(also.begin(), also.end(), word) != also.end();
}

std::span<const CommandDef> command_table() {
    // Built on the first call and kept until the program ends, so pointers to its entries stay
    // valid and can be compared. make_table must not call this function, as that would enter the
    // initialization of the same static again.
    static const std::vector<CommandDef> table = make_table();
    return table;
}

const CommandDef *find_command(Place place, std::string_view word) {
    // The place is part of the key: "press" is found as an input, but gives nullptr when looked up
    // as a check.
    for (const CommandDef &d : command_table())
        if (d.place == place && d.named(word))
            return &d;
    return nullptr;
}

std::string command_names(Place place) {
    std::string s;
    for (const CommandDef &d : command_table())
        if (d.place == place)
            for (const std::string &n : d.names)
                s += (s.empty() ? "" : ", ") + n;
    return s;
}

std::string_view scenario_summary() {
    // Written by hand, not made from the table: a new command or a changed argument needs its
    // words added here too.
    return "  nodes 1,2,3,4 | seed N | unplug N display | nocrystal N | crystal N 3ms\n"
           "  clock N +0.8%|-1.5%|+200ppm | display N 190kHz | chip N [FILE.elf|.hex|.bin]\n"
           "  at T press|release N BTN1|BTN4|BTN7      at T click N BTN... [HOLD]\n"
           "  at T inject N 40 31 02 41 42             at T inject N frame S>D \"text\" | hex "
           "...\n"
           "  at T cut N | mend N | noise N PROB       run T\n"
           "  [at T] expect N line 0|1 \"16 characters\" | led live|rx|d1|d2|d3 on|off\n"
           "         | sent HEX... | delivered|consumed|forwarded|dropped|lost|bad-length|\n"
           "           abandoned|other COUNT | stuck | running\n"
           "  by T expect ...  (at some moment up to T)   from T1 to T2 expect ...  (throughout)\n";
}

bool Command::is(std::string_view name) const {
    // Compares entries, not words, so a command written as "running" also answers true to
    // is("stuck"); c.on tells the two apart.
    return def == named_entry(name);
}

bool Command::is_check() const {
    // A command without an entry is not a check.
    return def && def->place == Place::Check;
}

bool Scenario::Setting::is(std::string_view command) const {
    return def == named_entry(command);
}

// Returns the matches in the order they are stored, repeats included. The pointers lead into
// `settings`, so they hold only while that container is unchanged.
std::vector<const Scenario::Setting *> Scenario::settings_of(std::string_view command) const {
    std::vector<const Setting *> v;
    for (const Setting &s : settings)
        if (s.is(command))
            v.push_back(&s);
    return v;
}

} // namespace ringtool
