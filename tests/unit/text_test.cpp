// The text helpers every subsystem reads its input with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/text.hpp"

using namespace castrel;

namespace {

struct SequenceCase {
    const char* name;
    std::string bytes;
    std::size_t want;  // 0: no sequence starts at the first byte
    char32_t cp;
};

const SequenceCase sequenceCases[] = {
    {"Ascii", "a", 1, U'a'},
    {"Nul", std::string(1, '\0'), 1, 0},
    {"TwoBytes", "\xC3\xA9", 2, 0xE9},
    {"ThreeBytes", "\xE1\xBB\x97", 3, 0x1ED7},
    {"FourBytes", "\xF0\x9F\x8E\xA5", 4, 0x1F3A5},
    {"LowestThreeBytes", "\xE0\xA0\x80", 3, 0x800},
    {"HighestScalar", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    {"BeforeSurrogates", "\xED\x9F\xBF", 3, 0xD7FF},
    {"AfterSurrogates", "\xEE\x80\x80", 3, 0xE000},
    {"LoneContinuation", "\x80", 0, 0},
    {"OverlongTwoBytes", "\xC1\xBF", 0, 0},
    {"OverlongThreeBytes", "\xE0\x9F\xBF", 0, 0},
    {"OverlongFourBytes", "\xF0\x8F\xBF\xBF", 0, 0},
    {"Surrogate", "\xED\xA0\x80", 0, 0},
    {"PastU10FFFF", "\xF4\x90\x80\x80", 0, 0},
    {"LeadF5", "\xF5\x80\x80\x80", 0, 0},
    {"CutShort", "\xE1\xBB", 0, 0},
    {"AsciiWhereAContinuationBelongs",
     "\xC3"
     "a",
     0, 0},
};

class Utf8Sequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(Utf8Sequence, LengthAndCodePoint) {
    const auto& c = GetParam();
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(utf8SequenceAt(c.bytes, 0, &cp), c.want);
    if (c.want != 0) {
        EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(utf8SequenceAt(c.bytes, 0), c.want);
}

INSTANTIATE_TEST_SUITE_P(Text, Utf8Sequence, testing::ValuesIn(sequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    std::string in, want;
};

TEST(ToValidUtf8, EveryStrayByteBecomesOneReplacement) {
    const TextCase cases[] = {
        {"", ""},
        {"Kênh chính", "Kênh chính"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // Each byte of a broken sequence on its own, the valid rest kept.
        {"\xE1\xBB"
         "x",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "x"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x8E\xA5\x80", "\xF0\x9F\x8E\xA5\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(TrimUnicodeSpace, TakesWhiteSpaceOffBothEndsOnly) {
    const TextCase cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\xC2\xA0\xE3\x80\x80lỗi\xE2\x80\xA8\xE2\x81\x9F", "lỗi"},
        {"\xC2\x85\xE1\x9A\x80\xE2\x80\x8A"
         "a b\xE2\x80\xAF",
         "a b"},
        {"a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        // Not White_Space: zero-width space, the byte order mark.
        {"\xE2\x80\x8B"
         "a\xEF\xBB\xBF",
         "\xE2\x80\x8B"
         "a\xEF\xBB\xBF"},
        // Stray bytes are no space and stay, whatever follows them.
        {"\xA0 a \xC2", "\xA0 a \xC2"},
        {" \x80\xA0 ", "\x80\xA0"},
        {"a\x80\x80\x80", "a\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(percentDecode("a%20b%2F%2e%C3%A9"), std::optional<std::string>("a b/.\xC3\xA9"));
    EXPECT_EQ(percentDecode(""), std::optional<std::string>(""));
    for (const char* bad : {"%", "%2", "a%g0", "%0g", "%%"}) EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
}

std::vector<std::string> splitAll(const std::vector<std::string>& pieces) {
    LineSplitter s;
    std::vector<std::string> out;
    auto add = [&](std::string_view l) { out.emplace_back(l); };
    for (auto& p : pieces) s.feed(p, add);
    s.finish(add);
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

TEST(LineSplitter, Accepts65535BytesBeforeTheLfAndDropsALongerLineOnly) {
    std::string longest(LineSplitter::maxLine, 'x');
    auto got = splitAll({longest.substr(0, 1000), longest.substr(1000) + "\nnext\n"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], longest);
    EXPECT_EQ(got[1], "next");

    // One byte more, even split over reads, drops that line; the lines after it count.
    got = splitAll({"first\n" + longest.substr(0, 30000), longest.substr(30000) + "y", "yy\nprogress=end\n", "more"});
    EXPECT_EQ(got, (Lines{"first", "progress=end", "more"}));

    // The CR counts among the bytes before the LF.
    got = splitAll({longest + "\r\nnext\n"});
    EXPECT_EQ(got, Lines{"next"});

    // A dropped line with no LF before the end of the stream gives nothing.
    got = splitAll({"a\n" + longest + "z"});
    EXPECT_EQ(got, Lines{"a"});
}

TEST(LineSplitter, UnboundedKeepsALineOfAnyLength) {
    LineSplitter s(LineSplitter::unbounded);
    std::string longer(LineSplitter::maxLine * 2, 'x');
    std::vector<std::string> out;
    auto add = [&](std::string_view l) { out.emplace_back(l); };
    s.feed("a\n" + longer.substr(0, 70000), add);
    s.feed(longer.substr(70000) + "\r\nb", add);
    s.finish(add);
    EXPECT_EQ(out, (std::vector<std::string>{"a", longer, "b"}));
}

}  // namespace
