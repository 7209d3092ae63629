// Spreading a step's nodes over fewer threads: the plan (balance) and the workers that follow it.
#include "ring_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace {

using vb::JobCost;
using vb::Piece;

struct Timed {
    double start = 0, end = 0; // on its thread's time line, in cost units
};

// Where each piece lies on its thread's time line, if every thread runs its pieces back to back.
std::vector<Timed> timeline(const std::vector<Piece> &plan, const std::vector<JobCost> &jobs,
                            unsigned threads) {
    std::vector<double> at(threads, 0);
    std::vector<Timed> t;
    for (const Piece &p : plan) {
        const double c = jobs[p.job].cost * (p.to - p.from);
        t.push_back(Timed{at[p.thread], at[p.thread] + c});
        at[p.thread] += c;
    }
    return t;
}

// Every plan: each job of some cost done exactly once over its pieces, in order; the pieces come
// thread by thread; a cut job's second part follows its first, which its thread's time line has
// finished before the second's begins, so that no thread waits when the costs hold; a whole job
// is never cut; no thread carries more than the larger of the longest job and an equal share,
// plus the sixteenth of a share a thread may take on rather than cut a job into slivers.
TEST(RingBalance, PlansCoverEveryJobEvenlyAndInOrder) {
    struct Case {
        const char *what;
        std::vector<JobCost> jobs;
        unsigned threads;
        double most; // the most any thread should carry
    };
    auto same = [](size_t n) { return std::vector<JobCost>(n, JobCost{1, false}); };
    const Case cases[] = {
        {"four on three", same(4), 3, 4.0 / 3},
        {"five on four", same(5), 4, 1.25},
        {"fifteen on four", same(15), 4, 3.75},
        {"fifteen on fourteen", same(15), 14, 15.0 / 14 * 17 / 16},
        {"seven on two", same(7), 2, 3.5},
        {"one thread", same(3), 1, 3},
        {"uneven", {{3, false}, {1, false}, {2, false}, {0.5, false}, {2.5, false}}, 3, 3},
        {"one long job holds the share", {{1, false}, {6, false}, {1, false}, {1, false}}, 3, 6},
        {"a chip node runs whole", {{1, false}, {1, false}, {5, true}, {1, false}}, 3, 5},
        {"whole jobs move on", {{2, true}, {2, true}, {2, true}, {2, true}}, 3, 4},
        {"idle nodes get nothing", {{1, false}, {0, false}, {1, false}, {0, false}}, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Piece> plan = vb::balance(c.jobs, c.threads);
        const std::vector<Timed> t = timeline(plan, c.jobs, c.threads);
        std::vector<std::vector<std::pair<double, double>>> parts(c.jobs.size());
        std::vector<double> load(c.threads, 0);
        unsigned last_thread = 0;
        for (size_t k = 0; k < plan.size(); ++k) {
            const Piece &p = plan[k];
            ASSERT_LT(p.thread, c.threads);
            EXPECT_GE(p.thread, last_thread) << "pieces thread by thread";
            last_thread = p.thread;
            EXPECT_GT(c.jobs[p.job].cost, 0) << "a job of no cost gets no piece";
            EXPECT_GT(p.to, p.from);
            if (p.from > 0) {
                ASSERT_NE(p.after, Piece::kNone) << "a second part follows the first";
                const Piece &first = plan[p.after];
                EXPECT_EQ(first.job, p.job);
                EXPECT_EQ(first.to, p.from);
                EXPECT_NE(first.thread, p.thread);
                EXPECT_LE(t[p.after].end, t[k].start + 1e-9) << "job " << p.job;
            } else {
                EXPECT_EQ(p.after, Piece::kNone);
            }
            if (c.jobs[p.job].whole) {
                EXPECT_EQ(p.from, 0);
                EXPECT_EQ(p.to, 1);
            }
            parts[p.job].emplace_back(p.from, p.to);
            load[p.thread] += c.jobs[p.job].cost * (p.to - p.from);
        }
        for (size_t j = 0; j < c.jobs.size(); ++j) {
            std::sort(parts[j].begin(), parts[j].end());
            double done = 0;
            for (const auto &[from, to] : parts[j]) {
                EXPECT_EQ(from, done) << "job " << j << " goes on where it stopped";
                done = to;
            }
            EXPECT_EQ(done, c.jobs[j].cost > 0 ? 1 : 0) << "job " << j;
        }
        for (unsigned p = 0; p < c.threads; ++p)
            EXPECT_LE(load[p], c.most + 1e-9) << "thread " << p;
    }
}

// Four nodes on three threads: no thread carries two nodes; two nodes are cut, each between two
// neighbouring threads, and the plan is the same from step to step for the same costs, so every
// node keeps its threads.
TEST(RingBalance, FourNodesOnThreeThreadsCutTwoNodes) {
    const std::vector<JobCost> jobs(4, JobCost{1, false});
    const std::vector<Piece> plan = vb::balance(jobs, 3);
    std::string got;
    for (const Piece &p : plan)
        got += "t" + std::to_string(p.thread) + ":" + std::to_string(p.job) +
               (p.from > 0 ? "b "
                : p.to < 1 ? "a "
                           : " ");
    EXPECT_EQ(got, "t0:0 t0:1b t1:1a t1:2b t2:2a t2:3 ");
}

// The workers run each piece once, and a piece only once the piece it follows is done: even on
// one thread, where the piece before belongs to a thread that does not exist and nobody else
// would take it, and on three, where the second part's thread reaches it at once while the
// first part still runs.
TEST(RingWorkersPlan, APieceStartsOnlyOnceThePieceBeforeIsDone) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        // Thread 0 has nothing before the second part of job 0, whose first part is thread 1's
        // and takes a while; thread 2 has a job of its own.
        std::vector<Piece> plan = {
            Piece{0, 0.5, 1, 0, 1},
            Piece{0, 0, 0.5, 1, Piece::kNone},
            Piece{1, 0, 1, 2, Piece::kNone},
        };
        vb::RingWorkers workers(threads - 1, plan.size());
        for (int step = 0; step < 50; ++step) {
            std::atomic<bool> first_done{false};
            std::atomic<int> runs[3] = {0, 0, 0};
            std::atomic<bool> early{false};
            workers.run(std::span<const Piece>(plan), [&](size_t k) {
                ++runs[k];
                if (k == 0 && !first_done.load())
                    early = true;
                if (k == 1) {
                    volatile uint64_t x = 0;
                    for (int i = 0; i < 200000; ++i)
                        x = x + uint64_t(i);
                    first_done = true;
                }
            });
            EXPECT_FALSE(early) << "step " << step;
            for (const auto &r : runs)
                EXPECT_EQ(r.load(), 1) << "step " << step;
        }
    }
}

} // namespace
