// The ring's worker threads: one job a node per step, each node on the same thread from step to
// step.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vb {

// Worker threads for the nodes of a step. run(count, job) calls job(0..count-1), each once,
// on the workers and the calling thread, and returns when all are done. Between steps the
// workers spin a little, then sleep.
//
// Of the `n` threads (the caller's own counted as thread 0), thread p first takes the jobs
// p, p + n, p + 2n, ..., then any job still untaken: a node runs on the same thread from step
// to step, with its board in that core's caches, and a thread that is late (or not running at
// all for a while) has its jobs done by the others.
//
// A run is published as one atomic ticket holding its number and its count of jobs, and a job
// is claimed by raising its claim from an earlier run's number to this run's: a worker still
// looking for work from a run that is over finds every job of it claimed, or a later run's
// number on it, and claims nothing, so it never touches the next run's jobs before it has seen
// that run start.
class RingWorkers {
  public:
    RingWorkers(unsigned extra, size_t jobs)
        : claims_(std::make_unique<Claim[]>(jobs)), jobs_(jobs), threads_count_(extra + 1) {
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
        if (count == 0)
            return;
        if (count > jobs_ || count >= kRunOne)
            throw std::logic_error("ring workers: more jobs than claims");
        std::function<void(size_t)> fn = std::forward<Job>(job);
        job_ = &fn;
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
    static constexpr unsigned kSpins = 4000;
    static constexpr unsigned kCountBits = 16;
    static constexpr uint64_t kRunOne = uint64_t(1) << kCountBits;
    // One job's claim: the number of the last run that took it, alone on its cache line.
    struct alignas(64) Claim {
        std::atomic<uint64_t> run{0};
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
        const size_t stride = threads_count_;
        for (size_t k = self; k < count; k += stride)
            if (claim(k, run))
                do_job(k);
        // Nothing left to take once every job is done (often so for the last thread to finish
        // its own): no need to look at each job's claim.
        if (remaining_.load(std::memory_order_acquire) == 0)
            return;
        for (size_t k = 0; k < count; ++k)
            if (k % stride != self && claim(k, run))
                do_job(k);
    }
    void do_job(size_t k) {
        try {
            (*job_)(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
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
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

} // namespace vb
