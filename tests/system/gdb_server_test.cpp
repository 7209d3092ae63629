// The debugger's protocol server: packet framing (checksums, escapes, repeats, acknowledges),
// the answers a session gives for a target (registers, memory, points, run control, bad and
// unknown packets), the loopback server with one client at a time, and a real debugger
// (gdb-multiarch) driving it.
#include "gdb_fake_target.h"
#include "gdb_packet.h"
#include "gdb_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ringtool::gdb;

// Feeds `wire` to a reader; returns the events and the payload of the last packet.
std::vector<PacketReader::Event> read_all(PacketReader &r, std::string_view wire,
                                          std::string *payload = nullptr) {
    std::vector<PacketReader::Event> ev;
    for (char c : wire) {
        const auto e = r.push(static_cast<uint8_t>(c));
        if (e != PacketReader::Event::None)
            ev.push_back(e);
        if (e == PacketReader::Event::Packet && payload)
            *payload = r.payload();
    }
    return ev;
}

TEST(GdbPackets, ChecksumAndEscapesRoundTrip) {
    EXPECT_EQ(encode("m0,4"), "$m0,4#fd");
    EXPECT_EQ(encode("OK"), "$OK#9a");
    // Every byte value, the four that must be escaped among them, comes back unchanged.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    const std::string wire = encode(all);
    EXPECT_EQ(wire.find('$', 1), std::string::npos);
    EXPECT_EQ(wire.find('*'), std::string::npos);
    EXPECT_EQ(wire.find('#'), wire.size() - 3);
    PacketReader r;
    std::string got;
    EXPECT_EQ(read_all(r, wire, &got), std::vector{PacketReader::Event::Packet});
    EXPECT_EQ(got, all);
}

TEST(GdbPackets, ReaderCases) {
    using E = PacketReader::Event;
    struct Case {
        const char *name;
        std::string wire;
        std::vector<E> events;
        std::string payload; // of the last good packet
    } cases[] = {
        {"plain", "$g#67", {E::Packet}, "g"},
        {"checksum off by one", "$g#68", {E::BadPacket}, ""},
        {"checksum in capitals", "$X1,1:}]#FA", {E::Packet}, "X1,1:}"},
        {"checksum not hex", "$g#6z", {E::BadPacket}, ""},
        {"escaped byte", "$}]#da", {E::Packet}, "}"},
        {"repeat: 0 and three more", "$0* #7a", {E::Packet}, "0000"},
        {"repeat without a byte before it", "$* #4a", {E::BadPacket}, ""},
        {"repeat without its count", "$0*#5a", {E::BadPacket}, ""},
        {"repeat count too small", "$0*\x1d#77", {E::BadPacket}, ""},
        {"acks and interrupt between packets", "+-\x03", {E::Ack, E::Nack, E::Interrupt}, ""},
        {"0x03 inside a packet is data", "$\x03#03", {E::Packet}, "\x03"},
        {"a new $ restarts the packet", "$m0,$g#67", {E::Packet}, "g"},
        {"noise between packets", "xyz$g#67", {E::Packet}, "g"},
        {"escaped # breaks the packet", "$}#00", {E::BadPacket}, ""},
    };
    for (Case &c : cases) {
        PacketReader r;
        std::string got;
        EXPECT_EQ(read_all(r, c.wire, &got), c.events) << c.name;
        EXPECT_EQ(got, c.payload) << c.name;
    }
}

TEST(GdbPackets, OverlongPacketIsRefusedNotStored) {
    PacketReader r;
    const std::string big(kMaxPayload + 1, 'a');
    EXPECT_EQ(read_all(r, encode(big)), std::vector{PacketReader::Event::BadPacket});
    // A repeat that would grow past the limit is refused the same way.
    std::string rle = "$a";
    for (size_t i = 0; i < kMaxPayload / 97 + 2; ++i)
        rle += "*~";
    const uint8_t sum = checksum(rle.substr(1));
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    EXPECT_EQ(read_all(r, rle + tail), std::vector{PacketReader::Event::BadPacket});
    EXPECT_LE(r.payload().size(), kMaxPayload);
    // And the reader is fine afterwards.
    EXPECT_EQ(read_all(r, "$g#67"), std::vector{PacketReader::Event::Packet});
}

// --- a session against the fake target -------------------------------------------------------

struct GdbSession : ::testing::Test {
    FakeTarget target;
    std::string out;
    Session session{target, [this](std::string_view b) { out += b; }, true};

