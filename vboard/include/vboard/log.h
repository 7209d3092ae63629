// Misuse log: what the models observe going wrong (timing violations, unclocked writes, overruns,
// two drivers on a line, a starved main context). Tests assert on it; the simulator prints it.
#pragma once
#include "vboard/time.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

struct LogEntry {
    Tick time;
    std::string source;
    std::string message;
};

// "0x0000ABCD": register values and addresses in log messages.
std::string hex32(uint32_t v);

class Log {
  public:
    void add(Tick time, std::string source, std::string message);
    const std::vector<LogEntry> &entries() const { return entries_; }
    // Entries whose source or message contains `text`.
    size_t count(std::string_view text) const;
    void clear() { entries_.clear(); }
    std::string dump() const;

  private:
    std::vector<LogEntry> entries_;
};

} // namespace vb
