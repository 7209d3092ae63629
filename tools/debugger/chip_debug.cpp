/*
 * Connects a GDB remote protocol server to one emulated chip, turning the chip's stops into
 * debugger stops and the debugger's requests into chip operations. A stop enters through stopped()
 * or wait_at_start(), is translated by report(), and then serve() holds the calling thread until
 * the debugger continues, detaches or kills. The server's callbacks mostly just set flags
 * (halted_, step_, kill_, interrupted_), which the serve() loop and report() act on afterwards.
 * The installed points are kept as a copy, so that each new set reaches the chip as a difference.
 */
#include "chip_debug.h"

#include "vboard/layout.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ringtool {

namespace {

vb::Chip::Access access_of(gdb::PointKind k) {
    return k == gdb::PointKind::Write  ? vb::Chip::Access::Write
           : k == gdb::PointKind::Read ? vb::Chip::Access::Read
                                       : vb::Chip::Access::Any;
}

// Subtracting the base after checking against it keeps the upper bound test from overflowing,
// whatever the address.
bool in_flash(uint32_t addr) {
    // The flash and its alias at 0.
    return (addr >= vb::Chip::kFlashBase && addr - vb::Chip::kFlashBase < vb::Chip::kFlashSize) ||
           addr < vb::Chip::kFlashSize;
}

// The whole range must lie in RAM. The sum is taken in 64 bits because a 32-bit one could wrap:
// 0xFFFFFFFE plus 4 would become 2 and pass the upper bound.
bool in_ram(uint32_t addr, uint32_t len) {
    return addr >= vb::Chip::kRamBase &&
           uint64_t(addr) + len <= uint64_t(vb::Chip::kRamBase) + vb::Chip::kRamSize;
}

// Makes one shell word of a string. Nothing is special inside single quotes except the quote
// itself, which is written by closing, adding an escaped quote and reopening: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

ChipDebugger::ChipDebugger(vb::Chip &chip, unsigned node, uint16_t port)
    : chip_(chip), node_(node), server_(port, *this) {
    // on_event is looked up at each event, not here, so the owner may set it after construction.
    server_.on_event = [this](const std::string &e) {
        if (on_event)
            on_event("node " + std::to_string(node_) + ": " + e);
    };
}

void ChipDebugger::halt_at_start() {
    chip_.halt();
}

// Builds the stop by hand, since no run has produced one yet, and sends it down the same path as a
// real stop. Without a prior halt_at_start() the core is not halted and this returns at once.
void ChipDebugger::wait_at_start() {
    if (!chip_.halted())
        return;
    vb::Chip::Stop s;
    s.reason = vb::Chip::Stop::Reason::Halted;
    s.pc = chip_.reg(vb::Chip::Reg::PC);
    report(s);
    serve();
}

std::string ChipDebugger::where() const {
    // where_ may already name a source position here, but with no client attached the address to
    // connect to is more useful. While the core runs where_ is empty, because serve() clears it on
    // leaving.
    if (halted_ && !server_.connected())
        return "node " + std::to_string(node_) +
               " waiting for a debugger on 127.0.0.1:" + std::to_string(server_.port());
    return where_;
}

// Names a code address for the user, as "function (file:line)" or, failing that, as plain hex.
// Each lookup starts an external process, so the result is cached by address, the hex fallback
// included.
std::string ChipDebugger::source_of(uint32_t pc) {
    if (auto it = sources_.find(pc); it != sources_.end())
        return it->second;
    // The innermost function (an inlined one included) and its line, from the image's debug
    // information.
    char addr[16];
    std::snprintf(addr, sizeof addr, "0x%08x", pc);
    const std::string cmd = "arm-none-eabi-addr2line -f -i -C -e " +
                            shell_quote(chip_.image().path()) + " " + addr + " 2>/dev/null";
    std::string text;
    if (std::FILE *p = ::popen(cmd.c_str(), "r")) {
        char fn[512] = "", line[512] = "";
        // With -f the tool prints two lines per frame, function then file:line, and with -i the
        // innermost frame comes first. Reading just the first pair therefore gives the innermost
        // function.
        if (std::fgets(fn, sizeof fn, p) && std::fgets(line, sizeof line, p)) {
            std::string f(fn), l(line);
            // Drops the parameter list, so "foo(int)" becomes "foo"; the next line drops a
            // trailing note such as " (discriminator 2)" from the position.
            f = f.substr(0, f.find_first_of("(\n"));
            l = l.substr(0, l.find_first_of(" \n"));
            if (const size_t slash = l.rfind('/'); slash != std::string::npos)
                l = l.substr(slash + 1);
            if (!f.empty() && f != "??")
                text = f + (l.empty() || l[0] == '?' ? "" : " (" + l + ")");
        }
        ::pclose(p);
    }
    if (text.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", pc);
        text = buf;
    }
    sources_[pc] = text;
    return text;
}

// Records the halt and tells the server why, then the user if `tell` is set. It does not wait;
// callers go on to serve() or are already in its loop.
void ChipDebugger::report(const vb::Chip::Stop &s, bool tell) {
    halted_ = true;
    gdb::Stop g;
    switch (s.reason) {
    case vb::Chip::Stop::Reason::Breakpoint:
        g.why = gdb::Stop::Why::Breakpoint;
        break;
    case vb::Chip::Stop::Reason::Watch: {
        g.why = gdb::Stop::Why::Watch;
        g.data_addr = s.address;
        // Finds which of the debugger's points covers the byte accessed, as the chip reports only
        // an address and a kind of access. With no match g.watch keeps its default.
        if (const gdb::Point *p =
                installed_.watch_hit(s.address, 1, s.access == vb::Chip::Access::Write))
            g.watch = *p;
        break;
    }
    case vb::Chip::Stop::Reason::Step:
        g.why = gdb::Stop::Why::Step;
        break;
    default:
        // A plain halt looks the same to the chip whoever asked for it; interrupted_ tells the
        // debugger's own interrupt apart. It is cleared below so that it colours one stop only.
        g.why = interrupted_ ? gdb::Stop::Why::Interrupt : gdb::Stop::Why::Step;
        break;
    }
    interrupted_ = false;
    // The first stop a debugger sees with the chip in its default handler says it faulted: the
    // Stuck stop itself, a step that faulted, or the stop of a debugger that attached after the
    // chip got stuck without one.
    if (chip_.stuck_exception() != 0 && !stuck_reported_) {
        stuck_reported_ = true;
        g.why = gdb::Stop::Why::Fault;
    }
    where_ =
        "node " + std::to_string(node_) + " halted at " + source_of(chip_.reg(vb::Chip::Reg::PC));
    server_.stopped(g);
    if (on_event && tell)
        on_event(where_);
}

// Called for each stop of a run. The end of a time slice is no halt and returns at once; other
// stops block here until the debugger lets go.
void ChipDebugger::stopped(const vb::Chip::Stop &s) {
    if (s.reason == vb::Chip::Stop::Reason::Time)
        return;
    // A chip that got stuck halts for a debugger attached then, once (report() says it
    // faulted). Without one it does not wait: the node stays stuck as it would on the chip and
    // the ring runs on; a debugger that attaches later stops it there and is told of the fault.
    if (s.reason == vb::Chip::Stop::Reason::Stuck && (stuck_reported_ || !server_.connected()))
        return;
    report(s);
    serve();
}

void ChipDebugger::serve() {
    // A continue or a detach clears halted_, a kill sets kill_ as well. A step leaves halted_ set,
    // so the loop goes on after it.
    while (halted_ && !kill_) {
        server_.poll(50);
        // resume() only notes the step; it is carried out here, after poll() has returned. A kill
        // received in the same poll takes precedence.
        if (step_ && !kill_) {
            step_ = false;
            vb::Chip::Stop st = chip_.step();
            // These three outcomes mean the instruction simply completed, and are reported quietly
            // as a step. A breakpoint, a watch or a stuck core keeps its own reason and is
            // announced to the user.
            const bool stepped = st.reason == vb::Chip::Stop::Reason::Time ||
                                 st.reason == vb::Chip::Stop::Reason::Halted ||
                                 st.reason == vb::Chip::Stop::Reason::Step;
            if (stepped)
                st.reason = vb::Chip::Stop::Reason::Step;
            report(st, !stepped);
            continue;
        }
        if (idle)
            idle();
    }
    // Reached after a kill too, so the core is never left halted when the node's run goes on.
    where_.clear();
    chip_.resume();
}

void ChipDebugger::poll() {
    server_.poll(0);
}

void ChipDebugger::run_ended(int code, int linger_ms) {
    // The exit is handed over before the checks, so the server has it even when nobody is waited
    // for. Waiting needs a positive limit, a client still owed the exit, and no signal so far.
    server_.exited(code);
    // A run a signal ended waits for nobody.
    if (linger_ms <= 0 || !server_.owes_exit() || (interrupted && interrupted()))
        return;
    if (on_event)
        on_event("node " + std::to_string(node_) +
                 ": the run has ended; the debugger is told so at its next continue or step "
                 "(waiting up to " +
                 std::to_string(linger_ms / 1000) + " s for it; Ctrl-C ends the wait)");
    // The signal is checked again during the wait, so one that comes meanwhile can end it early.
    server_.linger(linger_ms, [this] { return interrupted && interrupted(); });
}

uint32_t ChipDebugger::read_register(unsigned reg) {
    // The debugger's register number is cast straight to the chip's enumeration, so both must use
    // the same order. An unknown register reads as 0, whereas write_register() refuses it.
    return reg < gdb::kRegCount ? chip_.reg(static_cast<vb::Chip::Reg>(reg)) : 0;
}

bool ChipDebugger::write_register(unsigned reg, uint32_t value) {
    if (reg >= gdb::kRegCount)
        return false;
    chip_.set_reg(static_cast<vb::Chip::Reg>(reg), value);
    return true;
}

size_t ChipDebugger::read_memory(uint32_t addr, std::span<uint8_t> out) {
    if (chip_.read_memory(addr, out.data(), out.size()))
        return out.size();
    // Part of it lies outside: as much as can be read from the start.
    size_t n = 0;
    // Byte by byte up to the first unreadable address: a read of 8 bytes starting 3 before the end
    // of RAM returns 3.
    while (n < out.size() && chip_.read_memory(static_cast<uint32_t>(addr + n), &out[n], 1))
        ++n;
    return n;
}

bool ChipDebugger::write_memory(uint32_t addr, std::span<const uint8_t> bytes) {
    return chip_.write_memory(addr, bytes.data(), bytes.size());
}

std::string ChipDebugger::memory_map() const {
    // Flash (and its alias at 0) is read-only to the debugger's own writes, so that it takes
    // hardware breakpoints there; RAM, the peripherals and the system control space are
    // read-write. Anything else is no memory: a bus fault on the chip.
    char xml[1024];
    // The first size stands alone, for the flash alias at 0; the other arguments are base and size
    // pairs in the order of the entries.
    std::snprintf(xml, sizeof xml,
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB "
                  "Memory Map V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "<memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                  "<memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  vb::layout::kFlash.size, vb::layout::kFlash.base, vb::layout::kFlash.size,
                  vb::layout::kRam.base, vb::layout::kRam.size, vb::layout::kPeripherals.base,
                  vb::layout::kPeripherals.size, vb::layout::kScs.base, vb::layout::kScs.size);
    return xml;
}

// Splits the command at blanks and answers with text in every case, an unknown command included.
// An empty command gets the help.
std::optional<std::string> ChipDebugger::monitor(std::string_view command) {
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
        const size_t from = command.find_first_not_of(" \t", at);
        if (from == std::string_view::npos)
            break;
        const size_t to = std::min(command.find_first_of(" \t", from), command.size());
        words.emplace_back(command.substr(from, to - from));
        at = to;
    }
    const std::string node = "node " + std::to_string(node_);
    if (words.empty() || (words.size() == 1 && words[0] == "help"))
        return "monitor help        this list\n"
               "monitor reset       restarts " +
               node +
               " from its reset entry (a system reset: the chip's peripherals too;\n"
               "                    the display keeps its text), halted there\n"
               "monitor reset ring  restarts every node of the ring at this instant, " +
               node + " halted at its reset entry\n";
    if (words[0] == "reset" && words.size() == 1) {
        reset_node();
        // where_ begins with the node's name, which is cut off to avoid saying it twice: "node 3
        // halted at x" gives "node 3 reset: halted at x".
        return node + " reset: " + where_.substr(node.size() + 1) + "\n";
    }
    if (words[0] == "reset" && words.size() == 2 && words[1] == "ring") {
        if (!reset_ring)
            return node + " runs alone here, with no ring to restart: monitor reset restarts it\n";
        // The other nodes go first. If they cannot be restarted the reason is returned and this
        // node is left untouched.
        if (const std::string why = reset_ring(); !why.empty())
            return why + "\n";
        reset_node();
        return "the ring reset: every node restarts; " + where_ + "\n";
    }
    // The echo is cut to 40 characters and its unprintable bytes replaced, so that odd input
    // cannot upset the debugger's console.
    std::string shown(command.substr(0, 40));
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return "unknown monitor command '" + shown + "' (monitor help lists them)\n";
}

