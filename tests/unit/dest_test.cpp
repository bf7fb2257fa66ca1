#include <gtest/gtest.h>

#include <string>

#include "relay/dest.hpp"
#include "support/texts.hpp"

using namespace castrel;

namespace {

struct TargetCase {
    const char* url;
    const char* key;
    const char* want;
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, JoinsUrlAndKey) {
    Dest d;
    d.settings.url = GetParam().url;
    d.settings.key = GetParam().key;
    EXPECT_EQ(d.target(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetTest,
    testing::Values(TargetCase{"rtmp://a.example/live", "k1", "rtmp://a.example/live/k1"},
                    TargetCase{"rtmp://a.example/live/", "k1", "rtmp://a.example/live/k1"},
                    TargetCase{"rtmp://a.example/live///", "k1", "rtmp://a.example/live/k1"},
                    TargetCase{"rtmp://a.example/live/", "", "rtmp://a.example/live"},
                    TargetCase{"rtmp://a.example/live", "", "rtmp://a.example/live"},
                    // nothing is escaped or otherwise changed
                    TargetCase{"rtmps://b.example:443/app", "a b?c=/d", "rtmps://b.example:443/app/a b?c=/d"},
                    TargetCase{"///", "k", "/k"}, TargetCase{"", "", ""},
                    // ffmpeg knows "rtmp" and "rtmps" in lower case only; nothing else changes
                    TargetCase{"RTMP://A.Example/Live", "KeY", "rtmp://A.Example/Live/KeY"},
                    TargetCase{"Rtmps://b.example/APP/", "K", "rtmps://b.example/APP/K"},
                    TargetCase{"rTmP://x/RTMP://y", "", "rtmp://x/RTMP://y"}, TargetCase{"A/B:C", "", "A/B:C"}));

TEST(Dest, SetZeroesRateUnlessLive) {
    Dest d;
    d.status.kbps = 2500;
    d.set(words::live, "");
    EXPECT_EQ(d.status.kbps, 2500);
    EXPECT_EQ(d.status.state, "live");
    for (auto word : {words::connecting, words::waiting, words::error, words::off}) {
        d.status.kbps = 2500;
        d.set(word, "m");
        EXPECT_EQ(d.status.kbps, 0) << word;
        EXPECT_EQ(d.status.state, word);
        EXPECT_EQ(d.status.msg, "m");
    }
}

TEST(Dest, SetIfWritesOnlyWhileTheTokenHasNotFired) {
    Dest d;
    Token t;
    d.status.kbps = 100;
    EXPECT_TRUE(d.setIf(t, words::error, "boom"));
    EXPECT_EQ(d.status.state, "error");
    EXPECT_EQ(d.status.msg, "boom");
    EXPECT_EQ(d.status.kbps, 0);

    d.set(words::off, "");
    d.status.kbps = 7;
    t.cancel();
    EXPECT_FALSE(d.setIf(t, words::connecting, texts::connecting));
    EXPECT_EQ(d.status.state, "off");
    EXPECT_EQ(d.status.msg, "");
    EXPECT_EQ(d.status.kbps, 7);
}

TEST(Dest, KeyLostFollowsTheStoredKey) {
    Dest d;
    EXPECT_FALSE(d.keyLost());
    d.settings.lostKey = "sealed-bytes";
    EXPECT_TRUE(d.keyLost());
}

struct MaskCase {
    const char* msg;
    const char* secret;
    const char* want;
};

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, ReplacesFromTheLeftWithoutOverlap) {
    EXPECT_EQ(maskSecret(GetParam().msg, GetParam().secret), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    testing::Values(MaskCase{"rtmp://h/app/KEY: I/O error, KEY again", "KEY", "rtmp://h/app/***: I/O error, *** again"},
                    MaskCase{"KEYKEY", "KEY", "******"}, MaskCase{"aaaa", "aa", "******"},  // "aaaa" is two, not three
                    MaskCase{"aaa", "aa", "***a"}, MaskCase{"nothing here", "KEY", "nothing here"},
                    MaskCase{"kept whole", "", "kept whole"}, MaskCase{"KEY", "KEY", "***"}, MaskCase{"", "KEY", ""}));

TEST(CleanMsg, MasksTheDestinationsKey) {
    Dest d;
    d.settings.key = "live_123_secret";
    EXPECT_EQ(cleanMsg("rtmp://x/app/live_123_secret: refused (live_123_secret)", d),
              "rtmp://x/app/***: refused (***)");
    d.settings.key = "";
    EXPECT_EQ(cleanMsg("rtmp://x/app: refused", d), "rtmp://x/app: refused");
}

// A key pasted into the address of a destination without one.
TEST(CleanMsg, MasksWhatFollowsTheApplicationWhenTheKeyIsEmpty) {
    Dest d;
    d.settings.url = "RTMPS://x:443/rtmp/FB-12-0-Ab/";
    EXPECT_EQ(cleanMsg("rtmps://x:443/rtmp/FB-12-0-Ab: Input/output error", d),
              "rtmps://x:443/rtmp/***: Input/output error");
    d.settings.key = "k9";  // the key in its field is what is masked then
    EXPECT_EQ(cleanMsg("rtmps://x:443/rtmp/FB-12-0-Ab/k9: refused", d), "rtmps://x:443/rtmp/FB-12-0-Ab/***: refused");
    d.settings.key.clear();
    d.settings.url = "rtmp://x/live";
    EXPECT_EQ(cleanMsg("rtmp://x/live: refused by live", d), "rtmp://x/live: refused by live");
}

// Where a key pasted into an address sits, how the address is shown while the
// destination has no key, and what an address sent back as shown becomes.
TEST(Address, KeyAfterTheApplicationIsMaskedAndRestored) {
    const struct {
        const char* url;
        const char* secret;
        const char* shown;
    } cases[] = {
        {"rtmp://a.rtmp.youtube.com/live2/abcd-efgh-ijkl", "abcd-efgh-ijkl", "rtmp://a.rtmp.youtube.com/live2/***"},
        {"rtmps://live-api-s.facebook.com:443/rtmp/FB-1-0-Ab", "FB-1-0-Ab",
         "rtmps://live-api-s.facebook.com:443/rtmp/***"},
        {"rtmp://h/app/inst/KEY//", "inst/KEY", "rtmp://h/app/***//"},
        {"rtmp://h/live?token=abc&x=1", "token=abc&x=1", "rtmp://h/live?***"},
        {"rtmp://user:pw@h:1935/live/K", "K", "rtmp://user:pw@h:1935/live/***"},
        {"rtmp://h//K", "K", "rtmp://h//***"},
        {"rtmp://h/live", "", "rtmp://h/live"},
        {"rtmp://h/live/", "", "rtmp://h/live/"},
        {"rtmps://live-api-s.facebook.com:443/rtmp/", "", "rtmps://live-api-s.facebook.com:443/rtmp/"},
        {"rtmp://h", "", "rtmp://h"},
        {"rtmp://h/", "", "rtmp://h/"},
        {"not an address/live/K", "", "not an address/live/K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(castrel::addressSecret(c.url), c.secret);
        EXPECT_EQ(castrel::maskAddress(c.url), c.shown);
        EXPECT_EQ(castrel::restoreAddress(c.shown, c.url), c.url);
    }
    using castrel::restoreAddress;
    // Another server with the key kept; a new key, or none, replaces the old.
    EXPECT_EQ(restoreAddress("rtmp://b/live2/***", "rtmp://a/live2/K1"), "rtmp://b/live2/K1");
    EXPECT_EQ(restoreAddress("rtmp://a/live2/K2", "rtmp://a/live2/K1"), "rtmp://a/live2/K2");
    EXPECT_EQ(restoreAddress("rtmp://a/live2", "rtmp://a/live2/K1"), "rtmp://a/live2");
    // "***" typed where nothing was stored stays as typed.
    EXPECT_EQ(restoreAddress("rtmp://a/live2/***", "rtmp://a/live2"), "rtmp://a/live2/***");
    EXPECT_EQ(restoreAddress("rtmp://a/live2/x***", "rtmp://a/live2/K1"), "rtmp://a/live2/x***");
}

// A key left in an address moves to the key, but only where the destination
// then publishes to the very same address.
TEST(Address, KeyLeftInTheAddressMovesToTheKeyWithTheSameTarget) {
    const struct {
        const char* url;
        const char* key;
        const char* server;  // url afterwards; the key is then what was moved
        const char* moved;
    } cases[] = {
        {"rtmp://a.rtmp.youtube.com/live2/abcd-efgh", "", "rtmp://a.rtmp.youtube.com/live2", "abcd-efgh"},
        {"RTMPS://live-api-s.facebook.com:443/rtmp/FB-1-0-Ab/", "", "RTMPS://live-api-s.facebook.com:443/rtmp",
         "FB-1-0-Ab"},
        {"rtmp://h/app/inst/KEY//", "", "rtmp://h/app", "inst/KEY"},
        {"rtmp://user:pw@h:1935/live/K?x=1", "", "rtmp://user:pw@h:1935/live", "K?x=1"},
        // Nothing to move, or no split that gives the same address back.
        {"rtmp://h/live?token=abc", "", "rtmp://h/live?token=abc", ""},
        {"rtmp://h//K", "", "rtmp://h//K", ""},
        {"rtmp://h/live/***", "", "rtmp://h/live/***", ""},
        {"rtmp://h/live/", "", "rtmp://h/live/", ""},
        {"rtmp://h", "", "rtmp://h", ""},
        {"rtmp://h/live/room", "K", "rtmp://h/live/room", "K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string url = c.url, key = c.key;
        const std::string before = castrel::publishTarget(url, key);
        const bool moved = castrel::moveKeyOutOfAddress(url, key);
        EXPECT_EQ(url, c.server);
        EXPECT_EQ(key, c.moved);
        EXPECT_EQ(moved, std::string(c.key).empty() && !key.empty());
        EXPECT_EQ(castrel::publishTarget(url, key), before);
    }
}

TEST(CleanMsg, CutsAt160BytesAndAddsAnEllipsis) {
    Dest d;
    std::string exact(160, 'a');
    EXPECT_EQ(cleanMsg(exact, d), exact);

    std::string over(161, 'b');
    EXPECT_EQ(cleanMsg(over, d), std::string(160, 'b') + "…");

    // The cut counts bytes and may split a character: 159 ASCII + "đ" (2 bytes).
    std::string split = std::string(159, 'c') + "đ" + "tail";
    std::string got = cleanMsg(split, d);
    ASSERT_EQ(got.size(), 163u);
    EXPECT_EQ(got.substr(0, 159), std::string(159, 'c'));
    EXPECT_EQ(static_cast<unsigned char>(got[159]), 0xC4);  // first byte of "đ" only
    EXPECT_EQ(got.substr(160), "…");
}

TEST(CleanMsg, MasksBeforeCutting) {
    // A key straddling the limit must not leak its first part.
    Dest d;
    d.settings.key = std::string(20, 'K');
    std::string msg = std::string(150, 'x') + d.settings.key + "!";
    EXPECT_EQ(cleanMsg(msg, d), std::string(150, 'x') + "***!");
    std::string longer = std::string(158, 'x') + d.settings.key;
    EXPECT_EQ(cleanMsg(longer, d), std::string(158, 'x') + "**" + "…");
}

}  // namespace

// The share of video dropped within the last 10 s, from cumulative counts
// sampled at each read of the state.
TEST(DropWindow, ShareWithinTheLastTenSeconds) {
    using namespace std::chrono_literals;
    castrel::DropWindow w;
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    int subA = 0, subB = 0;
    EXPECT_EQ(w.sample(&subA, 0, 0, t0), 0);
    EXPECT_EQ(w.sample(&subA, 100, 50, t0 + 1s), 50);
    // Nothing dropped for 11 s: the old drops leave the window.
    for (int s = 2; s <= 12; ++s) w.sample(&subA, 100 + 100 * (s - 1), 50, t0 + std::chrono::seconds(s));
    EXPECT_EQ(w.sample(&subA, 1300, 50, t0 + 13s), 0);
    // A new subscriber (a new attempt) starts from its own counts.
    EXPECT_EQ(w.sample(&subB, 10, 10, t0 + 14s), 100);
    EXPECT_EQ(w.sample(&subB, 20, 10, t0 + 15s), 50);
}
