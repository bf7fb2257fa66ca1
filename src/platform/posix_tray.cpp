// Linux: no tray icon; the terminal line and the page are what there is.
#include "platform/tray.hpp"

namespace castrel::platform {

std::unique_ptr<Tray> startTray(TrayMenu, const std::string&) { return nullptr; }

}  // namespace castrel::platform
