// A debugger's remote serial protocol server for one Cortex-M3 core, on a loopback TCP port.
//
//     MyTarget target;                          // implements gdb::Target
//     gdb::Server server(3333, target);         // 127.0.0.1:3333; throws gdb::PortError
//     while (target.halted())                   // halted: serve the debugger
//         server.poll(50);
//     ...                                       // running: server.poll(0) now and then (Ctrl-C)
//     server.stopped({gdb::Stop::Why::Breakpoint});
//
// The server answers the debugger on behalf of a Target; it runs nothing itself. A resume (c, s,
// vCont) is passed to the target, which returns at once; the target reports its next halt with
// stopped() (or the end of the run with exited()), and the server then sends the stop reply.
//
// One client at a time. A connection counts as a client once it speaks the protocol (its first
// byte starts a packet, an acknowledgement or an interrupt); one that sends anything else, or
// closes without a word (a port scan, a stray connect), is closed and changes nothing. A second
// debugger while one is attached gets an error reply that names the reason to each of its
// packets, and is closed when it gives up. A client that goes
// away (disconnects, even in the middle of a packet or while the target runs) is treated as a
// detach: its breakpoints and watchpoints are removed and the target runs on; a new client may
// connect later, and its connection stops the target again.
#pragma once
#include "gdb_packet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ringtool::gdb {

// Register numbers of the target description: r0 to r12, sp, lr, pc, xpsr, msp, psp, primask.
enum Reg : unsigned {
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp = 17,
    kPsp = 18,
    kPrimask = 19
};
constexpr unsigned kRegCount = 20;
const char *register_name(unsigned reg);

// The target description (qXfer:features:read:target.xml).
const std::string &target_xml();

enum class PointKind : uint8_t { Software, Hardware, Write, Read, Access }; // Z0 to Z4

struct Point {
    PointKind kind;
    uint32_t addr;
    uint32_t len; // bytes watched; the breakpoint's kind for Z0 and Z1
    bool watch() const { return kind >= PointKind::Write; }
    bool operator==(const Point &) const = default;
};

// The breakpoints and watchpoints the debugger has set.
class Points {
  public:
    bool add(const Point &p); // false when it is there already
    bool remove(const Point &p);
    void clear() { list_.clear(); }
    bool empty() const { return list_.empty(); }
    const std::vector<Point> &list() const { return list_; }
    bool breakpoint_at(uint32_t pc) const;
    // The watchpoint that an access of `len` bytes at `addr` triggers, or nullptr.
    const Point *watch_hit(uint32_t addr, uint32_t len, bool write) const;

  private:
    std::vector<Point> list_;
};

// Why the target halted.
struct Stop {
    enum class Why : uint8_t { Breakpoint, Step, Watch, Interrupt, Fault };
    Why why = Why::Interrupt;
    Point watch{};          // Watch: the watchpoint that fired
    uint32_t data_addr = 0; // Watch: the address accessed
};

// What the server needs of the core it debugs. Every call but interrupt() comes while the target
// is halted.
class Target {
  public:
    virtual ~Target() = default;
    virtual uint32_t read_register(unsigned reg) = 0;
    virtual bool write_register(unsigned reg, uint32_t value) = 0;
    // Reads from `addr` on, as far as flash, RAM and the peripheral models go, without any side
    // effect a read by the core would have; returns the number of bytes read (0: outside all).
    virtual size_t read_memory(uint32_t addr, std::span<uint8_t> out) = 0;
    // Writes all the bytes, or none and returns false when one lies outside flash, RAM and the
    // models (a write to a model's register has the effects of the core's store).
    virtual bool write_memory(uint32_t addr, std::span<const uint8_t> bytes) = 0;
    // Whether the target can take this breakpoint or watchpoint (e.g. watchpoints on RAM only).
    virtual bool point_allowed(const Point &p) = 0;
    // The point set changed (the target may cache what it needs to check while running).
    virtual void points_changed(const Points &) {}
    // Its memory regions as the debugger's memory-map XML (`info mem`), or empty for none.
    virtual std::string memory_map() const { return {}; }
    // A `monitor` command of the debugger (qRcmd), while halted: the text the debugger shows for
    // it, each line ending in a newline; nullopt when the target has no monitor commands.
    virtual std::optional<std::string> monitor(std::string_view) { return std::nullopt; }
    // Run control. resume returns at once; the target reports its next halt to Server::stopped.
    virtual void resume(bool step) = 0;
    // While running: halt at the next instruction boundary and report it (Stop::Why::Interrupt).
    virtual void interrupt() = 0;
    // The debugger is gone: no points, run on (from a halt, resume).
    virtual void detach() = 0;
    // The debugger asks to end the run.
    virtual void kill() = 0;
    virtual bool halted() const = 0;
};

