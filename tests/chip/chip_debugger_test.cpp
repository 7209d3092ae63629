// The debugger in front of a chip node (the ring program's protocol server on the emulated core),
// driven by a client speaking the protocol by hand from a thread of its own while the node runs in
// short rounds, as in a ring.
#include "chip_debug.h"
#include "vboard/chip.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using vb::Chip;
using vb::Node;

// One connection to the debugger's port. ask() sends a packet and returns the payload of the
// reply, "" when none came within the receive time-out (a stop that never comes).
class Client {
  public:
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Failing: ask() gets "". Interrupted, the connection goes on being made: wait for it.
        while (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
               (errno == EINTR || errno == EALREADY)) {
        }
    }
    ~Client() { ::close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    std::string ask(const std::string &payload) {
        unsigned sum = 0;
        for (char c : payload)
            sum += static_cast<uint8_t>(c);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFFu);
        const std::string p = "$" + payload + tail;
        if (::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size()))
            return "";
        std::string got;
        for (;;) {
            const size_t start = got.find('$');
            const size_t end = start == std::string::npos ? start : got.find('#', start);
            if (end != std::string::npos && got.size() >= end + 3)
                return got.substr(start + 1, end - start - 1);
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) // a signal to the process (the engine's, the sanitizer's)
                continue;
            if (n <= 0)
                return "";
            got.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
};

std::string le_hex(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFFu, (v >> 8) & 0xFFu,
                  (v >> 16) & 0xFFu, v >> 24);
    return buf;
}

// A client that sends '?' (the connection stops the node) and then `packets`, from a thread of
// its own, while the node runs in rounds of a quarter millisecond with the server polled between
// them, as a ring runs a debugged node (bounded in virtual time). The replies, '?''s first.
std::vector<std::string> converse(Node &node, ringtool::ChipDebugger &dbg,
                                  const std::vector<std::string> &packets) {
    std::vector<std::string> replies;
    std::atomic<bool> done{false};
    std::thread client([&] {
        Client c(dbg.port());
        replies.push_back(c.ask("?"));
        for (const std::string &p : packets)
            replies.push_back(c.ask(p));
        done = true;
    });
    while (!done && node.now() < vb::from_seconds(5)) {
        node.run_until(node.now() + vb::from_us(250));
        dbg.poll();
    }
    client.join();
    return replies;
}

