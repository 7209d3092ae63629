// The page `ring web` serves: its files, built into the program from tools/ring/web/.
#pragma once
#include <string_view>

namespace ringtool {

struct WebAsset {
    std::string_view body;
    const char *type; // its Content-Type
};
// The asset of that file name ("index.html", "app.js", ...); one with an empty body when there
// is none.
const WebAsset &web_asset(std::string_view name);

} // namespace ringtool
