// One run of an explored scenario, recorded for the invariants (explore_invariants.cpp) and the
// comparisons of runs that must agree.
#include "checks.h"
#include "explore.h"
#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ringtool::explore {

// Node 0 stands for the ring as a whole and is left out of the text: kind "no-fate" with node 3
// starts "no-fate, node 3: ", kind "threads-vcd" with node 0 starts "threads-vcd: ".
std::string Finding::line() const {
    return kind + (node ? ", node " + std::to_string(node) : std::string()) + ": " + detail;
}

namespace {

using vb::Tick;
using FrameEvent = vb::Ring::FrameEvent;

// FNV-1a, with the hash so far passed in, so a file fed in pieces, in order, hashes as if it came
// in one call.
uint64_t fnv(uint64_t h, const char *p, size_t n) {
    // The cast matters: where char is signed, a byte of 80 or more would be sign-extended and
    // change the upper bits of the hash.
    for (size_t k = 0; k < n; ++k)
        h = (h ^ static_cast<unsigned char>(p[k])) * 0x100000001B3ull;
    return h;
}

// A digest of a file's bytes; 0 for one that cannot be read.
uint64_t file_digest(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    uint64_t h = 0xCBF29CE484222325ull;
    char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        // The last read usually comes up short and ends the loop, so gcount() says how much of buf
        // is new. A file of 70000 bytes is hashed as 65536 and then 4464; a read of nothing leaves
        // h as it was.
        h = fnv(h, buf, static_cast<size_t>(in.gcount()));
    }
    return h;
}

// What a node ended with, for the invariants: its set-up, screen, live LED's history, counts,
// the models' log and the chip's faults.
NodeFinal node_final(vb::Ring &ring, size_t i) {
    vb::Node &node = ring.node(i);
    NodeFinal nf;
    nf.address = node.address();
    nf.display = node.has_display();
    const auto &opts = node.options();
    // The generator's crystal times fall clear of this limit, at 0 to 8 ms or 12 ms and up. The
    // invariants allow a slow node later deadlines and skip some checks.
    nf.slow_clock = !opts.crystal || opts.crystal_start > vb::from_ms(9);
    nf.osc_ppm = opts.osc_ppm;
    nf.line0 = node.line(0);
    nf.line1 = node.line(1);
    const auto &h = node.led_history(vb::Node::Led::Live);
    nf.live.assign(h.begin(), h.end());
    nf.counts = ring.counts(i);
    // Bytes that arrive before the firmware has opened its receiver (its clocks up, the port
    // set up) are the line's doing, not the firmware's: nothing is promised then.
    const Tick opens = nf.slow_clock ? vb::from_ms(1100) : vb::from_ms(30) + opts.crystal_start;
    // The opening time matches the one mark_unready uses for the line: a crystal that takes 5 ms
    // gives 35 ms, a slow clock 1100 ms. Change both together.
    for (const auto &e : node.board().log().entries()) {
        if (e.time < opens && e.message.rfind("byte arriving on RX while ", 0) == 0)
            continue;
        // Every entry left is counted, but only the first is kept as text; a count above 0 becomes
        // a "misuse" finding.
        if (nf.log_count++ == 0)
            nf.first_log = seconds_text(e.time) + " " + e.source + ": " + e.message;
    }
    // Only a chip node can set chip_fault. Being stuck in an exception takes precedence over bus
    // faults, so one reason is reported.
    if (const vb::Chip *c = node.chip()) {
        if (c->stuck_exception() != 0)
            nf.chip_fault = "stuck in its default handler (exception " +
                            std::to_string(c->stuck_exception()) + ")";
        else if (c->bus_faults() != 0)
            nf.chip_fault = std::to_string(c->bus_faults()) + " bus faults";
    }
    return nf;
}

// Runs the ring to the scenario's end with the trace's lines and the VCD's digest kept, and
// the bytes and frames seen.
void record(vb::Ring &ring, const Scenario &sc, const RunSpec &spec, RunRecord &rec, Observed &o) {
    // Runs may go side by side in several threads and processes that share a scratch directory;
    // the process id and this atomic counter keep their files apart.
    static std::atomic<uint64_t> serial{0};
    const std::string vcd_path = spec.scratch + "/run-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(serial++) + ".vcd";
    {
        VcdWriter vcd(vcd_path);
        for (size_t i = 0; i < ring.size(); ++i)
            vcd.attach(ring.node(i), "node" + std::to_string(ring.node(i).address()));
        // The handlers hold references to vcd and stay set after this block, so the ring must not
        // run again afterwards; run_scenario only reads its state from then on. Bytes, frames and
        // notes share one trace, so their order is compared too.
        ring.on_byte = [&](const vb::Ring::ByteEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
            o.bytes.push_back(e);
        };
        ring.on_frame = [&](const vb::Ring::FrameEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
            o.frames.push_back(e);
        };
        ring.on_note = [&](const vb::Ring::NoteEvent &e) {
            rec.trace.push_back(trace_line(ring, e));
        };
        ring.on_round = [&](vb::Tick t) { vcd.flush(t); };
        // Inputs are scheduled once the handlers are in place and before the ring runs, so that no
        // event goes unrecorded.
        schedule_inputs(ring, sc);
        ring.run_until(rec.end);
        // A failed write ends the run here; the digest of an incomplete file could pass for a
        // difference between thread counts.
        const bool written = vcd.finish(ring.now());
        if (!written)
            throw OutputError(vcd.file().error());
    }
    rec.vcd_digest = file_digest(vcd_path);
    std::remove(vcd_path.c_str());
    o.end = ring.now();
}

} // namespace

