// The debugger's side of one connection: the remote protocol's packets answered against the
// target (registers, memory, break and watch points, resume and step, queries, monitor
// commands), and the target's stops and end told back.
#include "gdb_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ringtool::gdb {

namespace {

// The index is the register number used in the target description, in `p` and `P`, and for the
// order of values in `g` and `G`, so the order must agree with Reg.
constexpr const char *kRegNames[kRegCount] = {"r0", "r1", "r2",   "r3",  "r4",  "r5",     "r6",
                                              "r7", "r8", "r9",   "r10", "r11", "r12",    "sp",
                                              "lr", "pc", "xpsr", "msp", "psp", "primask"};

// Builds the XML that tells the debugger which registers exist, with their numbers and types. Each
// regnum is the index in kRegNames, so the description and the register packets share one
// numbering.
std::string make_target_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
                    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    auto reg = [&](unsigned n, const char *type) {
        x += "<reg name=\"" + std::string(kRegNames[n]) + "\" bitsize=\"32\" regnum=\"" +
             std::to_string(n) + "\" type=\"" + type + "\"/>\n";
    };
    for (unsigned n = 0; n <= 12; ++n)
        reg(n, "uint32");
    reg(kSp, "data_ptr");
    reg(kLr, "uint32");
    reg(kPc, "code_ptr");
    reg(kXpsr, "uint32");
    x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
    reg(kMsp, "data_ptr");
    reg(kPsp, "data_ptr");
    x += "</feature>\n<feature name=\"org.ringnode.cortex-m3.masks\">\n";
    reg(kPrimask, "uint32");
    x += "</feature>\n</target>\n";
    return x;
}

// "a,b" into two hex numbers.
bool split_pair(std::string_view s, uint32_t &a, uint32_t &b) {
    // `a` and `b` are set only when both halves parse: `20000000,10` gives 0x20000000 and 16,
    // while a missing comma or an empty half leaves them as they were.
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos)
        return false;
    auto x = parse_hex32(s.substr(0, comma));
    auto y = parse_hex32(s.substr(comma + 1));
    if (!x || !y)
        return false;
    a = *x;
    b = *y;
    return true;
}

bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    // The ends are 64 bits wide so that a range touching the top of the address space does not
    // wrap: 0xfffffffc + 4 is 0x100000000, not 0. An end is exclusive, so ranges that merely touch
    // do not overlap.
    const uint64_t a_end = uint64_t(a) + alen, b_end = uint64_t(b) + blen;
    return a < b_end && b < a_end;
}

} // namespace

const char *register_name(unsigned reg) {
    return reg < kRegCount ? kRegNames[reg] : "?";
}

const std::string &target_xml() {
    // Built at the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string xml = make_target_xml();
    return xml;
}

// --- points ---------------------------------------------------------------------------------

bool Points::add(const Point &p) {
    // Two points are the same only when kind, address and length all agree, so a software and a
    // hardware breakpoint at one address are two entries and are removed separately.
    if (std::find(list_.begin(), list_.end(), p) != list_.end())
        return false;
    list_.push_back(p);
    return true;
}

bool Points::remove(const Point &p) {
    auto it = std::find(list_.begin(), list_.end(), p);
    if (it == list_.end())
        return false;
    list_.erase(it);
    return true;
}

bool Points::breakpoint_at(uint32_t pc) const {
    // Only the exact address counts; the length of a breakpoint plays no part.
    return std::any_of(list_.begin(), list_.end(),
                       [&](const Point &p) { return !p.watch() && p.addr == pc; });
}

// The first match in the order of setting wins. The pointer leads into the list, so it must not be
// kept across add(), remove() or clear().
const Point *Points::watch_hit(uint32_t addr, uint32_t len, bool write) const {
    for (const Point &p : list_) {
        if (!p.watch() || !overlaps(addr, len, p.addr, p.len))
            continue;
        // Access fires on both directions. For the other two, the comparison pairs Write with a
        // store and Read with a load, breakpoints having been skipped above.
        if (p.kind == PointKind::Access || (p.kind == PointKind::Write) == write)
            return &p;
    }
    return nullptr;
}

// --- session --------------------------------------------------------------------------------

Session::Session(Target &target, Send send, bool halted)
    : target_(target), send_(std::move(send)), running_(!halted) {}