    // Sends one packet and returns the payload of the reply (checks ack and framing).
    std::string ask(std::string_view payload) {
        out.clear();
        send(encode(payload));
        if (out.empty())
            return "<none>";
        EXPECT_EQ(out[0], '+') << payload;
        PacketReader r;
        std::string got = "<none>";
        read_all(r, std::string_view(out).substr(1), &got);
        return got;
    }
    void send(std::string_view wire) {
        session.receive(std::span(reinterpret_cast<const uint8_t *>(wire.data()), wire.size()));
    }
};

TEST_F(GdbSession, Queries) {
    const std::string sup = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    EXPECT_NE(sup.find("PacketSize=1000"), std::string::npos) << sup;
    EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
    // The description in pieces, as the debugger reads it.
    std::string xml;
    for (size_t off = 0;;) {
        char req[64];
        std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%zx,40", off);
        const std::string part = ask(req);
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        off += part.size() - 1;
        if (part[0] == 'l')
            break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, target_xml());
    for (const char *reg : {"\"r12\"", "\"sp\"", "\"pc\"", "\"xpsr\"", "\"msp\"", "\"psp\"",
                            "\"primask\"", "org.gnu.gdb.arm.m-profile"})
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;

    struct Case {
        const char *ask, *reply;
    } cases[] = {
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:ffff,10", "l"},
        {"qAttached", "1"},
        {"qfThreadInfo", "m1"},
        {"Hg0", "OK"},
        {"vCont?", "vCont;c;C;s;S"},
        // Unknown packets get the empty reply.
        {"qFrobnicate", ""},
        {"vMustReplyEmpty", ""},
        {"!", ""},
        {"Z9,0,0", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.ask), c.reply) << c.ask;
}

// `monitor CMD` (qRcmd, the command in hex): the target's text as console output in hex 'O'
// packets, as many as a long text needs, then OK; a target without monitor commands gets the
// empty reply (the debugger says it does not support them); bad hex and a running target errors.
TEST_F(GdbSession, MonitorCommands) {
    auto hex = [](std::string_view s) {
        return to_hex(std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
    };
    EXPECT_EQ(ask("qRcmd," + hex("help")), "");
    EXPECT_EQ(target.monitor_asked, std::vector<std::string>{"help"});

    std::string text;
    for (int line = 0; text.size() < 3 * kMaxPayload; ++line)
        text += "line " + std::to_string(line) + " of a long monitor answer\n";
    target.monitor_text = text;
    out.clear();
    send(encode("qRcmd," + hex("reset ring")));
    EXPECT_EQ(target.monitor_asked.back(), "reset ring");
    // The packets after the acknowledge: O<hex>... then OK.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], '+');
    std::vector<std::string> packets;
    PacketReader r;
    for (char c : std::string_view(out).substr(1))
        if (r.push(static_cast<uint8_t>(c)) == PacketReader::Event::Packet)
            packets.push_back(r.payload());
    ASSERT_GE(packets.size(), 4u); // the text needs several packets
    EXPECT_EQ(packets.back(), "OK");
    std::string shown;
    for (size_t k = 0; k + 1 < packets.size(); ++k) {
        ASSERT_EQ(packets[k][0], 'O') << k;
        EXPECT_LE(packets[k].size(), kMaxPayload) << k;
        const auto part = from_hex(std::string_view(packets[k]).substr(1));
        ASSERT_TRUE(part) << k;
        shown += *part;
    }
    EXPECT_EQ(shown, text);

    EXPECT_EQ(ask("qRcmd,7a7"), "E01"); // odd length
    EXPECT_EQ(ask("qRcmd,zz"), "E01");
    ask("c");
    EXPECT_EQ(ask("qRcmd," + hex("reset")), "E10"); // not while the target runs
    EXPECT_EQ(target.monitor_asked.size(), 2u);
}

TEST_F(GdbSession, Registers) {
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), kRegCount * 8);
    EXPECT_EQ(g.substr(0, 16), "0000000011111111"); // r0, r1, each in target byte order
    EXPECT_EQ(g.substr(kPc * 8, 8), word_hex(target.regs[kPc]));
    EXPECT_EQ(word_hex(0x08000131), "31010008");

    EXPECT_EQ(ask("Pf=31010008"), "OK");
    EXPECT_EQ(target.regs[kPc], 0x08000131u);
    EXPECT_EQ(ask("p13"), word_hex(target.regs[kPrimask]));
    std::string all;
    for (unsigned r = 0; r < kRegCount; ++r)
        all += word_hex(0xA0000000u + r);
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(target.regs[kPsp], 0xA0000000u + kPsp);
    EXPECT_EQ(ask("g"), all);

    for (const char *bad : {"p14", "pzz", "p", "Pf=123", "P99=00000000", "Gabc"})
        EXPECT_EQ(ask(bad), "E01") << bad;
}

