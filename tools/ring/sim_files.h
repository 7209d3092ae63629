// The files `ring sim` reads and writes: the scenario read whole (a small regular file only),
// and outputs that would overwrite an input or each other told before anything is written.
#pragma once
#include "commands.h"

#include <map>
#include <optional>
#include <string>

namespace ringtool {

// The whole of a scenario file, or empty with `error` set (missing, not a regular file, too
// large, unreadable).
std::string read_whole(const std::string &path, std::string &error);

// An output that would overwrite an input or another output: what to say, or nullopt.
std::optional<std::string> clashing_outputs(const SimOptions &opt,
                                            const std::map<unsigned, std::string> &chips);

} // namespace ringtool
