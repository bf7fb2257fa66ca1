#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tail.hpp"

using castrel::Tail;

namespace {

struct TailCase {
    const char* name;
    std::vector<std::string> writes;
    std::string joined;  // joined()
    std::string last;    // last()
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

const std::size_t big = Tail::maxLine;

class TailLines : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailLines, KeepsTheNewestTrimmedLines) {
    const auto& c = GetParam();
    Tail t;
    for (const auto& w : c.writes) EXPECT_EQ(t.Write(w), w.size());
    EXPECT_EQ(t.joined(), c.joined);
    EXPECT_EQ(t.last(), c.last);
}

const TailCase tailCases[] = {
    {"Fresh", {}, "", ""},
    {"EmptyWrite", {""}, "", ""},
    {"CrLfSkipsTheEmptyPiece", {"a\r\nb\n"}, "a | b", "b"},
    {"CrAloneEndsALine", {"50%\r60%\r"}, "50% | 60%", "60%"},
    {"LineOverSeveralWrites", {"Conn", "ection refused\n"}, "Connection refused", "Connection refused"},
    {"CrAndLfInSeparateWrites", {"a\r", "\nb\r", "\n"}, "a | b", "b"},
    {"TrailingTextIsNoLine", {"done\nhalf"}, "done", "done"},
    {"OnlyTrailingText", {"no line end"}, "", ""},
    {"WhiteSpaceLinesPushNothingOut", {"1\n2\n3\n4\n5\n", " \t\n", "\v\f\n"}, "1 | 2 | 3 | 4 | 5", "5"},
    {"FiveNewestKept", {"1\n2\n3\n4\n5\n6\n7\n"}, "3 | 4 | 5 | 6 | 7", "7"},
    {"InnerSpaceStays", {"  x  y  \n"}, "x  y", "x  y"},
    // U+00A0, U+3000, U+2028, U+205F, U+0085, U+1680, U+200A, U+202F around the text
    {"UnicodeSpacesTrimmed",
     {"\xC2\xA0\xE3\x80\x80lỗi\xE2\x80\xA8\xE2\x81\x9F\n",
      "\xC2\x85\xE1\x9A\x80 a\xE2\x80\x8A\xE2\x80\xAF"
      "b \xE2\x80\x80\n"},
     "lỗi | a\xE2\x80\x8A\xE2\x80\xAF"
     "b",
     "a\xE2\x80\x8A\xE2\x80\xAF"
     "b"},
    // U+200B is not White_Space; neither is a stray continuation byte.
    {"NotSpaces", {"\xE2\x80\x8Bx\x80\n"}, "\xE2\x80\x8Bx\x80", "\xE2\x80\x8Bx\x80"},
    {"OnlyUnicodeSpaces", {"\xE2\x80\x80\xC2\xA0\n"}, "", ""},
    {"BytesKeptAsTheyCome", {"\xFF\xFE bad\n"}, "\xFF\xFE bad", "\xFF\xFE bad"},
    // The bound on an unfinished line.
    {"LineOfExactlyTheBound", {repeat('a', big) + "\n"}, repeat('a', big), repeat('a', big)},
    {"LongLineCutAndRestDropped", {repeat('a', big) + "bbb\nnext\n"}, repeat('a', big) + " | next", "next"},
    {"LongLineCutOverManyWrites",
     {repeat('a', big / 2), repeat('a', big / 2), "b", repeat('c', big), "\r", "\nnext\n"},
     repeat('a', big) + " | next",
     "next"},
    {"UnfinishedLongLineStillKept", {repeat('a', big + 1)}, repeat('a', big), repeat('a', big)},
    {"CutNeverSplitsACharacter",
     {repeat('a', big - 1) + "\xE1\xBB\x97" + "tail\n"},  // ỗ straddles the bound
     repeat('a', big - 1),
     repeat('a', big - 1)},
    {"CutAfterWholeCharacter",
     {repeat('a', big - 3) + "\xE1\xBB\x97" + "x\n"},
     repeat('a', big - 3) + "\xE1\xBB\x97",
     repeat('a', big - 3) + "\xE1\xBB\x97"},
};

INSTANTIATE_TEST_SUITE_P(Tail, TailLines, ::testing::ValuesIn(tailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tail, EverySplitOfAStreamGivesTheSameLines) {
    // The copier hands over pieces split anywhere, a CR LF pair included.
    const std::string stream = "  one\r\ntwo \xC2\xA0\r\n\nthree\rfour\nfive\r\nsix\npart";
    Tail whole;
    whole.Write(stream);
    for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
            Tail t;
            t.Write(stream.substr(0, cut1));
            t.Write(stream.substr(cut1, cut2 - cut1));
            t.Write(stream.substr(cut2));
            ASSERT_EQ(t.joined(), whole.joined()) << "cuts at " << cut1 << ", " << cut2;
        }
    }
    EXPECT_EQ(whole.joined(), "two | three | four | five | six");
}

}  // namespace