void ChipDebugger::reset_node() {
    const std::string node = "node " + std::to_string(node_);
    chip_.system_reset();
    // After a reset the core may get stuck anew, and that fault must be reported again.
    stuck_reported_ = false;
    interrupted_ = false;
    where_ = node + " halted at " + source_of(chip_.reg(vb::Chip::Reg::PC));
    server_.stopped(gdb::Stop{gdb::Stop::Why::Step, {}, 0});
    if (on_event)
        on_event(node + " reset: " + where_.substr(node.size() + 1));
}

bool ChipDebugger::point_allowed(const gdb::Point &p) {
    return p.watch() ? in_ram(p.addr, p.len) : in_flash(p.addr);
}

// Applies only the differences between installed_ and the new set. If a software and a hardware
// breakpoint share an address and one goes, the chip's breakpoint stays. A watch whose kind
// changes is removed and added again, as watches are compared whole. installed_ is replaced last
// because both loops read it.
void ChipDebugger::points_changed(const gdb::Points &now) {
    // Breakpoints by address (a software and a hardware one at one address are one), watches
    // one by one.
    for (const gdb::Point &p : installed_.list()) {
        if (p.watch()) {
            if (std::find(now.list().begin(), now.list().end(), p) == now.list().end())
                chip_.remove_watch(p.addr, p.len, access_of(p.kind));
        } else if (!now.breakpoint_at(p.addr)) {
            chip_.clear_breakpoint(p.addr);
        }
    }
    for (const gdb::Point &p : now.list()) {
        if (p.watch()) {
            if (std::find(installed_.list().begin(), installed_.list().end(), p) ==
                installed_.list().end())
                chip_.add_watch(p.addr, p.len, access_of(p.kind));
        } else if (!installed_.breakpoint_at(p.addr)) {
            chip_.set_breakpoint(p.addr);
        }
    }
    installed_ = now;
}

void ChipDebugger::resume(bool step) {
    if (step)
        step_ = true;
    else
        halted_ = false;
}

void ChipDebugger::interrupt() {
    // Set before the halt so that report() finds it when the stop arrives through stopped() and
    // calls it an interrupt.
    interrupted_ = true;
    chip_.halt();
}

void ChipDebugger::detach() {
    halted_ = false;
}

void ChipDebugger::kill() {
    // Never cleared, so any later serve() returns without waiting.
    kill_ = true;
    halted_ = false;
}

} // namespace ringtool
