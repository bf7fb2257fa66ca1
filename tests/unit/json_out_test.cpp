#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "support/json_out.hpp"

using namespace castrel;

namespace {

struct StringCase {
    const char* name;
    std::string in;
    std::string want;
};

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, Escapes) { EXPECT_EQ(json::quote(GetParam().in), GetParam().want); }

const StringCase stringCases[] = {
    {"empty", "", R"("")"},
    {"plain", "abc 123 /", R"("abc 123 /")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
    {"newline cr tab", "\n\r\t", R"("\n\r\t")"},
    {"backspace and form feed", "\b\f", R"("\u0008\u000c")"},
    {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"del stays", "\x7f", "\"\x7f\""},
    {"vietnamese", "Kênh chính", "\"Kênh chính\""},
    {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
    {"four-byte letter", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"last before surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
    {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"lone continuation", "\x80", R"("\ufffd")"},
    {"byte ff",
     "a\xff"
     "b",
     R"("a\ufffdb")"},
    {"cut two-byte at end", "a\xc3", R"("a\ufffd")"},
    {"two-byte lead before ascii", "\xc3(", R"("\ufffd(")"},
    {"cut three-byte", "\xe2\x82", R"("\ufffd\ufffd")"},
    {"cut three-byte before ascii", "\xe2\x82(", R"("\ufffd\ufffd(")"},
    {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
    {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"lead f5", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"invalid then valid", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonString, testing::ValuesIn(stringCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "x:";
    json::appendString(out, "<");
    EXPECT_EQ(out, R"(x:"\u003c")");
}

void appendUTF8(std::string& s, char32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Any valid text comes back unchanged through a standard JSON reader.
TEST(JsonString, ValidTextReadsBackUnchanged) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 3);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        for (int k = 0; k < 12; ++k) {
            char32_t cp = 0;
            switch (pick(rng)) {
                case 0:
                    cp = rng() % 0x80;
                    break;
                case 1:
                    cp = 0x80 + rng() % (0x800 - 0x80);
                    break;
                case 2:
                    cp = 0x800 + rng() % (0x10000 - 0x800);
                    break;
                default:
                    cp = 0x10000 + rng() % (0x110000 - 0x10000);
                    break;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028;
            appendUTF8(s, cp);
        }
        const std::string q = json::quote(s);
        boost::json::error_code ec;
        auto v = boost::json::parse(q, ec);
        ASSERT_FALSE(ec) << q;
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(std::string(v.as_string()), s);
    }
}

// Whatever the bytes, the output is well-formed JSON in valid UTF-8.
TEST(JsonString, ArbitraryBytesGiveValidJSON) {
    std::mt19937 rng(11);
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        const int len = static_cast<int>(rng() % 16);
        for (int k = 0; k < len; ++k) s += static_cast<char>(rng() & 0xFF);
        const std::string q = json::quote(s);
        boost::json::error_code ec;
        auto v = boost::json::parse(q, ec);
        ASSERT_FALSE(ec) << "input bytes gave invalid JSON";
        ASSERT_TRUE(v.is_string());
    }
}

struct DoubleCase {
    double in;
    const char* want;
};

TEST(JsonDouble, GoLikeShortestForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const DoubleCase cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {2500, "2500"},
        {2499.5, "2499.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {1.5e-10, "1.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::nan(""), "0"},
        {inf, "0"},
        {-inf, "0"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::appendDouble(out, c.in);
        EXPECT_EQ(out, c.want) << "for " << c.in;
    }
}

TEST(JsonDouble, ReadsBackAsTheSameValue) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        double d;
        const std::uint64_t bits = rng();
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string out;
        json::appendDouble(out, d);
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    }
}

TEST(JsonScalars, IntsAndBools) {
    std::string out;
    json::appendInt(out, 0);
    out += ',';
    json::appendInt(out, -42);
    out += ',';
    json::appendInt(out, std::numeric_limits<std::int64_t>::min());
    out += ',';
    json::appendInt(out, std::numeric_limits<std::int64_t>::max());
    out += ',';
    json::appendBool(out, true);
    out += ',';
    json::appendBool(out, false);
    EXPECT_EQ(out, "0,-42,-9223372036854775808,9223372036854775807,true,false");
}

}  // namespace
