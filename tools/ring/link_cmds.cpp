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

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string describe_frame(const ringframe::Bytes &f) {
    return ringframe::summary(f) + "   " + ringframe::to_hex(f);
}

} // namespace

int run_send(const SendOptions &opt) {
    if (opt.from > ringframe::kMaxAddress || opt.to > ringframe::kMaxAddress) {
        std::fprintf(stderr, "ring send: node addresses are 0 to 15\n");
        return kExitBadInput;
    }
    ringframe::Bytes data;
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
    if (data.empty() || data.size() > ringframe::kMaxData) {
        std::fprintf(stderr, "ring send: a frame carries 1 to 14 data bytes, not %zu\n",
                     data.size());
        return kExitBadInput;
    }
    const ringframe::Bytes frame = ringframe::make_frame(opt.from, opt.to, data);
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
        ringframe::FrameParser parser;
        uint8_t buf[256];
        while (seconds_since(t0) < *opt.wait_ack) {
            const double left = *opt.wait_ack - seconds_since(t0);
            const size_t n = port.read_some(buf, static_cast<int>(std::max(1.0, left * 1000)));
            for (size_t i = 0; i < n; ++i) {
                if (parser.push(buf[i]) != ringframe::FrameParser::Event::Complete)
                    continue;
                const ringframe::Bytes &f = parser.frame();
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

int run_sniff(const SniffOptions &opt) {
    std::optional<SerialPort> port;
    try {
        port.emplace(SerialPort::open_device(opt.device));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    }
    catch_interrupts();
    std::fprintf(stderr, "ring sniff: listening on %s at 9600 8N1 (Ctrl-C stops)\n",
                 opt.device.c_str());

    const auto t0 = Clock::now();
    ringframe::FrameParser parser;
    ringframe::Bytes stray;
    double stray_at = 0, last_byte = 0;
    uint64_t frames = 0;

    // Bytes outside any frame, and frames that did not complete, in the trace's words: a frame
    // event with the bytes there were and its fate.
    auto report = [&](double t, const char *fate, const ringframe::Bytes &bytes, const char *why) {
        if (opt.json)
            stdout_line(JsonLine()
                            .time("t", wall_text(t))
                            .add("ev", "frame")
                            .add("bytes", ringframe::to_hex(bytes))
                            .add("fate", fate)
                            .str());
        else
            stdout_line(wall_text(t) + "  " + fate + "  " + ringframe::to_hex(bytes) + "  (" + why +
                        ")");
    };
    auto flush_stray = [&] {
        if (stray.empty())
            return;
        if (opt.json)
            stdout_line(JsonLine()
                            .time("t", wall_text(stray_at))
                            .add("ev", "ignored")
                            .add("bytes", ringframe::to_hex(stray))
                            .str());
        else
            stdout_line(wall_text(stray_at) + "  ignored  " + ringframe::to_hex(stray) + "  (" +
                        std::to_string(stray.size()) + " byte" + (stray.size() == 1 ? "" : "s") +
                        " outside any frame)");
        stray.clear();
    };
    // What was left on the line when sniff stopped.
    auto finish = [&] {
        flush_stray();
        if (parser.receiving())
            report(last_byte, "incomplete", parser.frame(), "on the line when sniff stopped");
    };

    uint8_t buf[512];
    bool counted = false;
    int rc = kExitOk;
    try {
        while (!counted && !Terminal::interrupted()) {
            const double now = seconds_since(t0);
            if (opt.seconds && now >= *opt.seconds)
                break;
            const size_t n = port->read_some(buf, 50);
            const double t = seconds_since(t0);
            if (n == 0) {
                // A frame whose bytes stop is given up, as a node gives it up after about 2 s.
                if (parser.receiving() && t - last_byte > 2.0) {
                    report(last_byte, "abandoned", parser.frame(), "no byte for 2 s");
                    parser.reset();
                }
                if (!stray.empty() && t - last_byte > 0.1)
                    flush_stray();
                continue;
            }
            for (size_t i = 0; i < n; ++i) {
                const uint8_t b = buf[i];
                if (opt.bytes) {
                    if (opt.json)
                        stdout_line(
                            JsonLine()
                                .time("t", wall_text(t))
                                .add("ev", "byte")
                                .add("dir", "rx")
                                .add("byte", ringframe::to_hex(std::span<const uint8_t>(&b, 1)))
                                .str());
                    else
                        stdout_line(wall_text(t) + "  byte " +
                                    ringframe::to_hex(std::span<const uint8_t>(&b, 1)));
                }
                switch (parser.push(b)) {
                case ringframe::FrameParser::Event::Ignored:
                    if (stray.empty())
                        stray_at = t;
                    stray.push_back(b);
                    break;
                case ringframe::FrameParser::Event::Started:
                    flush_stray();
                    break;
                case ringframe::FrameParser::Event::Complete:
                    if (opt.json)
                        stdout_line(frame_line(wall_text(t), parser.frame()));
                    else
                        stdout_line(wall_text(t) + "  " + describe_frame(parser.frame()));
                    ++frames;
                    break;
                case ringframe::FrameParser::Event::BadLength:
                    report(t, "bad-length", parser.frame(), "length byte 0 or above 14");
                    break;
                default:
                    break;
                }
                if (opt.count && frames >= *opt.count) {
                    counted = true;
                    break;
                }
            }
            last_byte = t;
        }
    } catch (const OutputError &e) {
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    } catch (const std::exception &e) {
        // The port failed: what was read still gets reported.
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        rc = kExitEnvironment;
    }
    try {
        finish();
    } catch (const OutputError &e) {
        std::fprintf(stderr, "ring sniff: %s\n", e.what());
        return kExitEnvironment;
    }
    return rc;
}

} // namespace ringtool
