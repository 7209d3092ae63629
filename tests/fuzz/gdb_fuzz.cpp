// Fuzz target for the debugger's protocol server: the input is what a client sends, fed to a
// session in front of a fake target. Byte 0x01 (never sent by the debugger) makes a running
// target stop, for a reason picked by the next byte. Every reply must be an acknowledge or a
// well-formed packet; the reader must never hold more than its limit. A violation aborts.
#include "gdb_fake_target.h"
#include "gdb_packet.h"
#include "gdb_server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ringtool::gdb;

namespace {

void check_output(const std::string &out) {
    PacketReader r;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto e = r.push(static_cast<uint8_t>(out[i]));
        if (e == PacketReader::Event::BadPacket || e == PacketReader::Event::Interrupt) {
            std::fprintf(stderr, "malformed reply at byte %zu\n", i);
            std::abort();
        }
    }
    if (r.inside()) {
        std::fprintf(stderr, "unfinished reply\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeTarget target;
    std::string out;
    Session session(
        target, [&](std::string_view b) { out += b; }, true);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && i + 1 < size) {
            const uint8_t why = data[++i];
            if (session.running()) {
                if (why == 0xFF)
                    session.exited(0);
                else
                    session.stopped({static_cast<Stop::Why>(why % 5),
                                     {PointKind::Write, FakeTarget::kRam, 4},
                                     FakeTarget::kRam});
            }
            continue;
        }
        session.receive(std::span<const uint8_t>(data + i, 1));
        if (session.finished())
            break;
    }
    check_output(out);
    return 0;
}
