#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/cmdline.hpp"

using castrel::cmdline::commandLine;

namespace {

struct QuoteCase {
    const char* name;
    std::string arg;
    std::string written;  // as it appears after "p "
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, WritesWhatTheRuntimeReadsBack) {
    const auto& c = GetParam();
    auto line = commandLine("p", {c.arg});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "p " + c.written);
}

const QuoteCase quoteCases[] = {
    {"Plain", "-i", "-i"},
    {"Empty", "", R"("")"},
    {"Space", "a b", R"("a b")"},
    {"Tab", "a\tb", "\"a\tb\""},
    {"Newline", "a\nb", "\"a\nb\""},
    {"Quote", R"(a"b)", R"("a\"b")"},
    {"QuoteOnly", R"(")", R"("\"")"},
    {"BackslashesAloneAreLiteral", R"(C:\dir\file)", R"(C:\dir\file)"},
    {"TrailingBackslashUnquoted", R"(dir\)", R"(dir\)"},
    {"TrailingBackslashQuoted", R"(a dir\)", R"("a dir\\")"},
    {"TrailingBackslashesQuoted", R"(a\\ \\)", R"("a\\ \\\\")"},
    {"BackslashBeforeQuote", R"(a\"b)", R"("a\\\"b")"},
    {"BackslashesBeforeQuote", R"(a\\"b)", R"("a\\\\\"b")"},
    {"BackslashesInsideQuotedStayLiteral", R"(x \\y z)", R"("x \\y z")"},
    {"NonAscii", "tiếng Việt 😀", "\"tiếng Việt 😀\""},
    {"Url", "rtmp://a.example/live/k?x=1&y=2", "rtmp://a.example/live/k?x=1&y=2"},
};

INSTANTIATE_TEST_SUITE_P(Cmdline, Quoting, ::testing::ValuesIn(quoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cmdline, ProgramNameIsQuotedWithoutEscapes) {
    // The runtime reads the program name up to the next quote: no doubling.
    EXPECT_EQ(commandLine(R"(C:\Program Files\ff\ffmpeg.exe)", {"-v"}), R"("C:\Program Files\ff\ffmpeg.exe" -v)");
    EXPECT_EQ(commandLine(R"(C:\tools\ffmpeg.exe)", {}), R"(C:\tools\ffmpeg.exe)");
    EXPECT_EQ(commandLine(R"(C:\a b\)", {}), R"("C:\a b\")");
}

TEST(Cmdline, ArgumentsAreSeparatedBySingleSpaces) { EXPECT_EQ(commandLine("p", {"a", "", "b c"}), R"(p a "" "b c")"); }

TEST(Cmdline, InexpressibleArgumentsAreRefused) {
    EXPECT_FALSE(commandLine(R"(C:\a"b.exe)", {}));
    EXPECT_FALSE(commandLine("p", {std::string("a\0b", 3)}));
    EXPECT_FALSE(commandLine(std::string("p\0q", 3), {}));
}

}  // namespace
