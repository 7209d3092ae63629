// `ring send` and `ring sniff`: one frame onto a serial line, and the frames on a serial line.
#include "commands.h"
#include "output.h"
#include "scenario.h"
#include "serial_port.h"
#include "trace.h"
#include "view.h"

#include "ringframe/frame.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace ringtool {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so timeouts and printed times don't jump when the system's date is
// changed.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string describe_frame(const ringframe::Bytes &f) {
    return ringframe::summary(f) + "   " + ringframe::to_hex(f);
}

} // namespace

// Input is checked and the frame built before the device is opened, so bad input returns
// kExitBadInput with nothing written to the line. Port trouble returns kExitEnvironment, and an
// acknowledge that was asked for but didn't come returns kExitCheckFailed.
int run_send(const SendOptions &opt) {
    if (opt.from > ringframe::kMaxAddress || opt.to > ringframe::kMaxAddress) {
        std::fprintf(stderr, "ring send: node addresses are 0 to 15\n");
        return kExitBadInput;
    }
    ringframe::Bytes data;
    // A non-empty hex option wins over the text; without it the text's bytes go out as they are,
    // with no terminator added.
    if (!opt.hex.empty()) {
        std::istringstream in(opt.hex);
        std::vector<std::string> toks;
        for (std::string t; in >> t;)
            toks.push_back(t);
        std::string err;
        auto bytes = parse_hex(toks, err);
        if (!bytes) {
            std::fprintf(stderr, "ring send: --hex: %s\n", err.c_str());
            return kExitBadInput;
        }
        data = *bytes;
    } else {
        data.assign(opt.text.begin(), opt.text.end());
    }
    // Both sources meet here, so an empty text is turned down just like data too long for one
    // frame. The 14 in the message is written out and has to follow kMaxData.
    if (data.empty() || data.size() > ringframe::kMaxData) {
        std::fprintf(stderr, "ring send: a frame carries 1 to 14 data bytes, not %zu\n",
                     data.size());
        return kExitBadInput;
    }
    const ringframe::Bytes frame = ringframe::make_frame(opt.from, opt.to, data);
    // Only a warning: the frame is still sent, and with wait_ack the full wait still runs.
    if (ringframe::frame_is_ack(frame))
        std::fprintf(stderr,
                     "ring send: warning: node %u takes a frame %s as an acknowledge: it will not "
                     "show it or answer it%s\n",
                     opt.to,
                     data.size() == 1 ? "with one data byte" : "whose first data byte is 06 (ACK)",
                     opt.wait_ack ? ", so no acknowledge will come" : "");
    try {
        SerialPort port = SerialPort::open_device(opt.device);
        port.write_all(frame, 3000);
        stdout_line("sent " + describe_frame(frame) + " on " + opt.device);
        if (!opt.wait_ack)
            return kExitOk;
        // The acknowledge comes from the destination, addressed to the source.
        const auto t0 = Clock::now();
        // The parser lives outside the read loop because a frame can be split over several reads;
        // its state carries from one buffer to the next.
        ringframe::FrameParser parser;
        uint8_t buf[256];
        while (seconds_since(t0) < *opt.wait_ack) {
            // The clock is read again after the loop's test, so what is left can be tiny or even
            // negative. With 0.0004 s left, 0.4 ms would be cut to 0 by the cast; the floor makes
            // it 1 ms. With 0.5 s left the read gets 500 ms.
            const double left = *opt.wait_ack - seconds_since(t0);
            const size_t n = port.read_some(buf, static_cast<int>(std::max(1.0, left * 1000)));
            for (size_t i = 0; i < n; ++i) {
                if (parser.push(buf[i]) != ringframe::FrameParser::Event::Complete)
                    continue;
                const ringframe::Bytes &f = parser.frame();
                // Source and destination are swapped against the frame sent, and all three tests
                // must hold. Any other complete frame is printed as received and the wait goes on,
                // without extending the deadline.
                if (ringframe::frame_src(f) == opt.to && ringframe::frame_dst(f) == opt.from &&
                    ringframe::frame_is_ack(f)) {
                    char ms[32];
                    std::snprintf(ms, sizeof ms, "%.1f ms", seconds_since(t0) * 1000);
                    stdout_line("acknowledged: " + ringframe::to_hex(f) + " after " + ms);
                    return kExitOk;
                }
                stdout_line("received " + describe_frame(f));
            }
        }
        std::fprintf(stderr, "ring send: no acknowledge from node %u within %g s\n", opt.to,
                     *opt.wait_ack);
        return kExitCheckFailed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring send: %s\n", e.what());
        return kExitEnvironment;
    }
}

namespace {

// What `ring sniff` makes of the bytes off the line: frames as the trace writes them, bytes
// outside any frame, frames that did not complete, each byte on request; text or JSON lines.
class Sniffer {
  public:
    // Keeps a reference to the options, so they must outlive the sniffer.
    explicit Sniffer(const SniffOptions &opt) : opt_(opt) {}

    // The bytes read at `t` (seconds since the start); false once --count frames are in.
    bool take(const uint8_t *buf, size_t n, double t) {
        bool more = true;
        for (size_t i = 0; i < n && more; ++i) {
            byte(buf[i], t);
            // Tested after each byte, so the bytes behind the last wanted frame in the same buffer
            // are neither parsed nor shown.
            more = !(opt_.count && frames_ >= *opt_.count);
        }
        last_byte_ = t;
        return more;
    }

