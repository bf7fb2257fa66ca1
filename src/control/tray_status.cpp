#include "control/tray_status.hpp"

#include <set>

#include "relay/dest.hpp"
#include "support/texts.hpp"

namespace castrel::control {

namespace {

constexpr std::string_view dot = " \xC2\xB7 ";  // " · "
constexpr std::size_t tipUnits = 127;

// Cut at a character's start, counting UTF-16 units as the system will.
std::string cutUtf16(const std::string& s, std::size_t units) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::size_t cost = len == 4 ? 2 : 1;
        if (used + cost > units) return s.substr(0, i);
        used += cost;
        i += len;
    }
    return s;
}

}  // namespace

int liveCount(const Glance& g) {
    int n = 0;
    for (const auto& d : g.dests) n += d.state == words::live;
    return n;
}

std::string trayTooltip(const Glance& g) {
    int failing = 0;
    for (const auto& d : g.dests) failing += d.state == words::error;
    std::string tip(texts::trayName);
    tip += std::string(dot) + std::to_string(liveCount(g)) + std::string(texts::trayLive);
    if (failing > 0) tip += std::string(dot) + std::to_string(failing) + std::string(texts::trayFailing);
    if (g.inPortTaken) tip += std::string(dot) + texts::trayObsPortTaken(g.inPort);
    return cutUtf16(tip, tipUnits);
}

platform::TrayLook trayLook(const Glance& g) {
    if (g.inPortTaken) return platform::TrayLook::problem;
    int on = 0, live = 0;
    for (const auto& d : g.dests) {
        if (d.state == words::error) return platform::TrayLook::problem;
        on += d.enabled;
        live += d.enabled && d.state == words::live;
    }
    return on > 0 && live == on ? platform::TrayLook::live : platform::TrayLook::idle;
}

std::vector<Balloon> BalloonWatch::next(const Glance& g) {
    std::vector<Balloon> out;
    std::set<std::string> present;
    for (const auto& d : g.dests) {
        present.insert(d.id);
        Seen& s = seen_[d.id];
        // Live now, or live and gone again since the last glance.
        if (d.state == words::live || d.wentLive != s.wentLive) {
            if (s.toldFailure) out.push_back({texts::destBack(d.name), std::string(texts::destBackText)});
            s.wasLive = true;
            s.toldFailure = false;
        }
        s.wentLive = d.wentLive;
        if (d.state == words::error) {
            if (s.wasLive && !s.toldFailure) {
                out.push_back({texts::destFailed(d.name), d.why.empty() ? d.msg : d.why});
                s.toldFailure = true;
            }
        } else if (d.state != words::live && d.state != words::connecting) {
            // Switched off, or OBS stopped: what follows is a new start.
            s.wasLive = s.toldFailure = false;
        }
    }
    for (auto it = seen_.begin(); it != seen_.end();) it = present.count(it->first) ? std::next(it) : seen_.erase(it);
    if (g.inPortTaken && !portTold_)
        out.push_back({texts::trayObsPortTaken(g.inPort), std::string(texts::trayObsPortTakenText)});
    portTold_ = g.inPortTaken;
    return out;
}

}  // namespace castrel::control
