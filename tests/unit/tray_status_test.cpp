// What the tray icon tells: tooltip, look and balloons, from glances at the
// destinations and the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/tray_status.hpp"
#include "support/texts.hpp"

using namespace castrel;
using control::DestGlance;
using control::Glance;
using platform::TrayLook;

namespace {

DestGlance dest(std::string id, std::string state, bool enabled = true, std::string why = "") {
    DestGlance d;
    d.name = "Kênh " + id;
    d.id = std::move(id);
    d.state = std::move(state);
    d.enabled = enabled;
    d.msg = "exit status 1";
    d.why = std::move(why);
    return d;
}

Glance glance(std::vector<DestGlance> dests, bool portTaken = false) {
    Glance g;
    g.dests = std::move(dests);
    g.inPortTaken = portTaken;
    g.inPort = 1935;
    return g;
}

}  // namespace

TEST(TrayStatus, TooltipAndLook) {
    const struct {
        const char* what;
        Glance g;
        std::string tip;
        TrayLook look;
    } cases[] = {
        {"none", glance({}), "Varoke Castrel · 0 đang phát", TrayLook::idle},
        {"all off", glance({dest("a", "off", false)}), "Varoke Castrel · 0 đang phát", TrayLook::idle},
        {"waiting for OBS", glance({dest("a", "waiting")}), "Varoke Castrel · 0 đang phát", TrayLook::idle},
        {"every one on is live", glance({dest("a", "live"), dest("b", "live"), dest("c", "off", false)}),
         "Varoke Castrel · 2 đang phát", TrayLook::live},
        {"one still connecting", glance({dest("a", "live"), dest("b", "connecting")}), "Varoke Castrel · 1 đang phát",
         TrayLook::idle},
        {"one failing", glance({dest("a", "live"), dest("b", "live"), dest("c", "error")}),
         "Varoke Castrel · 2 đang phát · 1 lỗi", TrayLook::problem},
        {"OBS's port taken", glance({dest("a", "waiting")}, true),
         "Varoke Castrel · 0 đang phát · Cổng 1935 đang bị chương trình khác dùng", TrayLook::problem},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control::trayTooltip(c.g), c.tip) << c.what;
        EXPECT_EQ(control::trayLook(c.g), c.look) << c.what;
    }
}

TEST(TrayStatus, TooltipFitsTheTrayWithoutCuttingACharacter) {
    std::vector<DestGlance> many;
    for (int i = 0; i < 2000; ++i) many.push_back(dest(std::to_string(i), i % 2 ? "live" : "error"));
    Glance g = glance(many, true);
    g.inPort = 65535;
    const std::string tip = control::trayTooltip(g);
    std::size_t units = 0;
    for (unsigned char c : tip) units += (c & 0xC0) != 0x80;  // every character here is in the BMP
    EXPECT_LE(units, 127u);
    EXPECT_NE((static_cast<unsigned char>(tip.back()) & 0xC0), 0xC0u) << "ends inside a character";
    EXPECT_EQ(tip.rfind("Varoke Castrel · 1000 đang phát · 1000 lỗi · Cổng 65535", 0), 0u) << tip;
}

// Each step: the states of destinations a and b, whether OBS's port is
// taken, and the balloon titles that glance gives.
TEST(TrayStatus, BalloonsOncePerStreakOfFailuresAndWhenLiveAgain) {
    struct Step {
        std::string a, b;
        bool portTaken;
        std::vector<std::string> titles;
    };
    const std::string failedA = texts::destFailed("Kênh a"), backA = texts::destBack("Kênh a");
    const std::string failedB = texts::destFailed("Kênh b"), port = texts::trayObsPortTaken(1935);
    const Step steps[] = {
        {"connecting", "connecting", false, {}},
        {"error", "connecting", false, {}},  // never live yet: the card tells it
        {"connecting", "live", false, {}},
        {"live", "live", false, {}},
        {"error", "live", false, {failedA}},
        {"connecting", "live", false, {}},
        {"error", "live", false, {}},  // the same streak
        {"error", "error", false, {failedB}},
        {"live", "error", false, {backA}},
        {"live", "error", false, {}},
        {"waiting", "waiting", true, {port}},  // OBS stopped; its port taken by another
        {"waiting", "waiting", true, {}},
        {"connecting", "connecting", false, {}},
        {"error", "error", true, {port}},  // not live since OBS came back: no failure told
        {"off", "live", false, {}},
        {"live", "error", false, {failedB}},
    };
    control::BalloonWatch watch;
    int i = 0;
    for (const auto& s : steps) {
        auto got = watch.next(glance({dest("a", s.a, true, "Sai khoá luồng"), dest("b", s.b)}, s.portTaken));
        std::vector<std::string> titles;
        for (const auto& b : got) titles.push_back(b.title);
        EXPECT_EQ(titles, s.titles) << "step " << i;
        ++i;
    }
}

// The glance comes once a second; a spell live between two glances is
// known by the count of times the destination went live.
TEST(TrayStatus, ASpellLiveBetweenTwoGlancesCounts) {
    struct Step {
        std::string state;
        std::uint64_t wentLive;
        std::vector<std::string> titles;
    };
    const std::string failed = texts::destFailed("Kênh a"), back = texts::destBack("Kênh a");
    const Step steps[] = {
        {"connecting", 0, {}}, {"error", 1, {failed}},        // live a moment, failed before the glance
        {"connecting", 1, {}}, {"error", 2, {back, failed}},  // back a moment, and failed again: a new streak
        {"error", 2, {}},      {"waiting", 3, {back}},        // back, then OBS stopped
        {"error", 3, {}},                                     // not live since OBS came back
    };
    control::BalloonWatch watch;
    int i = 0;
    for (const auto& s : steps) {
        auto d = dest("a", s.state);
        d.wentLive = s.wentLive;
        std::vector<std::string> titles;
        for (const auto& b : watch.next(glance({d}))) titles.push_back(b.title);
        EXPECT_EQ(titles, s.titles) << "step " << i;
        ++i;
    }
}

TEST(TrayStatus, AFailureBalloonNamesTheReasonAsTheCardExplainsIt) {
    control::BalloonWatch watch;
    watch.next(glance({dest("a", "live"), dest("b", "live")}));
    auto got = watch.next(glance({dest("a", "error", true, "Sai khoá luồng"), dest("b", "error")}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "Kênh a bị lỗi");
    EXPECT_EQ(got[0].text, "Sai khoá luồng");
    EXPECT_EQ(got[1].text, "exit status 1") << "no explanation: the failure's own text";
    // A destination deleted and added again under its id starts afresh.
    watch.next(glance({dest("b", "error")}));
    EXPECT_TRUE(watch.next(glance({dest("a", "error"), dest("b", "error")})).empty());
}
