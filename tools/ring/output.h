// What the ring tools write: trace and waveform files, and the standard output. A write that does
// not reach its file (a full disk, /dev/full, a reader that went away) is kept with its reason,
// so that the program stops and says which output failed (exit 3) rather than finishing as if
// everything had been written.
#pragma once
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ringtool {

// An output that cannot be written; what() names it and gives the reason.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
  public:
    // Opens `path` for writing; `what` names it in messages ("trace", "VCD"). Throws OutputError
    // when the file cannot be opened.
    OutputFile(std::string path, std::string what);
    ~OutputFile(); // closes the file; close() first to learn whether that worked
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Appends `s`. After a failure further writes are dropped and failed() is true.
    void write(std::string_view s);
    void line(std::string_view s) {
        write(s);
        write("\n");
    }
    // Passes what is buffered to the system, so that a later stop loses nothing.
    void flush();
    bool failed() const { return !error_.empty(); }
    // Flushes and closes. Returns false when anything written did not reach the file.
    bool close();
    // "cannot write the trace t.jsonl: No space left on device", empty while all is well.
    const std::string &error() const { return error_; }

  private:
    void fail(int err);
    std::FILE *f_ = nullptr;
    std::string path_, what_, error_;
};

// Writes `s` to the standard output and flushes it; throws OutputError when it does not get
// there (a closed pipe, /dev/full).
void write_stdout(std::string_view s);
// The same for one line.
void stdout_line(std::string_view s);
// Writing to a reader that went away gives an error to report, not a silent death by SIGPIPE.
void report_closed_pipes();

} // namespace ringtool