RunRecord run_scenario(const Scenario &sc, const RunSpec &spec) {
    const std::vector<unsigned> addresses =
        sc.nodes ? *sc.nodes : std::vector<unsigned>{1, 2, 3, 4};
    vb::Ring::Options ro;
    ro.seed = sc.seed ? *sc.seed : 1;
    for (unsigned a : addresses)
        ro.nodes.push_back(node_spec(sc, a));
    ro.threads = spec.threads;
    ro.chips = spec.chips;
    vb::Ring ring(ro);

    RunRecord rec;
    // An end of 0 means the scenario set none, and the run lasts 5 s.
    rec.end = sc.end ? sc.end : vb::from_seconds(5);
    Observed o;
    record(ring, sc, spec, rec, o);

    // Each node gets its list even if it saw no frames, which keeps the index equal to the ring
    // order.
    rec.frames.resize(ring.size());
    // The event's times are left out of these texts, so a host run and a chip run can agree
    // without matching to the tick.
    for (const FrameEvent &f : o.frames)
        rec.frames[f.index].push_back(
            std::string(vb::fate_name(f.fate)) + " " + ringframe::to_hex(f.bytes) +
            (f.answer.empty() ? "" : " answer " + ringframe::to_hex(f.answer)));
    std::ostringstream counts;
    for (size_t i = 0; i < ring.size(); ++i) {
        vb::Node &node = ring.node(i);
        const vb::Board &b = node.board();
        NodeFinal nf = node_final(ring, i);
        std::string leds;
        for (vb::Node::Led l : vb::Node::kLeds)
            leds += std::string(" ") + vb::Node::name(l) + (node.led(l) ? "=on" : "=off");
        rec.screens.push_back("\"" + nf.line0 + "\" \"" + nf.line1 + "\"" + leds);
        // Cursor, cycles, exceptions and log go into the counts alone: compare_threads demands
        // that they match, compare_faces never looks at them.
        counts << "node " << nf.address << " " << rec.screens.back() << " cursor "
               << node.cursor().row << "," << node.cursor().column << " frames";
        for (size_t k = 0; k < vb::kFates; ++k)
            counts << " " << nf.counts.of(static_cast<vb::Fate>(k));
        counts << " cycles " << b.cpu_cycles() << " main " << b.main_cycles() << " exceptions "
               << b.exceptions_taken() << " log " << nf.log_count << "\n";
        o.nodes.push_back(std::move(nf));
    }
    rec.counts = counts.str();
    // This needs o.nodes filled for the whole ring, since a node's line is checked against the
    // settings of the node before it.
    rec.findings = check_invariants(sc, o, spec.beyond_tolerance);
    return rec;
}

namespace {

// The first line where two texts differ, 1-based, with both versions.
std::string first_difference(const std::vector<std::string> &a, const std::vector<std::string> &b,
                             const char *what, const char *name_a, const char *name_b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        ++k;
    std::string s = std::string(what) + " line " + std::to_string(k + 1) + ": " + name_a + " ";
    s += k < a.size() ? a[k] : "(ends)";
    s += std::string(", ") + name_b + " ";
    s += k < b.size() ? b[k] : "(ends)";
    return s;
}

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

} // namespace

// The order goes from the most telling difference to the least: a digest can only say that the
// files differ, and its message relies on the two checks before it having passed.
std::optional<Finding> compare_threads(const RunRecord &a, const RunRecord &b) {
    if (a.trace != b.trace)
        return Finding{"threads-trace", 0,
                       first_difference(a.trace, b.trace, "trace", "1 thread:", "more:")};
    if (a.counts != b.counts)
        return Finding{"threads-counts", 0,
                       first_difference(split_lines(a.counts), split_lines(b.counts), "counts",
                                        "1 thread:", "more:")};
    if (a.vcd_digest != b.vcd_digest)
        return Finding{"threads-vcd", 0, "the VCD differs (the trace and counts agree)"};
    return std::nullopt;
}

// Frames are compared for all nodes before any screen, as a frame that went differently can
// explain a screen that differs. The first node to differ is named, and shrinking holds on to that
// node and kind.
std::optional<Finding> compare_faces(const RunRecord &a, const RunRecord &b,
                                     const std::vector<unsigned> &addresses) {
    for (size_t i = 0; i < addresses.size() && i < a.frames.size() && i < b.frames.size(); ++i)
        if (a.frames[i] != b.frames[i])
            return Finding{"faces-frames", addresses[i],
                           first_difference(a.frames[i], b.frames[i], "frame", "host:", "chip:")};
    for (size_t i = 0; i < addresses.size() && i < a.screens.size() && i < b.screens.size(); ++i)
        if (a.screens[i] != b.screens[i])
            return Finding{"faces-screen", addresses[i],
                           "host: " + a.screens[i] + ", chip: " + b.screens[i]};
    return std::nullopt;
}

} // namespace ringtool::explore
