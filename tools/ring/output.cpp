/*
 * Turns stdio failures into messages that name the output. For a file, the failure is stored and
 * close() reports it, since buffered data may fail only when flushed. Standard output is flushed
 * at each call and throws at once.
 */
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstring>

namespace ringtool {

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)) {
    f_ = std::fopen(path_.c_str(), "w");
    if (!f_)
        throw OutputError("cannot write the " + what_ + " " + path_ + ": " + std::strerror(errno));
}

OutputFile::~OutputFile() {
    if (f_)
        std::fclose(f_);
}

void OutputFile::fail(int err) {
    // The first reason stays: close() can fail in flush() and then again in fclose.
    if (error_.empty())
        error_ = "cannot write the " + what_ + " " + path_ + ": " +
                 (err ? std::strerror(err) : "write failed");
}

void OutputFile::write(std::string_view s) {
    if (!f_ || failed() || s.empty())
        return;
    // Cleared so that an older errno is not reported as the cause.
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size())
        fail(errno);
}

void OutputFile::flush() {
    if (!f_ || failed())
        return;
    errno = 0;
    if (std::fflush(f_) != 0)
        fail(errno);
}

bool OutputFile::close() {
    if (!f_)
        return !failed();
    flush();
    errno = 0;
    const int rc = std::fclose(f_);
    // fclose ends the stream even when it fails, so the destructor must not close it again.
    f_ = nullptr;
    if (rc != 0)
        fail(errno);
    return !failed();
}

void write_stdout(std::string_view s) {
    errno = 0;
    // ferror stays set, so calls after a failed one throw too.
    const bool ok = std::fwrite(s.data(), 1, s.size(), stdout) == s.size() &&
                    std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok)
        throw OutputError(std::string("cannot write the standard output: ") +
                          (errno ? std::strerror(errno) : "write failed"));
}

void stdout_line(std::string_view s) {
    std::string l(s);
    l += '\n';
    write_stdout(l);
}

void report_closed_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace ringtool
