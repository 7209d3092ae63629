// A debugger on one chip node: the remote protocol server in front of the node's emulated core.
//
// The chip node runs inside the ring's rounds. When its core stops (a breakpoint, a watchpoint,
// the debugger's interrupt, or the start, which waits halted at the reset vector), the node's run
// calls stopped(), which serves the debugger until it resumes the core. The call blocks the
// thread that runs the node, so the round cannot finish and no other node, line or event moves in
// virtual time: the whole ring waits at that instant and goes on from it. A single step advances
// the node's time by that one instruction. While the core runs, poll() (between rounds) takes
// the debugger's interrupt and new clients.
//
// A client that goes away (even mid-packet or while the ring runs) is a detach: its points are
// removed and the ring runs on; a new client may attach later and stops the node again.
//
// A chip that goes into its default handler (a fault, an unhandled exception) stays there. With
// a client attached the node halts at that instant and the client sees a fault (SIGSEGV); with
// none the ring does not wait for one and runs on, and a client that attaches later is told of
// the fault when its connection stops the node.
#pragma once
#include "gdb_server.h"

#include "vboard/chip.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ringtool {

class ChipDebugger final : public gdb::Target {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port) for node `node`. Throws gdb::PortError.
    ChipDebugger(vb::Chip &chip, unsigned node, uint16_t port);

    uint16_t port() const { return server_.port(); }
    // Halts the core where it is (before the ring starts: at the reset vector).
    void halt_at_start();
    // Before the ring runs at all: serves the debugger with the core halted at its reset vector
    // until it resumes the core (or asks to end the run), so that nothing anywhere moves before
    // the debugger's first continue.
    void wait_at_start();
    // The core stopped in a run: serve the debugger until it resumes the core.
    void stopped(const vb::Chip::Stop &s);
    // Between rounds while the core runs: the debugger's interrupt, clients coming and going.
    void poll();
    // The run ended: the debugger sees the target exit. One at its prompt (the node halted)
    // is told at its next continue or step: served for up to `linger_ms` for that, unless a
    // signal ended the run or comes meanwhile.
    void run_ended(int code, int linger_ms = 0);
    // The debugger asked to end the run (kill).
    bool kill_requested() const { return kill_; }
    // "node 3 halted at trata_rx (ring_comm.cpp:24)", or empty while it runs; while no debugger
    // is attached to the halted node, "node 3 waiting for a debugger on 127.0.0.1:3333".
    std::string where() const;
    // Where the node stopped last ("node 3 halted at ..."), with or without a debugger attached.
    const std::string &stopped_at() const { return where_; }

    // `monitor reset ring`: restarts the ring's other nodes at this instant (called with the ring
    // at rest); returns why it cannot, or empty once done. Unset: the node runs alone (`ring
    // node`), and the command says so.
    std::function<std::string()> reset_ring;

    // Called about every 50 ms of wall time while the core is halted (to redraw a view).
    std::function<void()> idle;
    // True once a signal asked the program to end: run_ended() then waits for nobody.
    std::function<bool()> interrupted;
    // A line for the user: a client attached, refused or gone, the node halted (a single step
    // is not a halt worth a line: debuggers step over breakpoints on their own).
    std::function<void(const std::string &)> on_event;

    // --- gdb::Target ---
    uint32_t read_register(unsigned reg) override;
    bool write_register(unsigned reg, uint32_t value) override;
    size_t read_memory(uint32_t addr, std::span<uint8_t> out) override;
    bool write_memory(uint32_t addr, std::span<const uint8_t> bytes) override;
    bool point_allowed(const gdb::Point &p) override;
    std::string memory_map() const override;
    // `monitor help`, `monitor reset` (the node restarts from its reset entry, halted there) and
    // `monitor reset ring` (every node of the ring restarts at this instant).
    std::optional<std::string> monitor(std::string_view command) override;
    void points_changed(const gdb::Points &p) override;
    void resume(bool step) override;
    void interrupt() override;
    void detach() override;
    void kill() override;
    bool halted() const override { return halted_; }

  private:
    void serve();
    void report(const vb::Chip::Stop &s, bool tell = true);
    std::string source_of(uint32_t pc);
    void reset_node();

    vb::Chip &chip_;
    unsigned node_;
    gdb::Server server_;
    gdb::Points installed_;
    bool halted_ = false;
    bool step_ = false;
    bool kill_ = false;
    bool interrupted_ = false; // the halt was the debugger's interrupt
    bool stuck_reported_ = false;
    std::string where_;
    std::map<uint32_t, std::string> sources_;
};

} // namespace ringtool
