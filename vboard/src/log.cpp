/*
 * Appends timestamped entries in call order, then counts them by substring or prints them one per
 * line.
 */
#include "vboard/log.h"

#include <cstdio>

namespace vb {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void Log::add(Tick time, std::string source, std::string message) {
    entries_.push_back(LogEntry{time, std::move(source), std::move(message)});
}

// An entry matching in both source and message counts once; empty text matches every entry.
size_t Log::count(std::string_view text) const {
    size_t n = 0;
    for (const LogEntry &e : entries_)
        if (e.source.find(text) != std::string::npos || e.message.find(text) != std::string::npos)
            ++n;
    return n;
}

std::string Log::dump() const {
    std::string out;
    char stamp[32];
    for (const LogEntry &e : entries_) {
        // Twelve columns keep the sources aligned up to 99999999.999 us; longer times widen the
        // line.
        std::snprintf(stamp, sizeof stamp, "%12.3f us ", to_us(e.time));
        out += stamp;
        out += e.source;
        out += ": ";
        out += e.message;
        out += '\n';
    }
    return out;
}

} // namespace vb
