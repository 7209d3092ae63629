// The debugger server on a TCP port: one client at a time (a second is told no), its bytes to
// its Session, and the target's stops and end to it.
#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace ringtool::gdb {

// --- server ---------------------------------------------------------------------------------

Server::Server(uint16_t port, Target &target) : target_(target) {
    // Non-blocking, so that accept_client() cannot hang when a connection reported by poll() is
    // gone again before it is accepted.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0)
        throw PortError(std::string("cannot open a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_, 2) != 0) {
        // close() may change errno, so it is saved first. The socket is closed by hand because the
        // destructor does not run when the constructor throws.
        const int e = errno;
        ::close(listen_);
        throw PortError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        (e == EADDRINUSE ? std::string("the port is in use") : std::strerror(e)));
    }
    // With port 0 the system picks the port at bind(), so the real number has to be read back.
    socklen_t alen = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
}

Server::~Server() {
    for (const Refused &r : refused_)
        ::close(r.fd);
    if (client_ >= 0)
        ::close(client_);
    if (listen_ >= 0)
        ::close(listen_);
}

void Server::event(const std::string &what) {
    if (on_event)
        on_event(what);
}

void Server::write_client(std::string_view bytes) {
    // send() may take only part of the bytes, so the loop drops what went out and goes on with the
    // rest.
    while (client_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A client that stops reading for long is given up rather than waited for.
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                // Only marked here: this runs inside a call of the Session, and dropping the
                // client now would destroy that Session under its own feet. The callers check the
                // mark once the Session has returned.
                broken_ = true;
                return;
            }
        } else {
            broken_ = true;
            return;
        }
    }
}

void Server::accept_client() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // connected() needs a Session, so a client that has not sent its first byte does not count as
    // attached.
    if (connected()) {
        refused_.push_back(Refused{fd, {}, 0});
        event("refused a second debugger (one is attached)");
        return;
    }
    // A connection that has not spoken yet gives way to a new one.
    if (client_ >= 0)
        ::close(client_);
    // Packets are small and each waits for an answer, so they should not be held back to be
    // merged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    broken_ = false;
}

void Server::attach_client() {
    // A target that is not halted gives a Session that starts as running, so a `?` from the client
    // waits for the stop that the interrupt below brings about.
    const bool halted = target_.halted();
    session_ = std::make_unique<Session>(
        target_, [this](std::string_view b) { write_client(b); }, halted);
    if (exited_)
        session_->exited(exit_code_);
    else if (halted)
        session_->stopped(last_stop_); // no reply is owed: the client asks with '?'
    else
        target_.interrupt();
    event("debugger attached");
}

void Server::take_bytes(std::span<const uint8_t> bytes) {
    // `bytes` must not be empty, as its first element is read; poll() calls this only when
    // something was received.
    if (!session_) {
        // The first byte of a debugger: a packet, an acknowledgement or an interrupt.
        const uint8_t b = bytes.front();
        if (b != '$' && b != '+' && b != '-' && b != 0x03) {
            ::close(client_);
            client_ = -1;
            event("closed a connection that does not speak the debugger's protocol");
            return;
        }
        attach_client();
    }
    session_->receive(bytes);
}

// Answers whole packets only, so acknowledgements and noise get nothing back. The entry is erased
// when the peer closes, an error occurs, a reply does not go out in full, or eight replies were
// sent.
void Server::refuse(size_t k) {
    Refused &r = refused_[k];
    uint8_t buf[1024];
    const ssize_t got = ::recv(r.fd, buf, sizeof buf, 0);
    bool done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
    for (ssize_t i = 0; i < got && !done; ++i) {
        if (r.reader.push(buf[i]) != PacketReader::Event::Packet)
            continue;
        const std::string reply =
            "+" + encode("E.one debugger at a time: another one is attached to this node");
        done = ::send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(reply.size()) ||
               ++r.replies >= 8;
    }
    if (done) {
        ::close(r.fd);
        refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

void Server::drop_client(bool lost) {
    const bool attached = session_ != nullptr;
    // A Session that finished by itself has already dealt with the target through a detach or
    // kill, so lost() must not run again.
    if (session_ && lost && !session_->finished())
        session_->lost();
    session_.reset();
    if (client_ >= 0)
        ::close(client_);
    client_ = -1;
    if (attached)
        event(lost ? "debugger gone" : "debugger detached");
}

void Server::poll(int timeout_ms) {
    // Slot 0 is the listener, slot 1 the client and slot 2 + k is refused_[k]. The system skips a
    // negative descriptor, so client_ = -1 needs no special case.
    std::vector<pollfd> p{{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    for (const Refused &r : refused_)
        p.push_back({r.fd, POLLIN, 0});
    const int n = ::poll(p.data(), p.size(), timeout_ms);
    if (n <= 0)
        return;
    // Runs from the back because refuse() may erase its entry: the lower indexes, still to be
    // visited, keep matching their slots.
    for (size_t k = refused_.size(); k-- > 0;)
        if (p[2 + k].revents)
            refuse(k);
    // The client's bytes come before new connections, so one whose first byte arrives in the same
    // round is attached by then, and the newcomer is refused instead of replacing it.
    if (client_ >= 0 && p[1].fd == client_ && p[1].revents) {
        uint8_t buf[4096];
        const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            drop_client(true);
            return;
        }
        if (got > 0)
            take_bytes(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
    }
    if (p[0].revents & POLLIN)
        accept_client();
    // Checked after the Session has returned, because dropping the client destroys it. A failed
    // write counts as a lost client even when the Session has finished too.
    if (session_ && broken_)
        drop_client(true);
    else if (session_ && session_->finished())
        drop_client(false);
}

void Server::stopped(const Stop &s) {
    // Kept even with no client attached: attach_client() hands it to the next one.
    last_stop_ = s;
    if (session_)
        session_->stopped(s);
    if (session_ && broken_)
        drop_client(true);
}

void Server::linger(int timeout_ms, const std::function<bool()> &give_up) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Short waits let the deadline and `give_up` be looked at between rounds. The loop also ends
    // when poll() drops the client, as session_ is then null.
    while (session_ && !session_->told_exit() && std::chrono::steady_clock::now() < deadline &&
           !(give_up && give_up()))
        poll(50);
}

void Server::exited(int code) {
    exited_ = true;
    exit_code_ = code;
    if (session_)
        session_->exited(code);
    if (session_ && broken_)
        drop_client(true);
}

} // namespace ringtool::gdb
