#include "sim_files.h"

#include "vboard/chip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace ringtool {

namespace {

// A scenario is a small text file; anything else (a device, a pipe, a huge file) is refused
// rather than read for ever.
constexpr std::streamsize kMaxScenarioBytes = 4 << 20;

// Whether two paths name one file: the same existing file (through links too), or the same path
// of one still to be made. Devices and pipes (/dev/null, /dev/stdout) are not files an output
// could spoil, so they never count.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    std::error_code ea, eb;
    const fs::file_status sa = fs::status(a, ea), sb = fs::status(b, eb);
    const bool ha = !ea && fs::exists(sa), hb = !eb && fs::exists(sb);
    if (ha && hb) {
        std::error_code e;
        return fs::is_regular_file(sa) && fs::equivalent(a, b, e) && !e;
    }
    if (ha || hb)
        return false;
    std::error_code e1, e2;
    const fs::path ca = fs::weakly_canonical(a, e1), cb = fs::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

} // namespace

std::string read_whole(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return {};
    }
    if (st.st_size > kMaxScenarioBytes) {
        error = path + " is too large for a scenario (" + std::to_string(st.st_size) + " bytes)";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    in.read(text.data(), st.st_size);
    if (in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::optional<std::string> clashing_outputs(const SimOptions &opt,
                                            const std::map<unsigned, std::string> &chips) {
    std::vector<std::pair<std::string, std::string>> inputs; // what, path
    if (!opt.scenario.empty())
        inputs.push_back({"the scenario", opt.scenario});
    for (const auto &[a, file] : chips)
        inputs.push_back({"node " + std::to_string(a) + "'s chip image",
                          file.empty() ? vb::ChipImage::image_path(a) : file});
    std::vector<std::pair<std::string, std::string>> outputs; // option, path
    if (!opt.trace.empty())
        outputs.push_back({"--trace", opt.trace});
    if (!opt.vcd.empty())
        outputs.push_back({"--vcd", opt.vcd});
    for (size_t k = 0; k < outputs.size(); ++k) {
        const auto &[option, path] = outputs[k];
        for (const auto &[what, in] : inputs)
            if (same_file(path, in))
                return option + " " + path + " is " + what + ": writing it would overwrite it";
        for (size_t j = 0; j < k; ++j)
            if (same_file(path, outputs[j].second))
                return outputs[j].first + " and " + option + " name the same file " + path +
                       ": give each its own";
    }
    return std::nullopt;
}

} // namespace ringtool
