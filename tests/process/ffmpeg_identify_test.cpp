// identifyFFmpeg against the fake child, which takes what it does on a
// "-version" command line from FAKE_CHILD_VERSION.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "relay/ffmpeg_probe.hpp"
#include "support/token.hpp"

using namespace castrel;
using namespace std::chrono_literals;

namespace castrel {
void PrintTo(const FFmpegVersion& v, std::ostream* os) { *os << '"' << v.text << "\" major " << v.major; }
}  // namespace castrel

namespace {

// putenv keeps the very string on some platforms: these live for the program.
void fakeRuns(const char* assignment) { ::putenv(const_cast<char*>(assignment)); }

struct IdentifyCase {
    const char* name;
    const char* options;
    FFmpegVersion want;
    // How ffmpegRunFailure begins for it; "" when it is usable.
    const char* failureStart = "";
};

class IdentifyFFmpeg : public testing::TestWithParam<IdentifyCase> {
protected:
    void TearDown() override {
        fakeRuns("FAKE_CHILD_VERSION=");
        fakeRuns("FAKE_CHILD_OPTIONS=");
    }
};

TEST_P(IdentifyFFmpeg, RunsItAndReadsWhatItPrints) {
    fakeRuns(GetParam().options);
    Token app;
    const auto t0 = std::chrono::steady_clock::now();
    FFmpegIdentity id = identifyFFmpeg(FAKE_CHILD, app, 2s);
    EXPECT_TRUE(id.runs);
    EXPECT_EQ(id.version, GetParam().want);
    const std::string start = GetParam().failureStart;
    if (start.empty())
        EXPECT_EQ(id.failure, "");
    else
        EXPECT_EQ(id.failure.substr(0, start.size()), start) << id.failure;
    EXPECT_FALSE(app.fired());  // its own limit is not the application's
    // Generous: only a child that is never ended would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

INSTANTIATE_TEST_SUITE_P(
    Children, IdentifyFFmpeg,
    testing::Values(IdentifyCase{"release",
                                 "FAKE_CHILD_VERSION=--stdout\nffmpeg version 4.1 Copyright (c) 2000-2018 the FFmpeg "
                                 "developers\n--stdout\nlibavformat    58. 20.100 / 58. 20.100",
                                 {"4.1", 4}},
                    IdentifyCase{"gitBuild",
                                 "FAKE_CHILD_VERSION=--stdout\nffmpeg version N-47683-g0e8eb07980-static\n--stdout\n"
                                 "libavformat    58. 24.100 / 58. 24.100\n--exit\n0",
                                 {"git (libavformat 58)", 4}},
                    IdentifyCase{"tooOldAndFailing",
                                 "FAKE_CHILD_VERSION=--stdout\nffmpeg version 3.4.11-0ubuntu0.1\n--exit\n1",
                                 {"3.4.11", 3}},
                    IdentifyCase{"printsNothing", "FAKE_CHILD_VERSION=--exit\n0", {}, "không in gì"},
                    // As one whose loader failed: a status, a line on stderr, no version.
                    IdentifyCase{"loaderFailed",
                                 "FAKE_CHILD_VERSION=--stderr\nlibrary not found\n--exit\n127",
                                 {},
                                 "exit status 127: library not found"},
                    IdentifyCase{"unreadableVersion", "FAKE_CHILD_VERSION=", {}},
                    // What the ingest would be told to do is not what -version does.
                    IdentifyCase{"notTheIngestsOptions", "FAKE_CHILD_OPTIONS=--sleep\n600000", {}},
                    // Never ends by itself: ended at the limit, with what it printed before.
                    IdentifyCase{
                        "hangs", "FAKE_CHILD_VERSION=--stdout\nffmpeg version 5.1\n--sleep\n600000", {"5.1", 5}},
                    // Ended by the limit, not by itself: used as it is.
                    IdentifyCase{"hangsSilent", "FAKE_CHILD_VERSION=--sleep\n600000", {}}),
    [](const testing::TestParamInfo<IdentifyCase>& i) { return std::string(i.param.name); });

TEST(IdentifyFFmpegStart, OneThatCannotBeStartedDoesNotRun) {
    Token app;
    EXPECT_FALSE(identifyFFmpeg("/nonexistent/ffmpeg", app, 2s).runs);
    app.cancel();
    EXPECT_FALSE(identifyFFmpeg(FAKE_CHILD, app, 2s).runs);
}

}  // namespace
