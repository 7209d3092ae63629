// Serial ports of the PC-side tools: a real device or a pseudo-terminal, at 9600 baud 8N1 raw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ringtool {

class SerialPort {
  public:
    // Opens a serial device (or the slave side of a pseudo-terminal) for exclusive use and sets
    // it to 9600 baud, 8 data bits, no parity, 1 stop bit, raw. Throws std::runtime_error with a
    // message for the user when the device is missing, busy, not a terminal or not permitted.
    static SerialPort open_device(const std::string &path);
    // Creates a pseudo-terminal in raw mode; programs open path() as their serial port.
    static SerialPort create_pty();

    SerialPort(SerialPort &&o) noexcept;
    SerialPort &operator=(SerialPort &&o) noexcept;
    ~SerialPort();

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // Waits up to `timeout_ms` for bytes and reads what is there (at most `buf.size()`). Returns
    // the count, 0 on timeout; throws std::runtime_error when the port fails or goes away.
    size_t read_some(std::span<uint8_t> buf, int timeout_ms);
    // Writes all bytes, waiting up to `timeout_ms` in all for the port to take them, then until
    // they have left (for a device) or been read by the other side (for a pseudo-terminal).
    // Throws std::runtime_error on failure or timeout.
    void write_all(std::span<const uint8_t> bytes, int timeout_ms);
    // Writes what the port takes without waiting; returns the count written.
    size_t write_some(std::span<const uint8_t> bytes);

  private:
    SerialPort(int fd, std::string path, int keep_fd, bool pty)
        : fd_(fd), keep_fd_(keep_fd), pty_(pty), path_(std::move(path)) {}
    int fd_ = -1;
    int keep_fd_ = -1; // pty: our own handle on the slave side, so it lives without a client
    bool pty_ = false;
    std::string path_;
};

} // namespace ringtool
