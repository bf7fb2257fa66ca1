#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.hpp"
#include "relay.hpp"

using namespace castrel;

namespace {

std::vector<std::string> splitAll(const std::vector<std::string>& pieces, bool* ok = nullptr) {
    LineSplitter s;
    std::vector<std::string> out;
    auto add = [&](std::string_view l) { out.emplace_back(l); };
    bool good = true;
    for (auto& p : pieces) good = s.feed(p, add) && good;
    s.finish(add);
    if (ok) *ok = good;
    return out;
}

using Lines = std::vector<std::string>;

TEST(LineSplitter, EndsLinesAtLfAndDropsTheCrBeforeIt) {
    EXPECT_EQ(splitAll({"a=1\nb=2\r\n\nc\rd\n"}), (Lines{"a=1", "b=2", "", "c\rd"}));
}

TEST(LineSplitter, JoinsLinesAcrossReads) {
    EXPECT_EQ(splitAll({"total_", "size=12", "\r", "\nprogress=con", "tinue\n"}),
              (Lines{"total_size=12", "progress=continue"}));
}

TEST(LineSplitter, CountsALastLineWithoutLf) {
    EXPECT_EQ(splitAll({"a=1\nprogress=end"}), (Lines{"a=1", "progress=end"}));
    EXPECT_EQ(splitAll({"a=1\n"}), (Lines{"a=1"}));
    EXPECT_EQ(splitAll({""}), Lines{});
}

TEST(LineSplitter, Accepts65535BytesBeforeTheLfAndEndsOnALongerLine) {
    std::string longest(LineSplitter::maxLine, 'x');
    bool ok = false;
    auto got = splitAll({longest.substr(0, 1000), longest.substr(1000) + "\nnext\n"}, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], longest);
    EXPECT_EQ(got[1], "next");

    // One byte more, even split over reads, ends the stream: nothing after it counts.
    got = splitAll({"first\n" + longest.substr(0, 30000), longest.substr(30000) + "y\nprogress=end\n",
                    "more\n"},
                   &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, Lines{"first"});

    // The CR counts among the bytes before the LF.
    got = splitAll({longest + "\r\nnext\n"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(got.empty());
}

struct SizeCase {
    const char* in;
    std::int64_t want;
};
class TotalSizeTest : public testing::TestWithParam<SizeCase> {};
TEST_P(TotalSizeTest, Parses) { EXPECT_EQ(parseTotalSize(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Cases, TotalSizeTest,
                         testing::Values(SizeCase{"0", 0}, SizeCase{"123456", 123456},
                                         SizeCase{"-5", -5}, SizeCase{"+7", 7},
                                         SizeCase{"9223372036854775807", INT64_MAX},
                                         SizeCase{"9223372036854775808", 0},  // overflow
                                         SizeCase{" 12", 0}, SizeCase{"12 ", 0},  // no trimming
                                         SizeCase{"N/A", 0}, SizeCase{"", 0}, SizeCase{"+", 0},
                                         SizeCase{"+-3", 0}, SizeCase{"1.5", 0},
                                         SizeCase{"0x10", 0}));

struct RateCase {
    const char* in;
    double want;
};
class BitrateTest : public testing::TestWithParam<RateCase> {};
TEST_P(BitrateTest, Parses) { EXPECT_DOUBLE_EQ(parseBitrate(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Cases, BitrateTest,
    testing::Values(RateCase{"2500.3kbits/s", 2500.3}, RateCase{"  2500.3kbits/s  ", 2500.3},
                    RateCase{"\t12kbits/s", 12}, RateCase{"12.5", 12.5}, RateCase{"1e3kbits/s", 1000},
                    RateCase{"+4kbits/s", 4},
                    RateCase{"12.3 kbits/s", 0},  // a space before the unit: no number
                    RateCase{"N/A", 0}, RateCase{"", 0}, RateCase{"kbits/s", 0},
                    RateCase{"12kbit/s", 0}, RateCase{"12 kbits/s x", 0},
                    // not finite: the state response is JSON
                    RateCase{"nan", 0}, RateCase{"NaNkbits/s", 0}, RateCase{"inf", 0},
                    RateCase{"-infkbits/s", 0}, RateCase{"infinity", 0}, RateCase{"1e999", 0}));

// Feeds lines and collects what each "progress" line reports.
std::vector<ProgressUpdate> progressOf(const Lines& lines) {
    ProgressParser p;
    std::vector<ProgressUpdate> out;
    for (auto& l : lines)
        if (auto u = p.line(l)) out.push_back(*u);
    return out;
}

TEST(ProgressParser, NothingWrittenYetIsNotLive) {
    auto got = progressOf({"bitrate=N/A", "progress=continue", "total_size=0", "bitrate=900kbits/s",
                           "progress=continue", "total_size=N/A", "progress=continue"});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{0, false, 0}, {0, false, 900}, {0, false, 900}}));
}

TEST(ProgressParser, BytesWrittenMakeItLiveWithTheLastRate) {
    auto got = progressOf({"frame=10", "total_size=4096", "bitrate=N/A", "progress=continue",
                           "total_size=8192", "bitrate=  2000.5kbits/s", "progress=continue",
                           // a block without bitrate reuses the last rate
                           "total_size=9000", "progress=continue",
                           // one without total_size reuses the last total
                           "bitrate=1500kbits/s", "progress=continue",
                           // the last block's "end" counts like any other value
                           "total_size=10000", "bitrate=nan", "progress=end"});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{4096, true, 0},
                                                {8192, true, 2000.5},
                                                {9000, true, 2000.5},
                                                {9000, true, 1500},
                                                {10000, true, 0}}));
}

TEST(ProgressParser, KeysAreExactAndSplitAtTheFirstEquals) {
    auto got = progressOf({"total_size=100", "Total_size=999", "total_size =999", " progress=x",
                           "progress", "bitrate=5=kbits/s", "progress=a=b"});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{100, true, 0}}));
    got = progressOf({"total_size==5", "progress="});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{0, false, 0}}));
}

TEST(RelayArgs, IsTheFixedCommandLineEndingWithTheTarget) {
    auto args = relayArgs("rtmp://h/app/key");
    std::vector<std::string> want{"-hide_banner", "-loglevel", "warning", "-fflags", "+genpts",
                                  "-analyzeduration", "1500000", "-probesize", "1000000", "-f",
                                  "mpegts", "-i", "pipe:0", "-c", "copy", "-f", "flv", "-flvflags",
                                  "no_duration_filesize", "-progress", "pipe:1", "-nostats",
                                  "rtmp://h/app/key"};
    EXPECT_EQ(args.size(), 23u);
    EXPECT_EQ(args, want);
}

}  // namespace
