// The start-at-sign-in entry (its two forms are in autostart_rules.hpp).
#pragma once

#include <string>

namespace castrel::platform {

// The one entry the program keeps outside its folder. Windows: the value
// "Varoke Castrel" of HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// the quoted path of program. Linux: the XDG autostart file
// varoke-castrel.desktop in the "autostart" folder of configDir(), whose Exec
// is program. An entry that starts another program counts as off, and so
// does one disabled in Task Manager's Startup tab (Windows).
bool autostartEnabled(const std::string& program);
// Writes the entry for program, replacing one that starts another. False on failure.
bool enableAutostart(const std::string& program);
// Removes the entry when it starts program; any other is left alone. False on failure.
bool disableAutostart(const std::string& program);
// An entry of an earlier version that starts program is written again in
// today's form (Windows: with -open=false, so that sign-in opens no page),
// leaving Task Manager's switch for it as it is. Nothing else is touched.
void refreshAutostart(const std::string& program);

}  // namespace castrel::platform
