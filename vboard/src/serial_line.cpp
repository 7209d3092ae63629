/*
 * Models a serial line shared by several sources, each kept as a time-sorted list of level changes
 * that may be entered ahead of time. The line is high only while every source is high, so a single
 * low source pulls it down. drive adds changes and tells the listeners, the queries search the
 * lists, and forget_before drops old history. UartSender registers one source and writes whole
 * frames through it.
 */
#include "vboard/serial_line.h"

#include <algorithm>

namespace vb {

SerialLine::SourceId SerialLine::add_source() {
    sources_.emplace_back();
    return static_cast<SourceId>(sources_.size() - 1);
}

bool SerialLine::Source::level_at(Tick t) const {
    // Last live edge at or before t.
    auto first = edges.begin() + static_cast<std::ptrdiff_t>(head);
    auto it =
        std::upper_bound(first, edges.end(), t, [](Tick v, const Edge &e) { return v < e.t; });
    return it == first ? before : std::prev(it)->level;
}

void SerialLine::drive(SourceId src, Tick t, bool level) {
    if (src >= sources_.size())
        return;
    Source &s = sources_[src];
    // A time before the last live edge is moved up to it, which keeps the list sorted for the
    // binary searches.
    if (s.edges.size() > s.head && t < s.edges.back().t)
        t = s.edges.back().t;
    if (s.last_level() == level)
        return;
    if (s.edges.size() > s.head && s.edges.back().t == t) {
        // A second change at the same instant replaces the first; if it restores the level
        // before it, the edge disappears.
        s.edges.pop_back();
        if (s.last_level() != level)
            s.edges.push_back(Edge{t, level});
    } else {
        s.edges.push_back(Edge{t, level});
    }
    for (size_t i = 0; i < listeners_.size(); ++i)
        listeners_[i](t, level);
}

bool SerialLine::level_at(Tick t) const {
    for (const Source &s : sources_)
        if (!s.level_at(t))
            return false;
    return true;
}

Tick SerialLine::next_fall_after(Tick after) const {
    Tick from = after;
    for (;;) {
        // The line can only fall where some source falls.
        Tick candidate = kNever;
        for (const Source &s : sources_) {
            auto first = s.edges.begin() + static_cast<std::ptrdiff_t>(s.head);
            auto it = std::upper_bound(first, s.edges.end(), from,
                                       [](Tick v, const Edge &e) { return v < e.t; });
            for (; it != s.edges.end(); ++it) {
                if (!it->level) {
                    candidate = std::min(candidate, it->t);
                    break;
                }
            }
        }
        if (candidate == kNever)
            return kNever;
        // A source's fall counts only if the line was high one tick earlier. If one source is low
        // from 10 to 30 and another falls at 20, level_at(19) is already false, so 20 is passed
        // over and the search resumes from there.
        if (!level_at(candidate) && (candidate == 0 || level_at(candidate - 1)))
            return candidate;
        from = candidate;
    }
}

void SerialLine::forget_before(Tick t) {
    for (Source &s : sources_) {
        auto first = s.edges.begin() + static_cast<std::ptrdiff_t>(s.head);
        auto it = std::upper_bound(first, s.edges.end(), t,
                                   [](Tick v, const Edge &e) { return v < e.t; });
        // Keep the last edge at or before t as the level before the live edges.
        if (it != first) {
            s.before = std::prev(it)->level;
            s.head = static_cast<size_t>(it - s.edges.begin());
        }
        // Erasing waits until the dead edges outnumber the live ones, so that shifting the vector
        // stays rare.
        if (s.head > 64 && s.head * 2 > s.edges.size()) {
            s.edges.erase(s.edges.begin(), s.edges.begin() + static_cast<std::ptrdiff_t>(s.head));
            s.head = 0;
        }
    }
}

UartSender::UartSender(SerialLine &line, Tick bit_ticks)
    : line_(line), src_(line.add_source()), bit_(bit_ticks) {}

Tick UartSender::send(Tick t, uint8_t byte) {
    // A frame asked for too early queues behind the last one: if that ends at 1000 and bit_ is
    // 100, send(500) starts at 1000 and returns 2000.
    const Tick start = std::max(t, end_);
    line_.drive(src_, start, false);
    for (unsigned b = 0; b < 8; ++b)
        line_.drive(src_, start + (b + 1) * bit_, (byte >> b) & 1u);
    line_.drive(src_, start + 9 * bit_, true);
    end_ = start + 10 * bit_;
    return end_;
}

} // namespace vb