    // Nothing came by `t`: a frame whose bytes stop is given up, as a node gives it up after
    // about 2 s; bytes outside any frame are told after a tenth of a second.
    void quiet(double t) {
        // The report carries the time of the last byte, not of the giving up: with the last byte
        // at 10.00 and a call at 12.05, the line says 10.00.
        if (parser_.receiving() && t - last_byte_ > 2.0) {
            report(last_byte_, "abandoned", parser_.frame(), "no byte for 2 s");
            // Reset only after the report, which still reads the parser's bytes. Without it the
            // same frame would be reported again on the next quiet read.
            parser_.reset();
        }
        if (!stray_.empty() && t - last_byte_ > 0.1)
            flush_stray();
    }

    // What was left on the line when sniff stopped.
    void finish() {
        flush_stray();
        if (parser_.receiving())
            report(last_byte_, "incomplete", parser_.frame(), "on the line when sniff stopped");
    }

  private:
    void byte(uint8_t b, double t) {
        // Written before the byte is parsed, so a byte's own line stands above the line of the
        // frame it completes.
        if (opt_.bytes) {
            const std::string hex = ringframe::to_hex(std::span<const uint8_t>(&b, 1));
            if (opt_.json)
                stdout_line(JsonLine()
                                .time("t", wall_text(t))
                                .add("ev", "byte")
                                .add("dir", "rx")
                                .add("byte", hex)
                                .str());
            else
                stdout_line(wall_text(t) + "  byte " + hex);
        }
        switch (parser_.push(b)) {
        case ringframe::FrameParser::Event::Ignored:
            // The group is stamped with its first byte's time, though it is printed later.
            if (stray_.empty())
                stray_at_ = t;
            stray_.push_back(b);
            break;
        case ringframe::FrameParser::Event::Started:
            // Stray bytes are told as soon as a frame starts, which keeps the output in the order
            // of the line.
            flush_stray();
            break;
        case ringframe::FrameParser::Event::Complete:
            if (opt_.json)
                stdout_line(frame_line(wall_text(t), parser_.frame()));
            else
                stdout_line(wall_text(t) + "  " + describe_frame(parser_.frame()));
            // Only complete frames count towards the limit; bad-length and abandoned ones don't.
            ++frames_;
            break;
        case ringframe::FrameParser::Event::BadLength:
            report(t, "bad-length", parser_.frame(), "length byte 0 or above 14");
            break;
        default:
            break;
        }
    }

    // A frame that did not complete, in the trace's words: a frame event with the bytes there
    // were and its fate.
    void report(double t, const char *fate, const ringframe::Bytes &bytes, const char *why) {
        // The reason appears in the text form only; JSON readers get the fate alone.
        if (opt_.json)
            stdout_line(JsonLine()
                            .time("t", wall_text(t))
                            .add("ev", "frame")
                            .add("bytes", ringframe::to_hex(bytes))
                            .add("fate", fate)
                            .str());
        else
            stdout_line(wall_text(t) + "  " + fate + "  " + ringframe::to_hex(bytes) + "  (" + why +
                        ")");
    }

    // The bytes outside any frame since the last frame.
    void flush_stray() {
        if (stray_.empty())
            return;
        if (opt_.json)
            stdout_line(JsonLine()
                            .time("t", wall_text(stray_at_))
                            .add("ev", "ignored")
                            .add("bytes", ringframe::to_hex(stray_))
                            .str());
        else
            stdout_line(wall_text(stray_at_) + "  ignored  " + ringframe::to_hex(stray_) + "  (" +
                        std::to_string(stray_.size()) + " byte" + (stray_.size() == 1 ? "" : "s") +
                        " outside any frame)");
        stray_.clear();
    }

    const SniffOptions &opt_;
    ringframe::FrameParser parser_;
    ringframe::Bytes stray_;
    // Both in seconds since the start. All bytes of one read share a time, so these are no finer
    // than the reads.
    double stray_at_ = 0, last_byte_ = 0;
    uint64_t frames_ = 0;
};

} // namespace

int run_sniff(const SniffOptions &opt) {
    // Optional so that opening can have its own handler while the port lives on for the loop
    // below.
    std::optional<SerialPort> port;
    try {
        port.emplace(SerialPort::open_device(opt.device));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    }
    catch_interrupts();
    // Goes to stderr, leaving stdout to the sniffed lines, which may be JSON.
    std::fprintf(stderr, "ring sniff: listening on %s at 9600 8N1 (Ctrl-C stops)\n",
                 opt.device.c_str());

    const auto t0 = Clock::now();
    Sniffer sniff(opt);
    uint8_t buf[512];
    int rc = kExitOk;
    try {
        for (bool more = true; more && !Terminal::interrupted();) {
            const double now = seconds_since(t0);
            if (opt.seconds && now >= *opt.seconds)
                break;
            // The short timeout brings the loop round about every 50 ms on a silent line, to
            // notice Ctrl-C, the time limit and the sniffer's own quiet limits.
            const size_t n = port->read_some(buf, 50);
            const double t = seconds_since(t0);
            if (n == 0)
                sniff.quiet(t);
            else
                more = sniff.take(buf, n, t);
        }
    } catch (const OutputError &e) {
        // With the output gone there is nowhere to report to, so finish() is skipped; a port
        // failure below goes on to it.
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    } catch (const std::exception &e) {
        // The port failed: what was read still gets reported.
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        rc = kExitEnvironment;
    }
    try {
        // Reached after Ctrl-C, the time limit, the frame count or a port failure. It prints too,
        // so it needs its own handler for a failed output.
        sniff.finish();
    } catch (const OutputError &e) {
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    }
    return rc;
}

} // namespace ringtool
