/*
 * Writes what happens on a ring in two forms: a JSON line for each byte, frame or note, and a VCD
 * of the pin levels. The trace_line functions start from event_line and chain JsonLine calls,
 * which append fields in the order of the calls. For the VCD, attach registers signals and
 * callbacks, the pin changes wait in lists, and flush merges them by time into the file. All
 * signals have to be added before the first flush, as that writes the header, and finish comes
 * last.
 */
#include "trace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ringtool {

namespace {
// Whole microseconds are split off first, so that the product with 1000 overflows far later than t
// * 1000 would. The rest is rounded down: at 72 ticks per microsecond, 100 ticks give 1000 + 28 *
// 1000 / 72 = 1388 ns.
uint64_t nanoseconds(vb::Tick t) {
    return t / vb::kTicksPerUs * 1000 + (t % vb::kTicksPerUs) * 1000 / vb::kTicksPerUs;
}
} // namespace

double json_time(vb::Tick t) {
    return static_cast<double>(nanoseconds(t)) / 1e9;
}

std::string time_text(vb::Tick t) {
    const uint64_t ns = nanoseconds(t);
    char buf[40];
    // The fraction needs its leading zeros: 1388 ns is 0.000001388, and without the padding it
    // would read 0.1388.
    std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000),
                  static_cast<unsigned long long>(ns % 1000000000));
    return buf;
}

std::string wall_text(double seconds) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", seconds);
    return buf;
}

// `value` must be finished JSON, as it goes in unquoted and unchecked; only the key is escaped
// here. The comma waits until the text is longer than one character, so the first field gets none.
JsonLine &JsonLine::field(std::string_view key, const std::string &value) {
    if (text_.size() > 1)
        text_ += ',';
    text_ += nlohmann::json(key).dump() + ':' + value;
    return *this;
}

