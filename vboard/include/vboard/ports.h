// What a model reaches of the board, as narrow ports: a model holds these, not the board.
//   Scheduler   the board's time and event queue
//   MisuseLog   the misuse log, its entries stamped with the time, silent while a debugger peeks
//   IrqLine     an interrupt line into the NVIC (scs.h)
//   ClockInput  the frequency of the clock a block counts (rcc.h)
// The board hands them out (Board::scheduler, misuse_log, irq_line); a test may build its own.
#pragma once
#include "vboard/log.h"
#include "vboard/time.h"

#include <functional>
#include <string>
#include <utility>

namespace vb {

class Scheduler {
  public:
    Scheduler(const Tick &now, EventQueue &events) : now_(&now), events_(&events) {}
    Tick now() const { return *now_; }
    EventQueue::Id at(Tick when, std::function<void()> fn) const {
        return events_->at(when, std::move(fn));
    }
    void cancel(EventQueue::Id id) const { events_->cancel(id); }

  private:
    const Tick *now_;
    EventQueue *events_;
};

class MisuseLog {
  public:
    MisuseLog(Log &log, const Tick &now, const bool &muted)
        : log_(&log), now_(&now), muted_(&muted) {}
    void operator()(const char *source, std::string message) const {
        if (!*muted_)
            log_->add(*now_, source, std::move(message));
    }
    // A debugger is peeking: what would be logged is not.
    bool muted() const { return *muted_; }

  private:
    Log *log_;
    const Tick *now_;
    const bool *muted_;
};

} // namespace vb
