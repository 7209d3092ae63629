/*
 * Runs callbacks once their time has come, from a heap with the earliest entry in front. A
 * cancelled entry stays in the heap, its id held in cancelled_, until it reaches the front and is
 * dropped there. Every push or pop is followed by renew_next.
 */
#include "vboard/time.h"

#include <algorithm>

namespace vb {

EventQueue::Id EventQueue::at(Tick when, std::function<void()> fn) {
    const Id id = next_id_++;
    heap_.push_back(Entry{when, id, std::move(fn)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    renew_next();
    if (hint_ && when < *hint_)
        *hint_ = when;
    return id;
}

void EventQueue::cancel(Id id) {
    for (const Entry &e : heap_) {
        if (e.id == id) {
            cancelled_.push_back(id);
            if (stale_)
                *stale_ = true;
            pop_cancelled();
            return;
        }
    }
}

void EventQueue::pop_cancelled() {
    while (!heap_.empty()) {
        auto it = std::find(cancelled_.begin(), cancelled_.end(), heap_.front().id);
        if (it == cancelled_.end())
            return;
        cancelled_.erase(it);
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
        renew_next();
    }
}

void EventQueue::run_due(Tick now) {
    while (!heap_.empty() && heap_.front().when <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Entry e = std::move(heap_.back());
        heap_.pop_back();
        renew_next();
        auto it = std::find(cancelled_.begin(), cancelled_.end(), e.id);
        if (it != cancelled_.end()) {
            cancelled_.erase(it);
            continue;
        }
        // The entry has already left the heap, so the callback may add or cancel events;
        // cancelling its own id finds nothing and has no effect.
        e.fn();
        pop_cancelled();
    }
}

} // namespace vb