// The protocol for one client, without the transport: bytes in through receive(), bytes out
// through the send function given at construction.
class Session {
  public:
    using Send = std::function<void(std::string_view)>;
    Session(Target &target, Send send, bool halted);

    void receive(std::span<const uint8_t> bytes);
    // The target halted; a stop reply goes out if the debugger waits for one.
    void stopped(const Stop &s);
    // The run ended with `code`; the debugger sees the target exit.
    void exited(int code);

    // Resumed by the debugger and not yet stopped again.
    bool running() const { return running_; }
    // The debugger detached or killed: the connection is to be closed.
    bool finished() const { return finished_; }
    const Points &points() const { return points_; }
    // The client is gone without detaching.
    void lost();
    // The client has been told the target exited.
    bool told_exit() const { return told_exit_; }

  private:
    void packet(const std::string &p);
    bool may_answer(const std::string &p);
    void registers(char cmd, std::string_view args);
    void resume_at(char cmd, std::string_view args);
    void query(const std::string &p);
    void reply(std::string_view payload);
    std::string stop_reply() const;
    void resume(bool step);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view args, bool insert);
    std::string xfer(std::string_view args);
    std::string vcont(std::string_view args);
    void monitor(std::string_view hex);

    Target &target_;
    Send send_;
    PacketReader reader_;
    Points points_;
    std::string last_sent_;
    bool ack_mode_ = true;
    bool running_ = false;
    bool stop_owed_ = false; // a stop reply is owed (after a resume, or '?' while running)
    bool finished_ = false;
    bool exited_ = false;
    bool told_exit_ = false;
    int exit_code_ = 0;
    Stop last_stop_{};
};

// The port cannot be had (in use, or not permitted).
struct PortError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Listens on 127.0.0.1 only and serves one client at a time with a Session.
class Server {
  public:
    // `port` 0 picks a free port (see port()).
    Server(uint16_t port, Target &target);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t port() const { return port_; }
    // A debugger is attached (a connection that has spoken the protocol).
    bool connected() const { return client_ >= 0 && session_ != nullptr; }
    // Waits up to `timeout_ms` (0: not at all) for a connection or bytes from the client and
    // handles what came: a new client is taken (and the target stopped for it), a second one
    // refused, packets answered, a client gone treated as a detach.
    void poll(int timeout_ms);
    void stopped(const Stop &s);
    void exited(int code);
    // After exited(): an attached client that was not waiting for a stop (a debugger at its
    // prompt) learns of the exit at its next resume. Serves it until then, until it goes, for at
    // most `timeout_ms`, or until `give_up` says so.
    void linger(int timeout_ms, const std::function<bool()> &give_up);
    // An attached client has not yet been told of the exit.
    bool owes_exit() const { return session_ && !session_->told_exit(); }
    // Called with a line for the user when a client comes, is refused or goes.
    std::function<void(const std::string &)> on_event;

  private:
    void accept_client();
    void attach_client();
    void take_bytes(std::span<const uint8_t> bytes);
    void refuse(size_t k);
    void drop_client(bool lost);
    void write_client(std::string_view bytes);
    void event(const std::string &what);

    Target &target_;
    int listen_ = -1;
    int client_ = -1; // the client, or a connection that has not spoken yet (no session_)
    uint16_t port_ = 0;
    struct Refused {
        int fd;
        PacketReader reader;
        unsigned replies = 0;
    };
    std::vector<Refused> refused_; // second debuggers, told why they cannot attach
    std::unique_ptr<Session> session_;
    Stop last_stop_{};    // told to a client that attaches while the target is halted
    bool broken_ = false; // writing to the client failed: it is dropped once the call is done
    bool exited_ = false;
    int exit_code_ = 0;
};

} // namespace ringtool::gdb