// Feeds the reader byte by byte, so one call may hold several packets or a piece of one.
void Session::receive(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        // Tested for each byte, since a detach or kill in the middle of the buffer must keep the
        // packets behind it from being carried out.
        if (finished_)
            return;
        switch (reader_.push(b)) {
        case PacketReader::Event::Packet: {
            // Acknowledged before it is handled, so the `+` precedes the reply, and the packet
            // that turns acknowledgements off still gets its own.
            if (ack_mode_)
                send_("+");
            // A copy, because a `D` packet resets the reader, and with it the payload, while
            // packet() still holds its reference.
            const std::string p = reader_.payload();
            packet(p);
            break;
        }
        case PacketReader::Event::BadPacket:
            if (ack_mode_)
                send_("-");
            break;
        case PacketReader::Event::Nack:
            // Repeats the last packet as it was encoded, without running the command again. Before
            // the first reply there is nothing to repeat.
            if (ack_mode_ && !last_sent_.empty())
                send_(last_sent_);
            break;
        case PacketReader::Event::Interrupt:
            // No answer is sent here: the stop reply follows when the target reports its halt
            // through stopped().
            if (running_)
                target_.interrupt();
            break;
        default:
            break;
        }
    }
}

void Session::reply(std::string_view payload) {
    // Only the exit reply starts with `W`. Once it has gone out the flag stays set, which is what
    // ends Server::linger().
    told_exit_ = told_exit_ || (exited_ && !payload.empty() && payload[0] == 'W');
    // Kept in its encoded form so that a `-` can be answered with the very same bytes.
    last_sent_ = encode(payload);
    send_(last_sent_);
}

void Session::stopped(const Stop &s) {
    // Recorded even when no reply is owed, so that a later `?` can report it.
    last_stop_ = s;
    running_ = false;
    if (stop_owed_) {
        stop_owed_ = false;
        reply(stop_reply());
    }
}

void Session::exited(int code) {
    exited_ = true;
    exit_code_ = code;
    running_ = false;
    // A debugger at its prompt is owed nothing, so the exit is only noted; it gets the news when
    // it asks with `?` or resumes.
    if (stop_owed_) {
        stop_owed_ = false;
        reply(stop_reply());
    }
}

void Session::lost() {
    // Serves both the `D` packet and a broken connection. The points are cleared and the target
    // told before detach(), which lets the core run, so that it does not halt on a breakpoint
    // nobody is there to handle.
    reader_.reset();
    points_.clear();
    target_.points_changed(points_);
    if (!exited_)
        target_.detach();
    finished_ = true;
}

std::string Session::stop_reply() const {
    char buf[64];
    // The end of the run outranks any earlier stop. Only the low byte of the code fits: 256 is
    // reported as `W00` and -1 as `Wff`.
    if (exited_) {
        std::snprintf(buf, sizeof buf, "W%02x", exit_code_ & 0xFF);
        return buf;
    }
    switch (last_stop_.why) {
    case Stop::Why::Breakpoint: {
        // Stop does not say which kind of breakpoint was hit, so it is worked out from the points
        // set at the pc. Without a software one there, the halt is reported as a hardware
        // breakpoint.
        const uint32_t pc = target_.read_register(kPc);
        bool soft = false;
        for (const Point &p : points_.list())
            soft = soft || (p.kind == PointKind::Software && p.addr == pc);
        return soft ? "T05swbreak:;" : "T05hwbreak:;";
    }
    case Stop::Why::Step:
        return "T05";
    case Stop::Why::Watch: {
        const char *what = last_stop_.watch.kind == PointKind::Write  ? "watch"
                           : last_stop_.watch.kind == PointKind::Read ? "rwatch"
                                                                      : "awatch";
        // Names the address accessed, which need not be where the watchpoint starts: a store to
        // 0x20000012 inside a watched word gives `T05watch:20000012;`.
        std::snprintf(buf, sizeof buf, "T05%s:%08x;", what, last_stop_.data_addr);
        return buf;
    }
    case Stop::Why::Fault:
        // The two hex digits are a signal number: 0b is SIGSEGV, 05 above is SIGTRAP and 02 below
        // is SIGINT.
        return "T0b";
    case Stop::Why::Interrupt:
        break;
    }
    return "T02";
}

void Session::resume(bool step) {
    // Both flags are set before the target is told, so that a halt reported from within
    // target_.resume() still finds a reply owed and is not overwritten by running_ = true.
    stop_owed_ = true;
    if (exited_) {
        stopped(last_stop_);
        return;
    }
    running_ = true;
    target_.resume(step);
}