// The texts are the tools' own words, hex and printable ASCII; a byte outside ASCII would be
// written as U+FFFD rather than make the line invalid.
JsonLine &JsonLine::add(std::string_view key, std::string_view text) {
    return field(
        key, nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

JsonLine &JsonLine::add(std::string_view key, uint64_t n) {
    return field(key, nlohmann::json(n).dump());
}

JsonLine &JsonLine::add(std::string_view key, bool b) {
    return field(key, nlohmann::json(b).dump());
}

// The digits go in without quotes and so stay a JSON number with every decimal as given, not
// rounded through a double.
JsonLine &JsonLine::time(std::string_view key, std::string_view digits) {
    return field(key, std::string(digits));
}

JsonLine &JsonLine::frame(const ringframe::Bytes &f) {
    // The explicit uint64_t picks the number overload; a narrower integer would convert to bool
    // just as well and leave the call ambiguous.
    return add("src", uint64_t{ringframe::frame_src(f)})
        .add("dst", uint64_t{ringframe::frame_dst(f)})
        .add("len", uint64_t{ringframe::frame_len(f)})
        .add("data", ringframe::to_hex(ringframe::frame_data(f)))
        .add("text", ringframe::printable(ringframe::frame_data(f)));
}

std::string frame_line(const std::string &time, const ringframe::Bytes &frame) {
    return JsonLine().time("t", time).add("ev", "frame").frame(frame).str();
}

namespace {

JsonLine event_line(const vb::Ring &ring, vb::Tick t, const char *ev, size_t index) {
    JsonLine l;
    l.time("t", t).add("ev", ev).add("node", uint64_t{ring.node(index).address()});
    return l;
}

} // namespace

std::string trace_line(const vb::Ring &ring, const vb::Ring::ByteEvent &e) {
    using Dir = vb::Ring::ByteEvent::Dir;
    // Indexed by the value of Dir, so the names must stay in the order of its enumerators.
    static const char *dirs[] = {"tx", "rx", "inject"};
    JsonLine l = event_line(ring, e.time, "byte", e.index);
    l.add("dir", dirs[static_cast<int>(e.dir)])
        .add("byte", ringframe::to_hex(std::span<const uint8_t>(&e.byte, 1)));
    if (e.dir == Dir::Rx) {
        // Only the flags that are set.
        const std::pair<const char *, bool> flags[] = {{"noise", e.noise},
                                                       {"framing", e.framing},
                                                       {"overrun", e.overrun},
                                                       {"discarded", e.discarded}};
        for (const auto &[name, set] : flags)
            if (set)
                l.add(name, true);
    }
    return l.str();
}

std::string trace_line(const vb::Ring &ring, const vb::Ring::FrameEvent &e) {
    JsonLine l = event_line(ring, e.time, "frame", e.index);
    // Split into fields only if the size fits the length byte: "HI" has a length of 2 and needs 3
    // + 2 = 5 bytes. The fates are tested first, so frame_len is not asked about a frame that
    // broke off or had a bad length; those are written as raw hex.
    const bool whole = e.fate != vb::Fate::BadLength && e.fate != vb::Fate::Abandoned &&
                       e.bytes.size() == 3u + ringframe::frame_len(e.bytes);
    if (whole)
        l.frame(e.bytes);
    else
        l.add("bytes", ringframe::to_hex(e.bytes));
    l.add("fate", vb::fate_name(e.fate)).time("received", e.received);
    if (!e.answer.empty())
        l.add("answer", ringframe::to_hex(e.answer));
    return l.str();
}

std::string trace_line(const vb::Ring &ring, const vb::Ring::NoteEvent &e) {
    return event_line(ring, e.time, "note", e.index).add("what", e.what).str();
}

// --- VCD --------------------------------------------------------------------------------------

VcdWriter::VcdWriter(const std::string &path) : f_(path, "VCD") {}

size_t VcdWriter::add_signal(const std::string &scope, const std::string &name, bool level) {
    // Identifiers from the printable characters '!' to '~', in as many digits as needed.
    size_t n = signals_.size();
    std::string id;
    do {
        // Base 94 with the lowest digit first: signal 0 is "!", 93 is "~" and 94 is "!" followed
        // by a double quote. The loop runs at least once, so signal 0 gets a digit too.
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    signals_.push_back(Signal{scope, name, id, level});
    return signals_.size() - 1;
}

void PinChanges::record(vb::Tick t, size_t signal, bool level) {
    // The list is chosen by the index in the ring's current order, not by the signal; at() throws
    // if add_node has not made that list yet.
    const vb::Ring::Order o = vb::Ring::order();
    pending_.at(o.index).push_back(Change{t, o, signal, level});
}

std::vector<PinChanges::Change> PinChanges::take_before(vb::Tick before) {
    std::vector<Change> ready;
    for (std::vector<Change> &list : pending_) {
        // Compacts the list in place: with `before` at 10, changes at 8, 10 and 9 give up 8 and 9,
        // and 10 stays for a later call.
        auto keep = list.begin();
        for (const Change &c : list) {
            if (c.t < before)
                ready.push_back(c);
            else
                *keep++ = c;
        }
        list.erase(keep, list.end());
    }
    // The lists are joined node after node, so they need sorting; at equal times the recorded
    // order decides.
    std::sort(ready.begin(), ready.end(), [](const Change &a, const Change &b) {
        return a.t != b.t ? a.t < b.t : a.order < b.order;
    });
    return ready;
}

void VcdWriter::attach(vb::Node &node, const std::string &scope) {
    vb::Board &board = node.board();
    changes_.add_node(); // one list per node, in ring order
    const size_t tx = add_signal(scope, "tx", true);
    const size_t rx = add_signal(scope, "rx", true);
    // The callbacks hold `this` and pointers or references to the line and the board, so the
    // writer must not move or go away while the node can still call them.
    node.tx_line().on_edge([this, tx](vb::Tick t, bool level) { record(t, tx, level); });
    vb::SerialLine *rx_line = &node.rx_line();
    // The level passed with the edge is ignored; the line itself is asked for its level at that
    // time.
    node.rx_line().on_edge(
        [this, rx, rx_line](vb::Tick t, bool) { record(t, rx, rx_line->level_at(t)); });

    namespace lay = vb::layout;
    struct PinSig {
        lay::Pin pin;
        const char *name;
    };
    static const PinSig pins[] = {
        {lay::kLcdRs, "lcd_rs"},      {lay::kLcdRw, "lcd_rw"},      {lay::kLcdEn, "lcd_en"},
        {lay::kLcdData[0], "lcd_d4"}, {lay::kLcdData[1], "lcd_d5"}, {lay::kLcdData[2], "lcd_d6"},
        {lay::kLcdData[3], "lcd_d7"}, {lay::kLeds[0], "led_live"},  {lay::kLeds[1], "led_rx"},
        {lay::kLeds[2], "led_d1"},    {lay::kLeds[3], "led_d2"},    {lay::kLeds[4], "led_d3"},
    };
    for (const PinSig &p : pins) {
        vb::GpioPort &port = board.gpio(p.pin.port);
        // Starts from the pin's present level, which the header later writes as the initial value.
        const size_t sig = add_signal(scope, p.name, port.level(p.pin.pin));
        port.on_change(p.pin.mask(),
                       [this, sig, &board](unsigned, bool lv) { record(board.now(), sig, lv); });
    }
}

void VcdWriter::header() {
    header_done_ = true;
    f_.write("$version ring sim $end\n$timescale 1ns $end\n$scope module ring $end\n");
    std::string scope;
    for (const Signal &s : signals_) {
        // A scope opens whenever the name changes, so the signals of one scope must be adjacent,
        // as attach adds them.
        if (s.scope != scope) {
            if (!scope.empty())
                f_.write("$upscope $end\n");
            scope = s.scope;
            f_.write("$scope module " + scope + " $end\n");
        }
        f_.write("$var wire 1 " + s.id + " " + s.name + " $end\n");
    }
    if (!scope.empty())
        f_.write("$upscope $end\n");
    f_.write("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (Signal &s : signals_) {
        f_.line((s.level ? "1" : "0") + s.id);
        s.written = true;
        s.last = s.level;
    }
    f_.write("$end\n");
    // Matches the #0 just written, so that changes at time 0 do not get a second stamp.
    last_ns_ = 0;
}

void VcdWriter::timestep(uint64_t ns) {
    if (ns == last_ns_)
        return;
    f_.line("#" + std::to_string(ns));
    last_ns_ = ns;
}

// `before` must be a time that every node has run up to: a change recorded later for an earlier
// time would be written after newer ones, and VCD times may not go back.
void VcdWriter::flush(vb::Tick before) {
    if (!header_done_)
        header();
    for (const PinChanges::Change &c : changes_.take_before(before)) {
        Signal &s = signals_[c.signal];
        // A change to the level already written adds nothing to the file, not even a time stamp.
        if (s.last == c.level)
            continue;
        s.last = c.level;
        // 1000 / 72 shortened to 125 / 9: 72 ticks give 1000 ns.
        timestep(c.t * 125 / 9); // 72 MHz ticks to ns
        f_.line((c.level ? "1" : "0") + s.id);
    }
}

bool VcdWriter::finish(vb::Tick end) {
    // take_before leaves out its bound, so end + 1 brings in the changes at `end` itself. This
    // also writes the header if no flush came before.
    flush(end + 1);
    // Stretches the dump to the end of the run even when the last change came earlier; if one fell
    // on `end`, its stamp is not repeated.
    timestep(end * 125 / 9);
    return f_.close();
}

} // namespace ringtool