TEST_F(GdbSession, Memory) {
    struct Case {
        const char *ask, *reply;
    } cases[] = {
        {"m8000000,4", "00010203"},
        {"m80003fe,2", "feff"},
        // Running off the end of a region gives what is there; nothing there is an error.
        {"m80003fe,8", "feff"},
        {"m8000400,4", "E14"},
        {"m40000000,4", "E14"},
        {"mfffffffe,8", "E14"},
        {"m0,0", ""},
        {"m8000000", "E01"},
        {"mzz,4", "E01"},
        {"m,4", "E01"},
        {"m123456789,4", "E01"},
        {"M20000000,2:abcd", "OK"},
        {"m20000000,2", "abcd"},
        {"M20000000,2:abc", "E01"},
        {"M20000000,3:abcd", "E01"},
        {"M20000fff,2:abcd", "E14"}, // one byte in RAM, one outside: nothing written
        {"m20000fff,1", "00"},
        {"M30000000,1:00", "E14"},
        {"X20000010,0:", "OK"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.ask), c.reply) << c.ask;

    // Binary writes: bytes that travel escaped arrive as themselves.
    const std::string data = std::string("\x24\x23\x7d\x2a\x00\x03", 6);
    EXPECT_EQ(ask("X20000020,6:" + data), "OK");
    EXPECT_EQ(std::string(target.ram.begin() + 0x20, target.ram.begin() + 0x26), data);
    EXPECT_EQ(ask("X20000020,5:" + data), "E01"); // length and data disagree

    // A read longer than a reply holds is cut to what fits; the debugger asks for the rest.
    EXPECT_EQ(ask("m20000000,10000").size(), kMaxPayload);
}

TEST_F(GdbSession, PointsAndRunControl) {
    EXPECT_EQ(ask("Z0,8000100,2"), "OK");
    EXPECT_EQ(ask("Z1,8000200,2"), "OK");
    EXPECT_EQ(ask("Z2,20000010,1"), "OK");
    EXPECT_EQ(ask("Z2,8000000,4"), "E01");  // watchpoints on RAM only
    EXPECT_EQ(ask("Z0,50000000,2"), "E01"); // no code there
    EXPECT_EQ(ask("Z3,20000010,0"), "E01"); // watching nothing
    EXPECT_EQ(ask("Z0,zz,2"), "E01");
    EXPECT_EQ(target.points.list().size(), 3u);
    EXPECT_TRUE(target.points.breakpoint_at(0x08000100));
    EXPECT_TRUE(target.points.watch_hit(0x2000000E, 4, true));
    EXPECT_FALSE(target.points.watch_hit(0x2000000E, 2, true));
    EXPECT_FALSE(target.points.watch_hit(0x20000010, 1, false)); // a write watchpoint, a read

    // Continue: no reply until the target stops; then the reason.
    EXPECT_EQ(ask("c"), "<none>");
    EXPECT_EQ(out, "+");
    EXPECT_EQ(target.resumes, 1);
    EXPECT_TRUE(session.running());
    EXPECT_EQ(ask("m20000000,4"), "E10"); // not while it runs
    target.regs[kPc] = 0x08000100;
    out.clear();
    session.stopped({Stop::Why::Breakpoint});
    EXPECT_EQ(out, encode("T05swbreak:;"));
    target.regs[kPc] = 0x08000200;
    ask("vCont;c");
    out.clear();
    session.stopped({Stop::Why::Breakpoint});
    EXPECT_EQ(out, encode("T05hwbreak:;"));

    // Step with vCont and with s, both one step.
    ask("vCont;s:1;c");
    session.stopped({Stop::Why::Step});
    ask("s");
    EXPECT_EQ(target.steps, 2);
    out.clear();
    session.stopped({Stop::Why::Step});
    EXPECT_EQ(out, encode("T05"));

    // A watchpoint names the address accessed.
    ask("c");
    out.clear();
    session.stopped({Stop::Why::Watch, {PointKind::Write, 0x20000010, 1}, 0x20000010});
    EXPECT_EQ(out, encode("T05watch:20000010;"));

    // Ctrl-C while running asks the target to stop; it answers with SIGINT.
    ask("c");
    out.clear();
    send("\x03");
    EXPECT_EQ(target.interrupts, 1);
    session.stopped({Stop::Why::Interrupt});
    EXPECT_EQ(out, encode("T02"));
    EXPECT_EQ(ask("?"), "T02");

    // Removing points; removing one that is not there is fine.
    EXPECT_EQ(ask("z0,8000100,2"), "OK");
    EXPECT_EQ(ask("z0,8000100,2"), "OK");
    EXPECT_FALSE(target.points.breakpoint_at(0x08000100));

    // The run ends while the target runs: the debugger sees it exit, and nothing runs after.
    ask("c");
    out.clear();
    session.exited(0);
    EXPECT_EQ(out, encode("W00"));
    EXPECT_EQ(ask("?"), "W00");
    EXPECT_EQ(ask("m20000000,4"), "E03");
    const int resumes = target.resumes;
    EXPECT_EQ(ask("c"), "W00"); // a continue after the end is told of the exit again
    EXPECT_EQ(ask("vCont;s"), "W00");
    EXPECT_EQ(target.resumes, resumes);

    // The run ends while the debugger is at its prompt (the target halted): nothing unasked is
    // sent; its next continue or step gets the exit.
    FakeTarget t2;
    std::string out2;
    Session prompt(
        t2, [&](std::string_view b) { out2 += b; }, true);
    prompt.exited(0);
    EXPECT_EQ(out2, "");
    EXPECT_FALSE(prompt.told_exit());
    const std::string c = encode("c");
    prompt.receive(std::span(reinterpret_cast<const uint8_t *>(c.data()), c.size()));
    EXPECT_EQ(out2, "+" + encode("W00"));
    EXPECT_TRUE(prompt.told_exit());
    EXPECT_EQ(t2.resumes, 0);

    // Detach: OK, the points are gone and the target runs on.
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_TRUE(session.finished());
    EXPECT_TRUE(target.points.empty());
}

