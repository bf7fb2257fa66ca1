// The notification-area (tray) icon: how a program without a window is seen
// and reached on Windows. Nothing on Linux, where the terminal line stays.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace castrel::platform {

enum class TrayLook { idle, live, problem };

// What the menu's entries do; each runs on the tray's own thread, and what
// it throws is logged there.
struct TrayMenu {
    std::function<void()> openPage;  // also a double-click of the icon
    std::function<void()> stopAll;
    std::function<void()> quit;
};

class Tray {
public:
    // Removes the icon and joins the tray's thread (see close).
    virtual ~Tray() = default;
    // Removes the icon and ends the tray's thread, waiting for it at most
    // `bound`; from now on no menu entry runs. False when the thread is stuck
    // in a call to the notification area (whose owner, Explorer, can stop
    // answering): its thread still refers to the tray, which the caller must
    // then leave alive (release, never destroy) until the process ends.
    virtual bool close(std::chrono::milliseconds bound) = 0;
    // Icon and tooltip; shown again as they are when Explorer restarts.
    virtual void show(TrayLook look, const std::string& tip) = 0;
    // A balloon (a toast on Windows 10 and 11).
    virtual void notify(const std::string& title, const std::string& text) = 0;
    // A yes/no question, from one of the menu's entries.
    virtual bool confirm(const std::string& question) = 0;
};

// Null where there is no tray (Linux), or its window cannot be made.
// recordTo: a file that each tooltip, look and balloon is also appended to,
// one line each ("tip …", "look …", "balloon title|text"), for tests; empty
// for none.
std::unique_ptr<Tray> startTray(TrayMenu menu, const std::string& recordTo);

}  // namespace castrel::platform