// A jump to nothing: the fetch faults and the chip goes into its default handler for good. The
// first stop a debugger sees there says it faulted (SIGSEGV): a continue into it, a single step
// into it, or, when the chip got stuck with no debugger attached (nothing waits for one then and
// the node's run goes on), the stop of a client attaching later. The chip's own stuck stop comes
// once, and the node runs on stuck after the detach.
TEST(ChipDebugger, AStuckChipIsReportedAsAFaultToTheDebuggerThatSeesIt) {
    struct Case {
        const char *name;
        bool jump_before_attach;          // the chip gets stuck with no client
        std::vector<std::string> packets; // after '?'
        std::vector<std::string> replies; // to '?' and the packets; "H": the handler's address
    };
    const std::vector<Case> cases = {
        {"continued into it",
         false,
         {"Pf=00000030", "c", "pf", "D"},
         {"T02", "OK", "T0b", "H", "OK"}},
        {"stepped into it",
         false,
         {"Pf=00000030", "s", "pf", "D"},
         {"T02", "OK", "T0b", "H", "OK"}},
        {"attached afterwards", true, {"pf", "D"}, {"T0b", "H", "OK"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Node::Options o;
        o.address = 3;
        o.chip = true;
        Node node(o);
        Chip &chip = *node.chip();
        const std::string handler = le_hex(*chip.symbol("Default_Handler"));
        ringtool::ChipDebugger dbg(chip, 3, 0);
        unsigned stuck_stops = 0;
        node.on_chip_stop = [&](const Chip::Stop &s) {
            stuck_stops += s.reason == Chip::Stop::Reason::Stuck;
            dbg.stopped(s);
        };
        std::atomic<bool> client_there{false};
        bool waited_alone = false;
        dbg.idle = [&] {
            if (!client_there) { // halted for a debugger that is not there: give up the run
                waited_alone = true;
                dbg.kill();
            }
        };
        node.start();
        node.run_until(vb::from_ms(1));
        if (k.jump_before_attach) {
            chip.set_reg(Chip::Reg::PC, 0x30000000);
            node.run_until(vb::from_ms(2));
            EXPECT_FALSE(waited_alone) << "the stuck chip waited for a debugger with none there";
            EXPECT_GE(node.now(), vb::from_ms(2));
            EXPECT_EQ(chip.stuck_exception(), 3u);
        }
        client_there = true;
        // (Pf=00000030: PC, little-endian)
        const std::vector<std::string> replies = converse(node, dbg, k.packets);
        std::vector<std::string> want = k.replies;
        std::replace(want.begin(), want.end(), std::string("H"), handler);
        EXPECT_EQ(replies, want);
        EXPECT_FALSE(waited_alone);
        EXPECT_EQ(stuck_stops, 1u);
        // Detached: the node runs on, stuck.
        const vb::Tick t = node.now();
        node.run_until(t + vb::from_ms(5));
        EXPECT_GE(node.now(), t + vb::from_ms(5)); // (to the core's cycle: 8 MHz after reset)
        EXPECT_FALSE(chip.halted());
        EXPECT_EQ(le_hex(chip.reg(Chip::Reg::PC)), handler);
        EXPECT_EQ(chip.stuck_exception(), 3u);
    }
}

// A system reset in the middle of a run (the debugger's `monitor reset`; seconds of a chip node,
// so with the tests on the optimised build): the chip's models back
// to their reset state and the core at its reset entry, at the same virtual time, a stuck chip
// no longer stuck; run on, the firmware starts again from the top and sets the chip up as before.
TEST(ChipReset, ASystemResetRestartsTheChipWhereItIs) {
    Node::Options o;
    o.address = 3;
    o.chip = true;
    Node node(o);
    Chip &chip = *node.chip();
    node.start();
    node.run_until(vb::from_seconds(4));
    chip.set_reg(Chip::Reg::PC, 0x30000000); // a jump to nothing: stuck in the default handler
    node.run_until(vb::from_seconds(4) + vb::from_ms(1));
    ASSERT_EQ(chip.stuck_exception(), 3u);
    auto word = [&](uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(chip.read_memory(addr, &v, 4)) << std::hex << addr;
        return v;
    };
    struct Reg {
        const char *name;
        uint32_t addr, mask, reset; // its bits under `mask` after a reset
        bool set_up;                // the firmware changes them at start-up
    } regs[] = {
        {"RCC_CR (HSI on and ready, HSE and PLL off)", 0x40021000, 0x0303'0003, 0x0000'0003, true},
        {"RCC_CFGR (system clock HSI)", 0x40021004, 0xFFFF'FFFF, 0, true},
        {"RCC_APB2ENR (no clock)", 0x40021018, 0xFFFF'FFFF, 0, true},
        {"RCC_APB1ENR (no clock)", 0x4002101C, 0xFFFF'FFFF, 0, true},
        {"FLASH_ACR (no wait state)", 0x40022000, 0x7, 0, true},
        {"GPIOC_CRH (floating inputs)", 0x40011004, 0xFFFF'FFFF, 0x4444'4444, true},
        {"USART3_CR1 (off)", 0x4000480C, 0xFFFF'FFFF, 0, true},
        {"SYST_CSR (SysTick off)", 0xE000E010, 0xFFFF'FFFF, 0, true},
        {"NVIC_ISER1 (USART3's interrupt disabled)", 0xE000E104, 0xFFFF'FFFF, 0, true},
    };
    for (const Reg &r : regs)
        EXPECT_NE(word(r.addr) & r.mask, r.reset) << r.name << ": not set up before the reset";
    const vb::Tick before = node.now();
    chip.system_reset();
    EXPECT_EQ(node.now(), before);
    // The peripherals' registers read as 0 with their clocks off: clocked (as the debugger can),
    // they read their reset values.
    const uint32_t gpioc = 1u << 4, usart3 = 1u << 18;
    for (const Reg &r : regs)
        if (r.addr != 0x40011004 && r.addr != 0x4000480C) {
            EXPECT_EQ(word(r.addr) & r.mask, r.reset) << r.name;
        }
    ASSERT_TRUE(chip.write_memory(0x40021018, &gpioc, 4));
    ASSERT_TRUE(chip.write_memory(0x4002101C, &usart3, 4));
    EXPECT_EQ(word(0x40011004), 0x4444'4444u) << "GPIOC_CRH";
    EXPECT_EQ(word(0x4000480C), 0u) << "USART3_CR1";
    EXPECT_EQ(chip.stuck_exception(), 0u);
    EXPECT_EQ(chip.reg(Chip::Reg::PC), word(0x08000004) & ~1u);
    EXPECT_EQ(chip.reg(Chip::Reg::SP), word(0x08000000));
    EXPECT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 0u) << "not in thread mode";
    // Run on: the firmware sets the chip up again (the clock on the PLL, the port and its
    // interrupt), and nothing is stuck.
    node.run_until(before + vb::from_seconds(4));
    EXPECT_EQ(word(0x40021004) & 0xC, 0x8u) << "system clock not back on the PLL";
    EXPECT_NE(word(0x4000480C) & (1u << 13), 0u) << "USART3 not enabled again";
    EXPECT_NE(word(0xE000E104) & (1u << 7), 0u) << "USART3's interrupt not enabled again";
    EXPECT_EQ(chip.stuck_exception(), 0u);
    EXPECT_EQ(node.line(0), "T>   Q>   C>    ");
}

// The debugger's memory writes to registers go as the core's stores of their size would: an
// aligned word is one word access, so AIRCR takes its key with the value (a byte at a time, every
// byte would lack it) and a BSRR word that sets and resets a pin at once sets it (byte by byte,
// the reset in the upper half would come last and win). What is left at an odd start lands in
// the right bytes, and a write that runs into nothing writes nothing.
TEST(ChipDebugger, RegisterWritesGoAsOneAccessOfTheirSize) {
    Node::Options o;
    o.address = 3;
    o.chip = true;
    Node node(o);
    ringtool::ChipDebugger dbg(*node.chip(), 3, 0);
    node.on_chip_stop = [&](const Chip::Stop &s) { dbg.stopped(s); };
    node.start();
    node.run_until(vb::from_ms(1));
    struct Exchange {
        const char *what, *packet, *reply;
    } const talk[] = {
        {"AIRCR with its key: PRIGROUP 5", "Me000ed0c,4:0005fa05", "OK"},
        {"", "me000ed0c,4", "000505fa"},
        {"AIRCR and SCR in one write of two words: PRIGROUP 3", "Me000ed0c,8:0003fa0500000000",
         "OK"},
        {"", "me000ed0c,4", "000305fa"},
        {"AIRCR without its key is refused", "Me000ed0c,4:00060000", "OK"},
        {"", "me000ed0c,4", "000305fa"},
        {"port C clocked", "M40021018,4:10000000", "OK"},
        {"BSRR: PC13 reset", "M40011010,4:00000020", "OK"},
        {"", "m4001100d,1", "00"},
        {"BSRR: PC13 set and reset in one word, the set wins", "M40011010,4:00200020", "OK"},
        {"", "m4001100d,1", "20"},
        {"priority bytes from an odd address: a byte, a halfword, a byte", "Me000e401,4:10203040",
         "OK"},
        {"", "me000e400,8", "0010203040000000"},
        {"a halfword of RAM, then nothing there: nothing written", "M20004ffe,4:abcdabcd", "E14"},
    };
    std::vector<std::string> packets{"m20004ffe,2"};
    for (const Exchange &e : talk)
        packets.push_back(e.packet);
    packets.push_back("m20004ffe,2");
    const std::vector<std::string> replies = converse(node, dbg, packets);
    ASSERT_EQ(replies.size(), packets.size() + 1);
    EXPECT_EQ(replies[0], "T02");
    for (size_t i = 0; i < std::size(talk); ++i)
        EXPECT_EQ(replies[i + 2], talk[i].reply) << talk[i].packet << " " << talk[i].what;
    EXPECT_NE(replies[1], "E14");
    EXPECT_EQ(replies.back(), replies[1]) << "the RAM below the end was written";
    EXPECT_EQ(node.board().log().count("AIRCR written without its key"), 1u)
        << node.board().log().dump();
}

} // namespace
