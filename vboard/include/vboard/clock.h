// The board's clock: virtual time, the event queue and the next duty (the earliest of the next
// event, the SysTick's next wrap and the stop of the present run). Its first part is what the
// host firmware's side of the seam shares (platform_seam_clock): the time, the next check point
// and what a GPIO input read or a SysTick taken there needs.
#pragma once
#include "vboard/time.h"

#include "mmio_port.h"

namespace vb {

class Clock : public platform_seam_clock {
  public:
    Clock() : platform_seam_clock{} { events_.watch(&next_due, &stale_); }
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

    EventQueue &events() { return events_; }
    const EventQueue &events() const { return events_; }
    // The end of the present run.
    Tick stop() const { return stop_; }
    void set_stop(Tick t) { stop_ = t; }
    // An event was cancelled: next_due may be early until the next refresh.
    bool stale() const { return stale_; }
    // Ticks per core cycle (8 MHz at reset).
    Tick cycle_ticks() const { return cycle_ticks_; }
    void set_cycle_ticks(Tick ticks) { cycle_ticks_ = ticks; }
    // The interrupt state changed: the next register access looks for exceptions to take, and
    // no GPIO input read is answered on the firmware's side until then.
    void irq_changed() {
        irq_check = true;
        read_mask[0] = read_mask[1] = read_mask[2] = 0;
    }
    // Recomputes the next duty with the SysTick's next wrap at `systick_next`. next_due stays
    // exact from here on: a new event lowers it (EventQueue::watch), SysTick and stop changes
    // refresh it, and a cancelled event marks it stale until the next refresh.
    void refresh(Tick systick_next) {
        Tick due = events_.next_time();
        if (systick_next < due)
            due = systick_next;
        if (stop_ < due)
            due = stop_;
        next_due = due;
        stale_ = false;
    }

  private:
    EventQueue events_;
    Tick stop_ = 0;
    Tick cycle_ticks_ = 9;
    bool stale_ = false;
};

} // namespace vb