std::string Session::read_memory(std::string_view args) {
    uint32_t addr = 0, len = 0;
    if (!split_pair(args, addr, len))
        return "E01";
    // As much as one reply holds (the debugger asks again for the rest), never past the top of
    // the address space.
    len = std::min<uint32_t>(len, kMaxPayload / 2);
    // A read of 0x20 bytes at 0xfffffff0 is cut to the 16 that exist.
    if (uint64_t(addr) + len > (uint64_t(1) << 32))
        len = static_cast<uint32_t>((uint64_t(1) << 32) - addr);
    if (len == 0)
        return "";
    std::vector<uint8_t> buf(len);
    // The target may stop early at the end of a region; the debugger then gets the shorter run of
    // bytes, and an error only when nothing could be read.
    const size_t got = std::min<size_t>(target_.read_memory(addr, buf), len);
    if (got == 0)
        return "E14";
    return to_hex(std::span<const uint8_t>(buf.data(), got));
}

// Handles `addr,len:data`. For `X` the data is already raw, as the reader has undone the escapes;
// for `M` it is two hex digits a byte.
std::string Session::write_memory(std::string_view args, bool binary) {
    const size_t colon = args.find(':');
    uint32_t addr = 0, len = 0;
    if (colon == std::string_view::npos || !split_pair(args.substr(0, colon), addr, len))
        return "E01";
    const std::string_view data = args.substr(colon + 1);
    std::string bytes;
    if (binary) {
        bytes = std::string(data);
    } else {
        auto b = from_hex(data);
        if (!b)
            return "E01";
        bytes = std::move(*b);
    }
    // The announced length must match the data exactly, and a range may end at the top of the
    // address space but not go past it.
    if (bytes.size() != len || uint64_t(addr) + len > (uint64_t(1) << 32))
        return "E01";
    // Debuggers probe for `X` with a write of no bytes, so that succeeds without the target being
    // asked.
    if (len == 0)
        return "OK";
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    return target_.write_memory(addr, std::span<const uint8_t>(p, len)) ? "OK" : "E14";
}

std::string Session::point(std::string_view args, bool insert) {
    // "type,addr,kind"
    if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',')
        return "";
    // An empty reply, as given above for an unknown type, means not supported; E01 from here on
    // means the fields are wrong. `Z0,8000100,2` arrives here as `0,8000100,2`.
    uint32_t addr = 0, len = 0;
    std::string_view rest = args.substr(2);
    if (const size_t semi = rest.find(';'); semi != std::string_view::npos)
        rest = rest.substr(0, semi); // conditions and commands are not taken
    if (!split_pair(rest, addr, len))
        return "E01";
    // The digit is cast straight to PointKind, so the enumerators must keep the order of the
    // packet types 0 to 4.
    const Point p{static_cast<PointKind>(args[0] - '0'), addr, len};
    // A watchpoint needs a real range of bytes. For breakpoints the third field is a kind and not
    // a length, so it is not checked.
    if (p.watch() && (len == 0 || uint64_t(addr) + len > (uint64_t(1) << 32)))
        return "E01";
    if (insert) {
        if (!target_.point_allowed(p))
            return "E01";
        // Setting a point twice or removing one that is not there still answers OK, so a repeated
        // packet does no harm; the target hears only of real changes.
        if (points_.add(p))
            target_.points_changed(points_);
    } else if (points_.remove(p)) {
        target_.points_changed(points_);
    }
    return "OK";
}

std::string Session::xfer(std::string_view args) {
    // "features:read:target.xml:offset,length" or "memory-map:read::offset,length"
    constexpr std::string_view kFeatures = "features:read:", kMemoryMap = "memory-map:read:";
    // Also serves as the mark for which document was asked for: an empty map below means the
    // target description.
    std::string map;
    if (args.substr(0, kMemoryMap.size()) == kMemoryMap) {
        map = target_.memory_map();
        // A target without a map answers as if the request were not supported. Past this line an
        // empty `map` can only come from the features branch.
        if (map.empty())
            return "";
        args.remove_prefix(kMemoryMap.size());
    } else if (args.substr(0, kFeatures.size()) == kFeatures) {
        args.remove_prefix(kFeatures.size());
    } else {
        return "";
    }
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos)
        return "E01";
    if (map.empty() && args.substr(0, colon) != "target.xml")
        return "E00";
    // The memory map has no document name, so the colon must come first, as in `:0,ffb`.
    if (!map.empty() && colon != 0)
        return "E00";
    uint32_t off = 0, len = 0;
    if (!split_pair(args.substr(colon + 1), off, len))
        return "E01";
    const std::string &xml = map.empty() ? target_xml() : map;
    // An offset at or past the end gives an empty last piece, which tells the debugger it has
    // everything.
    if (off >= xml.size())
        return "l";
    len = std::min<uint32_t>(len, kMaxPayload / 2);
    const std::string chunk = xml.substr(off, len);
    // `m` says more follows, `l` that this is the last piece. A text of 3000 bytes goes out as `m`
    // with 2048 bytes, then from offset 2048 as `l` with 952.
    return (off + chunk.size() >= xml.size() ? "l" : "m") + chunk;
}

