// Trace output of the ring tools: JSON lines of bytes and frames, and VCD waveforms of the nodes'
// pins for GTKWave or PulseView.
#pragma once
#include "output.h"

#include "vboard/node.h"
#include "vboard/ring.h"
#include "vboard/time.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool {

// Virtual time as seconds with nanosecond digits, "1.234567890": exact and the same on every
// machine.
std::string time_text(vb::Tick t);
// The same time as a number for a JSON document: it prints with those nine digits at most.
double json_time(vb::Tick t);
// Wall-clock seconds for the PC-side tools, "12.345678".
std::string wall_text(double seconds);
// One JSON object on one line, its fields in the order they are added, each key and value
// written by nlohmann-json. A time is the one value given as its text: the library writes a
// double in its shortest form ("4.3"), where the trace's times always carry their nine
// decimals ("4.300000000") and sniff's wall-clock times their six.
class JsonLine {
  public:
    JsonLine &add(std::string_view key, std::string_view text);
    JsonLine &add(std::string_view key, const char *text) {
        return add(key, std::string_view(text));
    }
    JsonLine &add(std::string_view key, uint64_t n);
    JsonLine &add(std::string_view key, bool b);
    // A time, as time_text or wall_text writes it.
    JsonLine &time(std::string_view key, std::string_view digits);
    JsonLine &time(std::string_view key, vb::Tick t) { return time(key, time_text(t)); }
    // src, dst, len, data (hex) and text (printable) of a frame's bytes.
    JsonLine &frame(const ringframe::Bytes &frame);
    std::string str() const { return text_ + "}"; }

  private:
    JsonLine &field(std::string_view key, const std::string &value);
    std::string text_ = "{";
};
// One line of a sniff or trace for a frame seen on a line, without node or fate.
std::string frame_line(const std::string &time, const ringframe::Bytes &frame);

// The JSON lines of `ring sim --trace`; `ring` gives the node addresses.
std::string trace_line(const vb::Ring &ring, const vb::Ring::ByteEvent &e);
std::string trace_line(const vb::Ring &ring, const vb::Ring::FrameEvent &e);
std::string trace_line(const vb::Ring &ring, const vb::Ring::NoteEvent &e);

// Level changes of the nodes' pins, recorded as the ring runs and given out in time order. Level
// changes may be reported out of time order (a transmitter announces a whole character when it
// starts it) and, while a ring runs its nodes on several threads, from those threads at once:
// each change goes to the list of the node whose run made it (vb::Ring::order) and keeps its
// place in the ring's order, so what comes out is the same for any number of threads.
class PinChanges {
  public:
    struct Change {
        vb::Tick t;
        vb::Ring::Order order;
        size_t signal;
        bool level;
    };
    // One list for each node, in ring order, before the ring runs.
    void add_node() { pending_.emplace_back(); }
    // From the run of a node: `signal` (the caller's number) went to `level` at `t`.
    void record(vb::Tick t, size_t signal, bool level);
    // Every change before `before`, in time order (then the ring's order), taken out of the lists;
    // once the ring has run to `before` no earlier change can still come.
    std::vector<Change> take_before(vb::Tick before);

  private:
    std::vector<std::vector<Change>> pending_; // by the node whose run made the change
};

// Records pin levels of nodes and writes them as a VCD file. flush(t) writes every change before
// t, so that the file is the same for any number of threads (see PinChanges).
class VcdWriter {
  public:
    // Opens `path` for writing; throws OutputError when it cannot.
    explicit VcdWriter(const std::string &path);
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Watches a node's serial lines, display bus and LEDs under the scope `scope`. All nodes must
    // be attached before the first flush.
    void attach(vb::Node &node, const std::string &scope);
    void flush(vb::Tick before);
    // Writes what is left up to `end`, which becomes the last timestep, and closes the file.
    // Returns false when the file could not be written completely (see file().error()).
    bool finish(vb::Tick end);
    const OutputFile &file() const { return f_; }
    OutputFile &file() { return f_; }

  private:
    struct Signal {
        std::string scope, name, id;
        bool level;
        bool written = false;
        bool last = false;
    };
    size_t add_signal(const std::string &scope, const std::string &name, bool level);
    void record(vb::Tick t, size_t signal, bool level) { changes_.record(t, signal, level); }
    void header();
    void timestep(uint64_t ns);

    OutputFile f_;
    std::vector<Signal> signals_;
    PinChanges changes_;
    bool header_done_ = false;
    uint64_t last_ns_ = UINT64_MAX;
};

} // namespace ringtool
