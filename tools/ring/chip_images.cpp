/*
 * Tells whether a node's chip image exists and whether a source file is newer, by comparing
 * modification times on disk. Both questions are answered with a message that names the build
 * command, or with nullopt when there is nothing to say. The file queries take error codes, so a
 * file that cannot be read does not throw.
 */
#include "chip_images.h"

#include "vboard/chip.h"

#include <filesystem>
#include <system_error>

namespace ringtool {

namespace {

namespace fs = std::filesystem;

constexpr const char *kBuild = "cmake --preset stm32 && cmake --build --preset stm32";

// The newest file under `dir` (recursively), with its time.
void newest_under(const fs::path &dir, fs::path &file, fs::file_time_type &time) {
    // A directory that cannot be opened leaves file and time untouched, and an error on the way
    // ends the scan with what was found so far.
    std::error_code e;
    for (fs::recursive_directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe)
            continue;
        const auto t = it->last_write_time(fe);
        // `time` is both the bar to beat and the result, so calls for several directories in a row
        // find the newest file of all. An equal time does not count as newer.
        if (!fe && t > time) {
            time = t;
            file = it->path();
        }
    }
}

} // namespace

std::optional<std::string> chip_image_missing(unsigned address) {
    const std::string path = vb::ChipImage::image_path(address);
    std::error_code e;
    if (fs::exists(path, e))
        return std::nullopt;
    return "no chip image " + path + " (build the stm32 configuration: " + kBuild + ")";
}

std::optional<std::string> chip_image_stale(unsigned address) {
    const std::string image = vb::ChipImage::image_path(address);
    std::error_code e;
    const auto built = fs::last_write_time(image, e);
    // An image without a readable time gives no answer here; a missing one is chip_image_missing's
    // to report.
    if (e)
        return std::nullopt;
    fs::path newer;
    // Starting from the image's own time leaves `newer` empty unless a source is later: with an
    // image of 10:00 and sources of 9:50 and 10:05, the last is named.
    fs::file_time_type newest = built;
    // What the image is built from: the firmware and the chip side of the platform layer (not
    // its host seam, which no image includes).
    for (const char *dir : {RING_SOURCE_DIR "/firmware", RING_SOURCE_DIR "/platform/include",
                            RING_SOURCE_DIR "/platform/src", RING_SOURCE_DIR "/platform/target"})
        newest_under(dir, newer, newest);
    if (newer.empty())
        return std::nullopt;
    std::string shown = newer.string();
    const std::string root = RING_SOURCE_DIR "/";
    if (shown.rfind(root, 0) == 0)
        shown = shown.substr(root.size());
    return "the chip image " + image + " is older than " + shown +
           ": it runs the firmware as it was before (rebuild it: " + kBuild + ")";
}

} // namespace ringtool
