// Ring figures: virtual seconds per wall second, each case on one core, after start-up.
//   one idle node; the idle four-node ring; the four-node ring under saturating traffic (every
//   node's buttons pressed in turn, and frames injected into the ring at a high rate).
// Goals: the idle ring at least 50 times real time, the loaded ring at least 20 times.
// A benchmark, not a test: it prints figures and always exits 0 (CI shows them).
#include "vboard/node.h"
#include "vboard/ring.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr vb::Tick kUp = vb::from_ms(3500); // start-up, not measured

double measure(vb::Tick span, const std::function<void(vb::Tick)> &run_to, vb::Tick from) {
    const auto t0 = Clock::now();
    run_to(from + span);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return vb::to_seconds(span) / wall;
}

void report(const char *what, double ratio, double goal) {
    if (goal > 0)
        std::printf("ring_bench: %-44s %8.1f virtual s per wall s (goal %g: %s)\n", what, ratio,
                    goal, ratio >= goal ? "met" : "NOT met");
    else
        std::printf("ring_bench: %-44s %8.1f virtual s per wall s\n", what, ratio);
}

} // namespace

int main(int argc, char **argv) {
    // Virtual seconds measured per case; a shorter span for a quick look.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: ring_bench [virtual seconds per case]\n");
        return 2;
    }
    const vb::Tick span = vb::from_seconds(seconds);
    try {
        {
            vb::Node::Options opt;
            opt.address = 3;
            vb::Node node(opt);
            node.start();
            node.run_until(kUp);
            report("one idle node",
                   measure(
                       span, [&](vb::Tick t) { node.run_until(t); }, kUp),
                   0);
        }
        {
            vb::Ring ring(vb::Ring::Options{});
            ring.run_until(kUp);
            report("idle ring of four",
                   measure(
                       span, [&](vb::Tick t) { ring.run_until(t); }, kUp),
                   50);
        }
        {
            vb::Ring ring(vb::Ring::Options{});
            const vb::Tick end = kUp + span;
            // Each node presses its buttons in turn, one every 60 ms (press 20 ms), and an extra
            // sender on node 1's line adds a 14-byte frame from node 4 for node 3 every 20 ms:
            // nodes keep forwarding, delivering, acknowledging and losing frames (the extra
            // sender's frames collide with node 4's own now and then, as they would on a wire).
            const vb::Node::Button buttons[] = {vb::Node::Button::BTN1, vb::Node::Button::BTN4,
                                                vb::Node::Button::BTN7};
            for (size_t i = 0; i < ring.size(); ++i) {
                unsigned k = 0;
                for (vb::Tick t = kUp + vb::from_ms(7) * i; t < end; t += vb::from_ms(60), ++k)
                    ring.node(i).click(buttons[k % 3], t, vb::from_ms(20));
            }
            for (vb::Tick t = kUp; t < end; t += vb::from_ms(20))
                ring.inject(0, t, ringframe::make_frame(4, 3, "SATURATING-RNG"));
            ring.run_until(kUp);
            report("ring of four under saturating traffic",
                   measure(
                       span, [&](vb::Tick t) { ring.run_until(t); }, kUp),
                   20);
            uint64_t delivered = 0, forwarded = 0, lost = 0;
            for (size_t i = 0; i < ring.size(); ++i) {
                delivered += ring.counts(i).delivered;
                forwarded += ring.counts(i).forwarded;
                lost += ring.counts(i).lost;
            }
            std::printf("ring_bench:   (frames delivered %llu, forwarded %llu, lost %llu)\n",
                        static_cast<unsigned long long>(delivered),
                        static_cast<unsigned long long>(forwarded),
                        static_cast<unsigned long long>(lost));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring_bench: %s\n", e.what());
    }
    return 0;
}
