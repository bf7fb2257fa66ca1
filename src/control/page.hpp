// The control page, embedded into the executable at build time.
#pragma once

#include <string_view>

namespace castrel {
std::string_view controlPage();
// The hash sources (" 'sha256-…'" each) of the page's inline scripts and
// styles, worked out when the page is embedded.
std::string_view controlPageScriptHashes();
std::string_view controlPageStyleHashes();
// The program's icon (.ico), for the page's browser tab.
std::string_view programIcon();
}  // namespace castrel
