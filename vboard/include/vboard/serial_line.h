// A serial line as a waveform in virtual time: one or more senders drive it (the line is the AND
// of their levels, idle high), receivers sample it. Senders may announce edges ahead of the
// receiver's present time (a transmitter knows its whole frame when it starts it) and, across
// boards in a ring, a little behind it; receivers evaluate samples from the recorded edges.
#pragma once
#include "vboard/time.h"
#include <cstdint>
#include <functional>
#include <vector>

namespace vb {

class SerialLine {
  public:
    using SourceId = unsigned;
    SourceId add_source();
    // Source `src` takes `level` from time `t` on. Times of one source never decrease; an edge
    // earlier than the source's last one is taken at the time of the last one.
    void drive(SourceId src, Tick t, bool level);
    // Level of the line at time t (AND of all sources; idle high).
    bool level_at(Tick t) const;
    // The first time after `after` at which the line falls from high to low, among the edges
    // recorded so far; kNever when there is none.
    Tick next_fall_after(Tick after) const;
    // Called for every edge a source drives, with the source's new level and the edge's time.
    using Listener = std::function<void(Tick t, bool level)>;
    void on_edge(Listener fn) { listeners_.push_back(std::move(fn)); }
    // Drops edges before `t` that can no longer be sampled (the level at `t` is kept).
    void forget_before(Tick t);
    size_t sources() const { return sources_.size(); }

  private:
    struct Edge {
        Tick t;
        bool level;
    };
    struct Source {
        std::vector<Edge> edges; // edges[head..] are live, in time order
        size_t head = 0;
        bool before = true; // level before the first live edge
        bool last_level() const { return edges.size() > head ? edges.back().level : before; }
        bool level_at(Tick t) const;
    };
    std::vector<Source> sources_;
    std::vector<Listener> listeners_;
};

// Sends whole bytes as 8N1 frames on a line with a given bit time, from a given start time,
// back to back unless a later start is asked for. Used by tests, the scenario injector and the
// PC-side tools' virtual peers.
class UartSender {
  public:
    UartSender(SerialLine &line, Tick bit_ticks);
    // Queues `byte`; its start bit begins at max(t, end of the previous byte). Returns the time
    // its stop bit ends.
    Tick send(Tick t, uint8_t byte);
    Tick bit_ticks() const { return bit_; }
    Tick busy_until() const { return end_; }

  private:
    SerialLine &line_;
    SerialLine::SourceId src_;
    Tick bit_;
    Tick end_ = 0;
};

} // namespace vb
