/*
 * Opens a serial device, or creates a pseudo-terminal that stands in for one, and moves raw bytes
 * through it at 9600 8N1. Both factories hand finished descriptors to a SerialPort, which owns
 * them from then on; until that point each failure path closes what it has opened. The main
 * descriptor is non-blocking, so waiting is done with poll and a timeout, and a result of 0 from
 * read_some or write_some means "nothing now" while a lost port or other failure throws.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ringtool {

namespace {

// Reads errno at the time of the call, so it has to run before another call, such as close, can
// overwrite it.
std::string why() {
    return std::strerror(errno);
}

void set_raw_9600(int fd, const std::string &path) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        throw std::runtime_error(path + " is not a serial port or terminal: " + why());
    ::cfmakeraw(&tio);
    // cfmakeraw leaves the stop bits, hardware flow control and the IXOFF and IXANY flags as it
    // found them, so settings of an earlier program could survive without these lines.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
    // the receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read does not wait for bytes; read_some does its waiting in poll instead.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        throw std::runtime_error("cannot set " + path + " to 9600 8N1: " + why());
}

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    // The steady clock is not moved by changes of the system time. Parts of a millisecond are
    // dropped: 1.9 ms counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

} // namespace

SerialPort SerialPort::open_device(const std::string &path) {
    struct stat st {};
    // Checked before opening, to give clear messages and to keep from opening a plain file or a
    // pipe given by mistake.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            throw std::runtime_error("no such serial device: " + path);
        throw std::runtime_error("cannot open " + path + ": " + why());
    }
    if (!S_ISCHR(st.st_mode))
        throw std::runtime_error(path + " is not a serial device (not a character device)");
    // O_NONBLOCK keeps open from waiting for a carrier signal, and O_NOCTTY keeps the port from
    // becoming the program's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES)
            throw std::runtime_error("permission denied for " + path +
                                     " (is your user in the dialout group?)");
        if (errno == EBUSY)
            throw std::runtime_error(path + " is busy: another program has it open");
        throw std::runtime_error("cannot open " + path + ": " + why());
    }
    if (!::isatty(fd)) {
        ::close(fd);
        throw std::runtime_error(path + " is not a serial device or terminal");
    }
    // The lock other serial programs (pyserial's exclusive mode, for one) take too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            throw std::runtime_error(path + " is busy: another program has it locked");
        throw std::runtime_error("cannot lock " + path + ": " + std::strerror(e));
    }
    try {
        set_raw_9600(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::tcflush(fd, TCIOFLUSH);
    // The -1 says that there is no second descriptor to hold, as a pseudo-terminal has.
    return SerialPort(fd, path, -1, false);
}

SerialPort SerialPort::create_pty() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + why());
    char name[128];
    // The slave side can be opened only after unlockpt, so these calls come before the open below.
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        const std::string e = why();
        ::close(fd);
        throw std::runtime_error("cannot set up the pseudo-terminal: " + e);
    }
    // Holding the slave side open ourselves keeps the terminal (and its raw settings) alive
    // while no client has it open, and lets clients come and go.
    const int keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keep < 0) {
        const std::string e = why();
        ::close(fd);
        throw std::runtime_error(std::string("cannot open ") + name + ": " + e);
    }
    try {
        // The settings go on the slave side, so a client finds it raw, without echo or line
        // editing.
        set_raw_9600(keep, name);
    } catch (...) {
        ::close(keep);
        ::close(fd);
        throw;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The path is the slave's name, the one a client has to open; fd is the master side, which
    // this program reads and writes.
    return SerialPort(fd, name, keep, true);
}

SerialPort::SerialPort(SerialPort &&o) noexcept
    : fd_(o.fd_), keep_fd_(o.keep_fd_), pty_(o.pty_), path_(std::move(o.path_)) {
    // Ownership has moved: -1 keeps the destructor of `o` from closing the descriptors now held
    // here.
    o.fd_ = -1;
    o.keep_fd_ = -1;
}

SerialPort &SerialPort::operator=(SerialPort &&o) noexcept {
    if (this != &o) {
        this->~SerialPort();
        fd_ = o.fd_;
        keep_fd_ = o.keep_fd_;
        pty_ = o.pty_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
        o.keep_fd_ = -1;
    }
    return *this;
}

SerialPort::~SerialPort() {
    if (fd_ >= 0)
        ::close(fd_);
    if (keep_fd_ >= 0)
        ::close(keep_fd_);
    fd_ = keep_fd_ = -1;
}

// Returns 0 on a timeout, and also when a signal cuts the wait short, so 0 does not prove that the
// full time has passed. A negative timeout waits without limit. `buf` must have room, because
// reading into an empty one gives 0, which is taken below for a lost port.
size_t SerialPort::read_some(std::span<uint8_t> buf, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
        if (errno == EINTR)
            return 0;
        throw std::runtime_error("waiting on " + path_ + ": " + why());
    }
    if (r == 0)
        return 0;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0)
        return static_cast<size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // poll has just reported the descriptor ready, so reading nothing here means a hang-up and not
    // an idle line.
    if (n == 0 || errno == EIO)
        throw std::runtime_error(path_ + " went away (the other side closed or the device was "
                                         "unplugged)");
    throw std::runtime_error("reading " + path_ + ": " + why());
}

// May take only part of the bytes, or none when the output buffer is full; the caller goes on from
// the returned count.
size_t SerialPort::write_some(std::span<const uint8_t> bytes) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        throw std::runtime_error("writing " + path_ + ": " + why());
    }
    return static_cast<size_t>(n);
}

void SerialPort::write_all(std::span<const uint8_t> bytes, int timeout_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    size_t done = 0;
    while (done < bytes.size()) {
        // One time limit covers the whole call, not each round: with 500 ms allowed and 120 ms
        // gone, poll may wait 380 ms. An interrupted or timed-out poll comes back here and the
        // rest is worked out anew.
        const int64_t left = timeout_ms - ms_since(t0);
        if (left <= 0)
            throw std::runtime_error(path_ + " does not take the bytes (is anyone reading?)");
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("waiting on " + path_ + ": " + why());
        // When POLLOUT is set as well the write is tried anyway, and its errno then gives the
        // reason.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT))
            throw std::runtime_error(path_ + " went away");
        if (r > 0)
            done += write_some(bytes.subspan(done));
    }
    // Until the bytes have left: the output queue empties (a pseudo-terminal's when the other
    // side has read them), then the line itself drains.
    for (;;) {
        int queued = 0;
        // A failing query ends the wait without an error. On a real line the queue empties at 960
        // bytes a second (10 bits a byte at 9600 baud), so 96 bytes need about 100 ms of
        // timeout_ms.
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (ms_since(t0) > timeout_ms)
            throw std::runtime_error(path_ + ": " + std::to_string(queued) +
                                     " bytes not taken by the other side (is anyone reading?)");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // tcdrain has no time limit of its own, so it comes last, after the loop above has waited for
    // the queue.
    if (!pty_)
        ::tcdrain(fd_);
}

} // namespace ringtool
