// Linux: the XDG autostart file.
#include "platform/autostart.hpp"

#include <cerrno>

#include "platform/autostart_rules.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace castrel::platform {

namespace {

std::string autostartFile() {
    auto base = configDir();
    if (base.empty()) return {};
    return joinPath(joinPath(base, "autostart"), std::string(autostart::desktopFileName));
}

// What the entry at file starts; nullopt when there is none.
std::optional<autostart::DesktopEntryView> readEntry(const std::string& file) {
    if (file.empty()) return std::nullopt;
    auto text = readFile(file);
    if (!text) return std::nullopt;
    return autostart::readDesktopEntry(*text);
}

bool entryStarts(const std::optional<autostart::DesktopEntryView>& entry, const std::string& program) {
    return entry && entry->program && *entry->program == program;
}

}  // namespace

bool autostartEnabled(const std::string& program) {
    if (program.empty()) return false;
    const auto entry = readEntry(autostartFile());
    return entryStarts(entry, program) && !entry->hidden;
}

bool enableAutostart(const std::string& program) {
    auto file = autostartFile();
    auto text = autostart::desktopEntry(program);
    if (file.empty() || program.empty() || !text || !makeDirs(dirName(file))) return false;
    // Replaced in one step: a session starting meanwhile never reads half an entry.
    return static_cast<bool>(replaceFileContents(file, *text));
}

bool disableAutostart(const std::string& program) {
    auto file = autostartFile();
    if (program.empty() || !entryStarts(readEntry(file), program)) return true;
    return removeFile(file) || errno == ENOENT;
}

// The desktop file has had one form only.
void refreshAutostart(const std::string&) {}

}  // namespace castrel::platform
