#include "vboard/frame_fates.h"

#include "vboard/board.h"
#include "vboard/layout.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vb {

using ringframe::frame_dst;
using ringframe::frame_src;
using ringframe::FrameParser;
using ringframe::make_ack;

const char *fate_name(Fate f) {
    switch (f) {
    case Fate::Delivered:
        return "delivered";
    case Fate::Consumed:
        return "consumed";
    case Fate::Forwarded:
        return "forwarded";
    case Fate::Dropped:
        return "dropped";
    case Fate::Lost:
        return "lost";
    case Fate::BadLength:
        return "bad-length";
    case Fate::Abandoned:
        return "abandoned";
    case Fate::Other:
        return "other";
    }
    return "?";
}

std::optional<Fate> fate_named(std::string_view name) {
    for (size_t k = 0; k < kFates; ++k)
        if (name == fate_name(static_cast<Fate>(k)))
            return static_cast<Fate>(k);
    return std::nullopt;
}

namespace {
template <class Counts> auto &count_of(Counts &c, Fate f) {
    switch (f) {
    case Fate::Delivered:
        return c.delivered;
    case Fate::Consumed:
        return c.consumed;
    case Fate::Forwarded:
        return c.forwarded;
    case Fate::Dropped:
        return c.dropped;
    case Fate::Lost:
        return c.lost;
    case Fate::BadLength:
        return c.bad_length;
    case Fate::Abandoned:
        return c.abandoned;
    case Fate::Other:
        break;
    }
    return c.other;
}

// The firmware's link flags and its frame buffer.
constexpr const char *kAutoriza = "autoriza"; // a complete frame waits for the main loop
constexpr const char *kEnvio = "envio";       // the node sends a frame of its own
constexpr const char *kPrima = "prima";       // the receiver is inside a frame
constexpr const char *kBuffer = "TxRxbuf";    // the frame, header first

constexpr layout::Pin kRxLed = layout::kLedRx; // on at a frame's header, off when it completes

// A node watched from outside only holds a frame from its last byte until it has sent a whole
// frame, or until it has sent nothing for this long (an acknowledge consumed, a frame dropped).
constexpr Tick kOutsideHold = from_ms(300);

// A frame read off the line alone (one the node never took, or any frame of a node watched from
// outside) ends after this long without a byte: a little longer than the firmware's own give-up,
// 1.75 to 2 s after the last byte once its tick runs.
constexpr Tick kLineGap = from_ms(2100);

// The receive interrupt stores a byte within microseconds of its stop bit; after this long the
// firmware's receiver state shows it, whatever the node was doing.
constexpr Tick kStored = from_us(500);
} // namespace

uint64_t RingCounts::of(Fate f) const {
    return count_of(*this, f);
}
void RingCounts::add(Fate f) {
    ++count_of(*this, f);
}

LinkProbe::LinkProbe(const Node &node) {
    auto byte = [&node](const char *name) -> volatile uint8_t * {
        void *p = node.find(name);
        if (!p && !node.is_chip())
            throw std::runtime_error("node " + std::to_string(node.address()) +
                                     ": firmware has no '" + name + "'");
        return static_cast<volatile uint8_t *>(p);
    };
    autoriza_ = byte(kAutoriza);
    envio_ = byte(kEnvio);
    prima_ = byte(kPrima);
    buf_ = byte(kBuffer);
    // All or nothing: a node watched from outside reads none of them.
    if (!autoriza_ || !envio_ || !prima_ || !buf_)
        autoriza_ = envio_ = prima_ = buf_ = nullptr;
}

Bytes LinkProbe::frame() const {
    const unsigned len = std::min<unsigned>(buf_[2], ringframe::kMaxData);
    Bytes f(3 + len, 0);
    for (unsigned k = 0; k < 3 + len; ++k)
        f[k] = buf_[k];
    return f;
}

FrameWatch::FrameWatch(Node &node, size_t index, std::function<void(const FrameEvent &)> report)
    : node_(node), index_(index), probe_(node), report_(std::move(report)) {
    // The receiver switches the receive LED off exactly when it completes a frame. (A node
    // watched from outside takes a frame as complete when its last byte arrives.)
    if (!outside())
        node.board().gpio(kRxLed.port).on_change(kRxLed.mask(), [this](unsigned, bool level) {
            if (!level)
                completed();
        });
}

