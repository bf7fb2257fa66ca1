// identifyFFmpeg against the fake child, which takes what it does on a
// "-version" command line from FAKE_CHILD_VERSION.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "startup.hpp"
#include "token.hpp"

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
    EXPECT_FALSE(app.fired());  // its own limit is not the application's
    // Generous: only a child that is never ended would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

INSTANTIATE_TEST_SUITE_P(
    Children, IdentifyFFmpeg,
    testing::Values(
        IdentifyCase{"release",
                     "FAKE_CHILD_VERSION=--stdout\nffmpeg version 4.1 Copyright (c) 2000-2018 the FFmpeg "
                     "developers\n--stdout\nlibavformat    58. 20.100 / 58. 20.100",
                     {"4.1", 4}},
        IdentifyCase{"gitBuild",
                     "FAKE_CHILD_VERSION=--stdout\nffmpeg version N-47683-g0e8eb07980-static\n--stdout\n"
                     "libavformat    58. 24.100 / 58. 24.100\n--exit\n0",
                     {"git (libavformat 58)", 4}},
        IdentifyCase{"tooOldAndFailing",
                     "FAKE_CHILD_VERSION=--stdout\nffmpeg version 3.4.11-0ubuntu0.1\n--exit\n1", {"3.4.11", 3}},
        IdentifyCase{"printsNothing", "FAKE_CHILD_VERSION=--exit\n0", {}},
        // What the ingest would be told to do is not what -version does.
        IdentifyCase{"notTheIngestsOptions", "FAKE_CHILD_OPTIONS=--sleep\n600000", {}},
        // Never ends by itself: ended at the limit, with what it printed before.
        IdentifyCase{"hangs", "FAKE_CHILD_VERSION=--stdout\nffmpeg version 5.1\n--sleep\n600000", {"5.1", 5}},
        IdentifyCase{"hangsSilent", "FAKE_CHILD_VERSION=--sleep\n600000", {}}),
    [](const testing::TestParamInfo<IdentifyCase>& i) { return std::string(i.param.name); });

TEST(IdentifyFFmpegStart, OneThatCannotBeStartedDoesNotRun) {
    Token app;
    EXPECT_FALSE(identifyFFmpeg("/nonexistent/ffmpeg", app, 2s).runs);
    app.cancel();
    EXPECT_FALSE(identifyFFmpeg(FAKE_CHILD, app, 2s).runs);
}

}  // namespace