TEST_F(GdbSession, AcknowledgesAndResends) {
    // A bad checksum is answered with '-', and the debugger sends again.
    out.clear();
    send("$g#00");
    EXPECT_EQ(out, "-");
    // A '-' for our reply: it goes out again, the same bytes.
    ask("p0");
    const std::string first = out.substr(1);
    out.clear();
    send("-");
    EXPECT_EQ(out, first);
    // Without acknowledges no '+' is sent and '-' is ignored.
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    out.clear();
    send(encode("p0"));
    EXPECT_EQ(out, encode(word_hex(0)));
    out.clear();
    send("-");
    send("$g#00");
    EXPECT_EQ(out, "");
}

TEST_F(GdbSession, KillAndClientLost) {
    ask("Z2,20000010,1");
    ask("c");
    session.lost(); // the client went away while the target ran
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.points.empty());
    FakeTarget t2;
    Session s2(
        t2, [](std::string_view) {}, true);
    const std::string k = encode("k");
    s2.receive(std::span(reinterpret_cast<const uint8_t *>(k.data()), k.size()));
    EXPECT_EQ(t2.kills, 1);
    EXPECT_TRUE(s2.finished());
}

// --- the loopback server ------------------------------------------------------------------

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves until the client has `want` bytes or has been closed; returns what it read ("" and
// closed = true when the server closed the connection).
std::string exchange(Server &server, int fd, std::string_view send, size_t want, bool &closed) {
    if (!send.empty()) {
        EXPECT_EQ(::send(fd, send.data(), send.size(), 0), static_cast<ssize_t>(send.size()));
    }
    std::string got;
    closed = false;
    for (int rounds = 0; rounds < 200 && got.size() < want; ++rounds) {
        server.poll(10);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

TEST(GdbServer, OneClientAtATimeAndClientsThatGoAway) {
    FakeTarget target;
    Server server(0, target);
    std::vector<std::string> events;
    server.on_event = [&](const std::string &e) { events.push_back(e); };
    ASSERT_NE(server.port(), 0);

    // A port that is taken is reported as such.
    try {
        Server again(server.port(), target);
        ADD_FAILURE() << "a second server on the same port";
    } catch (const PortError &e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }

    // Halted before anyone attached (as at the start). Connections that do not speak the
    // protocol change nothing: one that goes without a word, one that sends something else
    // (it is closed).
    server.stopped({Stop::Why::Step});
    target.is_halted = true;
    bool closed = false;
    const int silent = connect_to(server.port());
    ASSERT_GE(silent, 0);
    exchange(server, silent, "", 0, closed);
    ::close(silent);
    const int web = connect_to(server.port());
    ASSERT_GE(web, 0);
    exchange(server, web, "GET / HTTP/1.0\r\n\r\n", 1, closed);
    EXPECT_TRUE(closed);
    ::close(web);
    for (int i = 0; i < 10; ++i)
        server.poll(10);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(target.detaches, 0);
    EXPECT_TRUE(target.is_halted);
    EXPECT_TRUE(events.empty() || events.back().find("does not speak") != std::string::npos)
        << events.back();

    // The first client that speaks is told why the target is halted.
    const int a = connect_to(server.port());
    ASSERT_GE(a, 0);
    EXPECT_EQ(exchange(server, a, "$?#3f", 8, closed), "+" + encode("T05"));

    // A second client is refused while the first is attached, with a reply that says why to
    // each of its packets; the first goes on.
    const int b = connect_to(server.port());
    ASSERT_GE(b, 0);
    const std::string refusal =
        "+" + encode("E.one debugger at a time: another one is attached to this node");
    EXPECT_EQ(exchange(server, b, encode("qSupported"), refusal.size(), closed), refusal);
    EXPECT_EQ(exchange(server, b, "$?#3f", refusal.size(), closed), refusal);
    ::close(b);
    EXPECT_EQ(exchange(server, a, "$p0#a0", 12, closed), "+" + encode("00000000"));

    // The first goes away in the middle of a packet, after setting a watchpoint and resuming:
    // the server takes that as a detach.
    exchange(server, a, encode("Z2,20000010,1"), 7, closed);
    exchange(server, a, encode("c"), 1, closed);
    EXPECT_FALSE(target.is_halted);
    EXPECT_EQ(::send(a, "$m2000", 6, 0), 6);
    server.poll(10);
    ::close(a);
    for (int i = 0; i < 50 && server.connected(); ++i)
        server.poll(10);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.points.empty());

    // A new client may attach; the running target is stopped for it once it speaks. Its first
    // packet arrives whole although the old client left half of one behind.
    const int c = connect_to(server.port());
    ASSERT_GE(c, 0);
    exchange(server, c, "", 0, closed);
    EXPECT_EQ(target.interrupts, 0);
    EXPECT_EQ(exchange(server, c, "$?#3f", 1, closed), "+");
    EXPECT_TRUE(server.connected());
    EXPECT_EQ(target.interrupts, 1);
    target.is_halted = true;
    server.stopped({Stop::Why::Interrupt});
    EXPECT_EQ(exchange(server, c, "", 7, closed), encode("T02"));
    ::close(c);
    EXPECT_NE(std::find(events.begin(), events.end(), "debugger attached"), events.end());
    EXPECT_NE(
        std::find(events.begin(), events.end(), "refused a second debugger (one is attached)"),
        events.end());
}

// --- a real debugger ----------------------------------------------------------------------

TEST(GdbServer, RealDebuggerReadsRegistersMemoryAndStopsAtABreakpoint) {
    if (std::system("gdb-multiarch --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gdb-multiarch is not installed";
    FakeTarget target;
    target.regs[kPc] = 0x08000100;
    target.regs[kPrimask] = 1;
    target.ram[0] = 0x40;
    Server server(0, target);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "gdb-multiarch -q -nx -batch -ex 'set architecture arm' "
                  "-ex 'target remote 127.0.0.1:%u' -ex 'p/x $pc' -ex 'p/x $primask' "
                  "-ex 'p/x $msp' -ex 'x/2xb 0x20000000' -ex 'set var $r3 = 0x1234' "
                  "-ex 'x/1xw 0x40000000' -ex 'hbreak *0x08000104' -ex 'continue' -ex 'p/x $pc' "
                  "-ex detach 2>&1",
                  server.port());
    std::FILE *gdb = ::popen(cmd, "r");
    ASSERT_NE(gdb, nullptr);
    // Serve until the debugger goes; stop at the breakpoint when it resumes.
    const int fd = ::fileno(gdb);
    std::string output;
    for (int rounds = 0; rounds < 3000; ++rounds) {
        server.poll(5);
        if (!target.is_halted && target.resumes > 0 && target.regs[kPc] != 0x08000104) {
            target.regs[kPc] = 0x08000104;
            target.is_halted = true;
            server.stopped({Stop::Why::Breakpoint});
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            output.append(buf, static_cast<size_t>(n));
        }
    }
    ::pclose(gdb);
    EXPECT_NE(output.find("$1 = 0x8000100"), std::string::npos) << output;
    EXPECT_NE(output.find("$2 = 0x1"), std::string::npos) << output;
    EXPECT_NE(output.find("$3 = 0x"), std::string::npos) << output;
    EXPECT_NE(output.find("0x20000000:\t0x40\t0x00"), std::string::npos) << output;
    EXPECT_NE(output.find("Cannot access memory at address 0x40000000"), std::string::npos)
        << output;
    EXPECT_NE(output.find("$4 = 0x8000104"), std::string::npos) << output;
    EXPECT_EQ(target.regs[3], 0x1234u);
    EXPECT_EQ(target.detaches, 1);
}

} // namespace
