// What the tray icon tells: its look, its tooltip, and the balloons, decided
// from a glance at the destinations and the input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace castrel::control {

struct DestGlance {
    std::string id, name, state, msg, why;
    bool enabled = false;
    std::uint64_t wentLive = 0;  // DestStatus::wentLive
};

struct Glance {
    std::vector<DestGlance> dests;
    bool inPortTaken = false;
    std::int64_t inPort = 0;
};

int liveCount(const Glance& g);
// "Varoke Castrel · 2 đang phát · 1 lỗi", errors only when there are;
// at most 127 UTF-16 units (what the tray takes).
std::string trayTooltip(const Glance& g);
// A problem when a destination fails or OBS's port is taken; live when
// every destination switched on is live; idle otherwise.
platform::TrayLook trayLook(const Glance& g);

struct Balloon {
    std::string title, text;
};

// Remembers what was told: a destination that was live and fails is told
// once for its run of failures, and told again when it is live again; OBS's
// port once each time it becomes taken.
class BalloonWatch {
public:
    std::vector<Balloon> next(const Glance& g);

private:
    struct Seen {
        bool wasLive = false;
        bool toldFailure = false;
        std::uint64_t wentLive = 0;
    };
    std::map<std::string, Seen> seen_;
    bool portTold_ = false;
};

}  // namespace castrel::control