std::string Session::vcont(std::string_view args) {
    // ";action[:thread];action..." : one thread, so the first action is the one for it.
    if (args.empty() || args[0] != ';')
        return "E01";
    args.remove_prefix(1);
    // Cuts at the thread or the next action: `;s:1;c` gives `s`. For `C05` only the letter counts,
    // so the signal is dropped.
    const std::string_view action = args.substr(0, args.find_first_of(":;"));
    if (action.empty())
        return "E01";
    const char a = action[0];
    if (a == 'c' || a == 'C' || a == 's' || a == 'S') {
        resume(a == 's' || a == 'S');
        // Empty means that nothing is to be sent now; query() checks for it, as the stop reply
        // goes out when the target halts.
        return {};
    }
    return "E01";
}

void Session::monitor(std::string_view hex) {
    const auto command = from_hex(hex);
    if (!command) {
        reply("E01");
        return;
    }
    const std::optional<std::string> text = target_.monitor(*command);
    if (!text) {
        reply(""); // the debugger says the target has no such commands
        return;
    }
    // The text as console output ('O' packets, hex), then the command's end.
    const size_t chunk = kMaxPayload / 2 - 1;
    // Each byte takes two digits after the `O`, so 2047 bytes make 4095 characters, just inside
    // the payload limit. An empty text sends no output packet, only the final OK.
    for (size_t at = 0; at < text->size(); at += chunk) {
        const std::string_view part = std::string_view(*text).substr(at, chunk);
        reply("O" + to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(part.data()),
                                                    part.size())));
    }
    reply("OK");
}

// What may be asked while the target runs: queries, the stop reason, detach and kill. After the
// end of the run, a resume is answered with the exit: a debugger that was at its prompt when the
// run ended learns of it at its next continue or step. False when `p` has been answered so.
bool Session::may_answer(const std::string &p) {
    // `p` must not be empty; packet() has answered that case before.
    const char cmd = p[0];
    const bool needs_halt = std::string_view("gGpPmMXZzcsCS").find(cmd) != std::string_view::npos ||
                            p.rfind("vCont;", 0) == 0 || p.rfind("qRcmd,", 0) == 0;
    const bool resumes =
        std::string_view("csCS").find(cmd) != std::string_view::npos || p.rfind("vCont;", 0) == 0;
    // Must come before the test below, which covers the resuming commands too and would answer
    // them with E03 instead of the exit.
    if (exited_ && resumes) {
        reply(stop_reply());
        return false;
    }
    if (needs_halt && (running_ || exited_)) {
        reply(exited_ ? "E03" : "E10");
        return false;
    }
    return true;
}

// g, G, p, P: all registers, or one, read or written.
void Session::registers(char cmd, std::string_view args) {
    switch (cmd) {
    case 'g': {
        // The values follow each other in register order without separators: 20 registers of 8
        // digits make 160 characters.
        std::string s;
        for (unsigned r = 0; r < kRegCount; ++r)
            s += word_hex(target_.read_register(r));
        reply(s);
        return;
    }
    case 'G': {
        if (args.size() != kRegCount * 8) {
            reply("E01");
            return;
        }
        // All values are parsed before the first is written, so a malformed packet changes no
        // register.
        uint32_t v[kRegCount];
        for (unsigned r = 0; r < kRegCount; ++r) {
            auto w = parse_word_hex(args.substr(r * 8, 8));
            if (!w) {
                reply("E01");
                return;
            }
            v[r] = *w;
        }
        bool ok = true;
        // Each register is tried even after one was refused, because the write stands before `&&
        // ok`; a single refusal still turns the answer into E01.
        for (unsigned r = 0; r < kRegCount; ++r)
            ok = target_.write_register(r, v[r]) && ok;
        reply(ok ? "OK" : "E01");
        return;
    }
    case 'p': {
        // The number is hex: `pf` asks for register 15, the pc.
        auto r = parse_hex32(args);
        reply(r && *r < kRegCount ? word_hex(target_.read_register(*r)) : "E01");
        return;
    }
    default: { // 'P'
        const size_t eq = args.find('=');
        auto r = eq == std::string_view::npos ? std::nullopt : parse_hex32(args.substr(0, eq));
        auto v = eq == std::string_view::npos ? std::nullopt : parse_word_hex(args.substr(eq + 1));
        // The tests run from left to right, so the target is called only with both fields parsed
        // and the register in range. `Pf=00010008` sets the pc to 0x08000100.
        reply(r && v && *r < kRegCount && target_.write_register(*r, *v) ? "OK" : "E01");
        return;
    }
    }
}

