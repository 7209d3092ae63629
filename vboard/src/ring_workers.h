// The ring's worker threads: the jobs of a step, each on the same thread from step to step; and
// the plan that spreads nodes over fewer threads evenly.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <span>
#include <utility>
#include <vector>

namespace vb {

// A part of one job's work in a step, for the thread that takes it first: from `from` to `to`,
// as fractions of the job's work (0 to 1 for a job done whole). `after` is the piece that does
// the part before this one (kNone: none), which must be done before this one starts.
struct Piece {
    static constexpr size_t kNone = ~size_t(0);
    size_t job = 0;
    double from = 0, to = 1;
    unsigned thread = 0;
    size_t after = kNone;
};

// One job of a step for balance(): what it costs, and whether it must run whole.
struct JobCost {
    double cost = 0;
    bool whole = false;
};

// Spreads jobs of the given costs over `threads` threads so that each carries about the same
// (wrap-around order): a thread's share is what is left to do over the threads left, or the
// longest job if that is more. Jobs are taken in order and fill thread 0, then 1, ...; a job
// that does not fit where a thread's share ends is cut there, its first part starting the next
// thread, its second ending this one (which the first part has finished by then, since no job
// costs more than a share). A job marked `whole` is never cut; it moves on to the next thread
// instead. A part smaller than a sixteenth of a share is not worth the switch: such a job is
// left whole and the thread carries a little more, or the thread ends a little early. Jobs of
// no cost get no piece. The pieces come thread by thread, each thread's in the order it runs
// them.
inline std::vector<Piece> balance(std::span<const JobCost> jobs, unsigned threads) {
    threads = std::max(threads, 1u);
    double left = 0, longest = 0; // work not yet given to a thread, and the longest job
    for (const JobCost &j : jobs)
        if (j.cost > 0) {
            left += j.cost;
            longest = std::max(longest, j.cost);
        }
    std::vector<std::vector<Piece>> lists(threads);
    unsigned p = 0;
    double share = 0, room = 0;
    auto next_thread = [&] {
        share = std::max(longest, left / double(threads - p));
        room = share;
    };
    next_thread();
    for (size_t j = 0; j < jobs.size(); ++j) {
        const double c = jobs[j].cost;
        const bool whole = jobs[j].whole;
        if (!(c > 0))
            continue;
        const double least = share / 16;
        if (p + 1 < threads && (room < least || (whole && c > room + least))) {
            ++p; // what is left of this thread's share is too little for it
            next_thread();
        }
        if (p + 1 == threads || whole || c <= room + share / 16) {
            lists[p].push_back(Piece{j, 0, 1, p, Piece::kNone});
            room -= c;
            left -= c;
            continue;
        }
        const double first = (c - room) / c;
        lists[p].push_back(Piece{j, first, 1, p, Piece::kNone});
        left -= room;
        ++p;
        next_thread();
        lists[p].push_back(Piece{j, 0, first, p, Piece::kNone});
        room -= c * first;
        left -= c * first;
    }
    std::vector<Piece> pieces;
    std::vector<size_t> at(jobs.size(), Piece::kNone); // where each job's first part went
    for (const auto &list : lists)
        for (const Piece &pc : list) {
            if (pc.from == 0)
                at[pc.job] = pieces.size();
            pieces.push_back(pc);
        }
    for (Piece &pc : pieces)
        if (pc.from > 0)
            pc.after = at[pc.job];
    return pieces;
}

// Worker threads for the nodes of a step. run(count, job) calls job(0..count-1), each once,
// on the workers and the calling thread, and returns when all are done. Between steps the
// workers spin a little, then sleep.
//
// Of the `n` threads (the caller's own counted as thread 0), thread p first takes the jobs
// p, p + n, p + 2n, ..., then any job still untaken: a node runs on the same thread from step
// to step, with its board in that core's caches, and a thread that is late (or not running at
// all for a while) has its jobs done by the others. run(plan, job) takes the jobs from a plan
// (balance()) instead: job k is the plan's piece k, taken first by the piece's thread, and not
// started before the piece it follows is done (a thread about to start one whose predecessor
// nobody has taken yet does that one first).
//
// A run is published as one atomic ticket holding its number and its count of jobs, and a job
// is claimed by raising its claim from an earlier run's number to this run's: a worker still
// looking for work from a run that is over finds every job of it claimed, or a later run's
// number on it, and claims nothing, so it never touches the next run's jobs before it has seen
// that run start.
class RingWorkers {
  public:
    RingWorkers(unsigned extra, size_t jobs)
        : claims_(std::make_unique<Claim[]>(jobs)), jobs_(jobs), threads_count_(extra + 1),
          slots_(std::make_unique<Slot[]>(jobs)) {
        for (unsigned k = 0; k < extra; ++k)
            threads_.emplace_back([this, k] { loop(k + 1); });
    }
    ~RingWorkers() {
        quit_.store(true, std::memory_order_relaxed);
        ticket_.fetch_add(kRunOne, std::memory_order_release);
        ticket_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    RingWorkers(const RingWorkers &) = delete;
    RingWorkers &operator=(const RingWorkers &) = delete;

    template <class Job> void run(size_t count, Job &&job) {
        start(count, nullptr, std::forward<Job>(job));
    }
    template <class Job> void run(std::span<const Piece> plan, Job &&job) {
        start(plan.size(), plan.data(), std::forward<Job>(job));
    }

    // From a job of the run in progress: waits until every other job is done or waiting here.
    void settle() {
        if (threads_.empty())
            return; // the calling thread runs every job in turn: none runs meanwhile
        waiting_.fetch_add(1);
        for (unsigned spin = 0;; ++spin) {
            const size_t left = remaining_.load();
            if (left <= waiting_.load())
                break;
            if (spin < kSpins)
                pause();
            else
                remaining_.wait(left);
        }
        waiting_.fetch_sub(1);
    }

  private:
    template <class Job> void start(size_t count, const Piece *plan, Job &&job) {
        if (count == 0)
            return;
        if (count > jobs_ || count >= kRunOne)
            throw std::logic_error("ring workers: more jobs than claims");
        std::function<void(size_t)> fn = std::forward<Job>(job);
        job_ = &fn;
        // A thread still in an earlier run may read these, but acts on them only once it has
        // claimed a job of this run, which it cannot. Written only when they change, so that the
        // threads keep them in their caches from step to step.
        if (planned_.load(std::memory_order_relaxed) != (plan != nullptr))
            planned_.store(plan != nullptr, std::memory_order_relaxed);
        for (size_t k = 0; plan && k < count; ++k) {
            if (slots_[k].thread.load(std::memory_order_relaxed) != plan[k].thread)
                slots_[k].thread.store(plan[k].thread, std::memory_order_relaxed);
            if (slots_[k].after.load(std::memory_order_relaxed) != plan[k].after)
                slots_[k].after.store(plan[k].after, std::memory_order_relaxed);
        }
        error_ = nullptr;
        remaining_.store(count, std::memory_order_relaxed);
        const uint64_t run = (ticket_.load(std::memory_order_relaxed) >> kCountBits) + 1;
        ticket_.store(run << kCountBits | uint64_t(count), std::memory_order_release);
        if (!threads_.empty())
            ticket_.notify_all();
        work(run, count, 0);
        for (unsigned spin = 0;; ++spin) {
            const size_t left = remaining_.load(std::memory_order_acquire);
            if (left == 0)
                break;
            if (spin < kSpins)
                pause();
            else
                remaining_.wait(left, std::memory_order_acquire);
        }
        job_ = nullptr;
        if (error_)
            std::rethrow_exception(error_);
    }

    static constexpr unsigned kSpins = 4000;
    static constexpr unsigned kCountBits = 16;
    static constexpr uint64_t kRunOne = uint64_t(1) << kCountBits;
    // One job's claim: the number of the last run that took it and of the last run in which
    // it was done, alone on their cache line.
    struct alignas(64) Claim {
        std::atomic<uint64_t> run{0};
        std::atomic<uint64_t> done{0};
    };
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    void loop(unsigned self) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t t = 0;
            for (unsigned spin = 0;; ++spin) {
                t = ticket_.load(std::memory_order_acquire);
                if (t >> kCountBits != seen) {
                    seen = t >> kCountBits;
                    break;
                }
                if (spin < kSpins)
                    pause();
                else
                    ticket_.wait(t, std::memory_order_acquire);
            }
            if (quit_.load(std::memory_order_relaxed))
                return;
            work(seen, static_cast<size_t>(t & (kRunOne - 1)), self);
        }
    }
    // Takes job k of run `run` if no thread has yet.
    bool claim(size_t k, uint64_t run) {
        std::atomic<uint64_t> &c = claims_[k].run;
        uint64_t was = c.load(std::memory_order_relaxed);
        while (was < run)
            if (c.compare_exchange_weak(was, run, std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
                return true;
        return false;
    }
    // Runs the jobs of run `run` (of `count` jobs) that thread `self` takes: its own, then the
    // rest that are still untaken.
    void work(uint64_t run, size_t count, unsigned self) {
        const bool planned = planned_.load(std::memory_order_relaxed);
        const size_t stride = threads_count_;
        auto own = [&](size_t k) {
            return planned ? slots_[k].thread.load(std::memory_order_relaxed) == self
                           : k % stride == self;
        };
        for (size_t k = planned ? 0 : self; k < count; k += planned ? 1 : stride)
            if (own(k) && claim(k, run))
                do_job(k, run);
        // Nothing left to take once every job is done (often so for the last thread to finish
        // its own): no need to look at each job's claim.
        if (remaining_.load(std::memory_order_acquire) == 0)
            return;
        for (size_t k = 0; k < count; ++k)
            if (!own(k) && claim(k, run))
                do_job(k, run);
    }
    // Runs job k of run `run`, which this thread has claimed, once the job it follows is done.
    void do_job(size_t k, uint64_t run) {
        const size_t before = planned_.load(std::memory_order_relaxed)
                                  ? slots_[k].after.load(std::memory_order_relaxed)
                                  : Piece::kNone;
        if (before != Piece::kNone) {
            if (claim(before, run))
                do_job(before, run);
            std::atomic<uint64_t> &done = claims_[before].done;
            for (unsigned spin = 0; done.load(std::memory_order_acquire) != run; ++spin)
                if (spin < kSpins)
                    pause();
                else
                    std::this_thread::yield();
        }
        try {
            (*job_)(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
        claims_[k].done.store(run, std::memory_order_release);
        if (remaining_.fetch_sub(1) == 1 || waiting_.load() != 0)
            remaining_.notify_all();
    }

    std::vector<std::thread> threads_;
    // Run number (high 48 bits) and its count of jobs (low 16 bits).
    std::atomic<uint64_t> ticket_{0};
    std::unique_ptr<Claim[]> claims_;
    const size_t jobs_;
    const size_t threads_count_; // the workers and the caller
    std::atomic<size_t> remaining_{0};
    std::atomic<size_t> waiting_{0}; // jobs waiting in settle()
    std::atomic<bool> quit_{false};
    // Set by run() before it publishes the ticket, read by whoever claims a job of that run.
    std::function<void(size_t)> *job_ = nullptr;
    // The plan of the run in progress (planned_), job by job: the thread that takes it first and
    // the job it follows.
    struct Slot {
        std::atomic<unsigned> thread{0};
        std::atomic<size_t> after{Piece::kNone};
    };
    std::unique_ptr<Slot[]> slots_;
    std::atomic<bool> planned_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

} // namespace vb