void FrameWatch::report(Tick t, Tick received, const Bytes &bytes, Fate f, Bytes answer) {
    counts_.add(f);
    if (report_)
        report_(FrameEvent{t, received, index_, bytes, f, std::move(answer)});
}

void FrameWatch::sent(Tick t, uint8_t b) {
    // A node sends for a frame only while it holds it; once it has given the buffer back, what
    // it sends is its own.
    if (holding_ && !outside() && !probe_.holding())
        resolve(t);
    if (holding_) {
        answer_.push_back(b);
        answer_last_ = t;
        // Seen from outside, the frame is done with once a whole frame has gone out for it.
        if (outside() && answer_.size() >= 3 && answer_.size() >= 3u + answer_[2])
            resolve(t);
    }
    if (tx_frames_.push(b) == FrameParser::Event::Complete)
        last_sent_ = tx_frames_.frame();
}

// Whether the frame on the line, unfinished, has ended by `now` without its last byte. One the
// node took ends when the firmware gives it up: its receiver goes idle without completing it (the
// tick's count of quiet ticks, from the first tick on, whenever that starts). One it never took
// ends when the node, free again, takes a byte: its receiver reads that byte afresh, as the start
// of a frame or as nothing. Frames read off the line alone end after a pause.
bool FrameWatch::stalled(Tick now) const {
    if (!rx_frames_.receiving())
        return false;
    if (rx_discarded_ || outside())
        return now - rx_last_ > kLineGap;
    return now - rx_last_ >= kStored && !probe_.receiving();
}

// Ends the frame on the line, unfinished: lost if the node never took it, abandoned if it did.
void FrameWatch::end_on_line(Tick now) {
    report(now, rx_last_, rx_frames_.frame(), rx_discarded_ ? Fate::Lost : Fate::Abandoned);
    rx_frames_.reset();
}

void FrameWatch::received(Tick t, uint8_t b, bool discarded) {
    if (stalled(t) || (rx_frames_.receiving() && rx_discarded_ && !discarded))
        end_on_line(t);
    rx_last_ = t;
    switch (rx_frames_.push(b)) {
    case FrameParser::Event::Started:
        rx_discarded_ = discarded;
        break;
    case FrameParser::Event::Complete:
        // A frame the node took completes in the firmware (see completed()); one whose header
        // came while the node was busy is gone.
        if (outside() && !rx_discarded_)
            completed();
        else if (rx_discarded_)
            report(t, t, rx_frames_.frame(), Fate::Lost);
        break;
    case FrameParser::Event::BadLength:
        report(t, t, rx_frames_.frame(), rx_discarded_ ? Fate::Lost : Fate::BadLength);
        break;
    default:
        break;
    }
}

void FrameWatch::completed() {
    const Tick t = node_.now();
    if (holding_)
        resolve(t);
    held_ = outside() ? rx_frames_.frame() : probe_.frame();
    holding_ = true;
    held_since_ = t;
    answer_.clear();
}

void FrameWatch::resolve(Tick t) {
    holding_ = false;
    const unsigned self = node_.address();
    Fate f;
    if (answer_.empty())
        f = frame_dst(held_) == self ? Fate::Consumed : Fate::Dropped;
    else if (answer_ == held_)
        f = Fate::Forwarded;
    else if (answer_ == make_ack(self, frame_src(held_)))
        f = Fate::Delivered;
    else
        f = Fate::Other;
    report(t, held_since_, held_, f, answer_);
}

void FrameWatch::poll(Tick now) {
    if (holding_ && !outside() && !probe_.holding())
        resolve(now);
    if (holding_ && outside() &&
        now - std::max(held_since_, answer_.empty() ? 0 : answer_last_) > kOutsideHold)
        resolve(now);
    // A node may have run, and received, a little past the end of the round.
    if (now > rx_last_ && stalled(now))
        end_on_line(now);
}

} // namespace vb