// c [addr], s [addr], C sig[;addr], S sig[;addr]: the signal is not delivered.
void Session::resume_at(char cmd, std::string_view args) {
    std::string_view at = args;
    if (cmd == 'C' || cmd == 'S') {
        const size_t semi = at.find(';');
        // Skips the signal: `C05;8000100` leaves `8000100`, and `C05` alone leaves nothing, which
        // means to go on from the current pc.
        at = semi == std::string_view::npos ? std::string_view() : at.substr(semi + 1);
    }
    if (!at.empty()) {
        auto a = parse_hex32(at);
        // If the address is malformed or the pc cannot be set, the target stays halted, since
        // running from the old pc would not be what was asked.
        if (!a || !target_.write_register(kPc, *a)) {
            reply("E01");
            return;
        }
    }
    resume(cmd == 's' || cmd == 'S');
}

// The packets named by more than their first letter: queries, settings and vCont.
void Session::query(const std::string &p) {
    // Matched by prefix because the debugger appends its own features. The longest answer has 110
    // characters, well within the buffer, and PacketSize is in hex: 4096 is sent as 1000.
    if (p.rfind("qSupported", 0) == 0) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "PacketSize=%zx;qXfer:features:read+;%sswbreak+;hwbreak+;QStartNoAckMode+;"
                      "vContSupported+",
                      kMaxPayload, target_.memory_map().empty() ? "" : "qXfer:memory-map:read+;");
        reply(buf);
    } else if (p.rfind("qRcmd,", 0) == 0) {
        monitor(std::string_view(p).substr(6));
    } else if (p.rfind("qXfer:", 0) == 0) {
        reply(xfer(std::string_view(p).substr(6)));
    } else if (p == "QStartNoAckMode") {
        // The mode changes after the OK, and from then on `+` and `-` are neither sent nor acted
        // upon.
        reply("OK");
        ack_mode_ = false;
    } else if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) {
        reply("1"); // attached to a running system: quitting the debugger detaches
    } else if (p == "qC") {
        // The core is shown as a single thread with the number 1, here and in the thread list
        // below.
        reply("QC1");
    } else if (p == "qfThreadInfo") {
        reply("m1");
    } else if (p == "qsThreadInfo") {
        reply("l");
    } else if (p == "qSymbol::") {
        reply("OK");
    } else if (p == "vCont?") {
        // Has to be tested before the plain `vCont` prefix, which would take the question for an
        // action and answer E01.
        reply("vCont;c;C;s;S");
    } else if (p.rfind("vCont", 0) == 0) {
        const std::string r = vcont(std::string_view(p).substr(5));
        if (!r.empty())
            reply(r);
    } else if (p.rfind("vKill", 0) == 0) {
        // The OK goes out before the target is told to end the run. finished_ then stops receive()
        // and makes the server close the connection.
        reply("OK");
        finished_ = true;
        target_.kill();
    } else {
        // An empty reply is the protocol's way to say that a packet is unknown, and the debugger
        // then does without it.
        reply(""); // not supported
    }
}

void Session::packet(const std::string &p) {
    if (p.empty()) {
        reply("");
        return;
    }
    if (!may_answer(p))
        return;
    const char cmd = p[0];
    const std::string_view args = std::string_view(p).substr(1);
    switch (cmd) {
    case '?':
        // While the target runs there is no reason to give yet, so the answer is left to stopped()
        // or exited().
        if (running_)
            stop_owed_ = true;
        else
            reply(stop_reply());
        return;
    case 'g':
    case 'G':
    case 'p':
    case 'P':
        registers(cmd, args);
        return;
    case 'm':
        reply(read_memory(args));
        return;
    case 'M':
        reply(write_memory(args, false));
        return;
    case 'X':
        reply(write_memory(args, true));
        return;
    case 'Z':
    case 'z':
        reply(point(args, cmd == 'Z'));
        return;
    case 'c':
    case 's':
    case 'C':
    case 'S':
        resume_at(cmd, args);
        return;
    case 'D':
        // Answered first, as lost() ends the session. The server then sees it finished and closes
        // the connection as a detach, without calling lost() again.
        reply("OK");
        lost();
        return;
    case 'k':
        // Unlike vKill, this packet gets no reply.
        finished_ = true;
        target_.kill();
        return;
    case 'H':
    case 'T':
        // Thread selection and the question whether a thread is alive get OK for any number, as
        // there is just one thread.
        reply("OK");
        return;
    default:
        query(p);
        return;
    }
}

} // namespace ringtool::gdb
