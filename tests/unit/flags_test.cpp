#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flags.hpp"

using namespace castrel;

namespace {

const std::string program = "/opt/vc/varoke-castrel";
const std::string defaultPath = "/home/u/.config/Varoke Castrel/config.json";

FlagResult parse(const std::vector<std::string>& args) { return parseFlags(args, program, defaultPath); }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string listing(const std::string& prog, const std::string& quotedDefault) {
    return "Usage of " + prog +
           ":\n"
           "  -config string\n"
           "    \tđường dẫn file cấu hình (default " +
           quotedDefault +
           ")\n"
           "  -http int\n"
           "    \tcổng trang điều khiển (mặc định 5310)\n"
           "  -in int\n"
           "    \tcổng RTMP nhận từ OBS (mặc định 1935)\n"
           "  -open\n"
           "    \tmở trang điều khiển trong trình duyệt\n";
}

TEST(Flags, NoArgumentsGiveTheDefaults) {
    const auto r = parse({});
    EXPECT_EQ(r.exit, -1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.opts.config, defaultPath);
    EXPECT_EQ(r.opts.http, 0);
    EXPECT_EQ(r.opts.in, 0);
    EXPECT_FALSE(r.opts.open);
}

struct GoodCase {
    std::vector<std::string> args;
    std::string config;
    std::int64_t http, in;
    bool open;
};

TEST(Flags, AcceptedCommandLines) {
    const std::string d = defaultPath;
    const GoodCase cases[] = {
        {{"-http", "6000", "-in", "1940"}, d, 6000, 1940, false},
        {{"--http=6000", "--in", "1940"}, d, 6000, 1940, false},
        {{"-http=-1"}, d, -1, 0, false},
        {{"-in", "-5"}, d, 0, -5, false},  // a dash-led next argument is still the value
        {{"-http", "1", "-http", "2"}, d, 2, 0, false},
        {{"-config", "x.json"}, "x.json", 0, 0, false},
        {{"-config=a=b.json"}, "a=b.json", 0, 0, false},
        {{"-config="}, "", 0, 0, false},
        {{"-config", "-http"}, "-http", 0, 0, false},
        {{"-open"}, d, 0, 0, true},
        {{"--open"}, d, 0, 0, true},
        {{"-open=false"}, d, 0, 0, false},
        {{"-open", "-open=0"}, d, 0, 0, false},
        {{"-open=T"}, d, 0, 0, true},
        {{"-open=True", "-http", "7"}, d, 7, 0, true},
        // A boolean takes its value only after "=": "false" is the first positional.
        {{"-open", "false", "-http", "7"}, d, 0, 0, true},
        // Positional arguments end parsing; what follows is ignored, even bad options.
        {{"-http", "1", "extra", "-port", "9"}, d, 1, 0, false},
        {{"-", "-http", "1"}, d, 0, 0, false},
        {{"--", "-port"}, d, 0, 0, false},
        {{"-in", "3", "--", "-http", "1"}, d, 0, 3, false},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(r.exit, -1) << joined << "\n" << r.output;
        EXPECT_EQ(r.output, "") << joined;
        EXPECT_EQ(r.opts.config, c.config) << joined;
        EXPECT_EQ(r.opts.http, c.http) << joined;
        EXPECT_EQ(r.opts.in, c.in) << joined;
        EXPECT_EQ(r.opts.open, c.open) << joined;
    }
}

// Whether the start's own default (Windows: a user's start opens the page)
// gives way: only to -open named, with any value, before the positionals.
TEST(Flags, OpenIsGivenOnlyWhenNamed) {
    const struct {
        std::vector<std::string> args;
        bool given;
    } cases[] = {
        {{}, false},        {{"-http", "7"}, false},           {{"-open=false"}, true},
        {{"--open"}, true}, {{"-open=0", "-http", "7"}, true}, {{"extra", "-open"}, false},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        EXPECT_EQ(r.opts.openGiven, c.given) << (c.args.empty() ? std::string("(none)") : c.args[0]);
    }
}

TEST(Flags, IntegerForms) {
    struct Case {
        std::string value;
        std::int64_t want;
    };
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-0", 0},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-0x10", -16},
        {"0o17", 15},
        {"0O17", 15},
        {"017", 15},
        {"0b101", 5},
        {"0B11", 3},
        {"1_000", 1000},
        {"0x_ff", 255},
        {"0_7", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
    };
    for (const auto& c : cases) {
        const auto r = parse({"-http=" + c.value});
        EXPECT_EQ(r.exit, -1) << c.value << "\n" << r.output;
        EXPECT_EQ(r.opts.http, c.want) << c.value;
    }
}

struct BadCase {
    std::vector<std::string> args;
    std::string first;
};

TEST(Flags, BadCommandLinesExit2WithMessageAndUsage) {
    const BadCase cases[] = {
        {{"-port", "1"}, "flag provided but not defined: -port"},
        {{"-http", "1", "--port=2"}, "flag provided but not defined: -port"},
        {{"-ö"}, "flag provided but not defined: -ö"},
        {{"-HTTP", "1"}, "flag provided but not defined: -HTTP"},
        {{"-config"}, "flag needs an argument: -config"},
        {{"-http"}, "flag needs an argument: -http"},
        {{"--in"}, "flag needs an argument: -in"},
        {{"-http", "abc"}, R"(invalid value "abc" for flag -http: parse error)"},
        {{"-http="}, R"(invalid value "" for flag -http: parse error)"},
        {{"-in", "1.5"}, R"(invalid value "1.5" for flag -in: parse error)"},
        {{"-in", " 1"}, R"(invalid value " 1" for flag -in: parse error)"},
        {{"-in", "08"}, R"(invalid value "08" for flag -in: parse error)"},
        {{"-in", "0x"}, R"(invalid value "0x" for flag -in: parse error)"},
        {{"-in", "0b2"}, R"(invalid value "0b2" for flag -in: parse error)"},
        {{"-in", "-"}, R"(invalid value "-" for flag -in: parse error)"},
        {{"-in", "1__0"}, R"(invalid value "1__0" for flag -in: parse error)"},
        {{"-in", "_1"}, R"(invalid value "_1" for flag -in: parse error)"},
        {{"-in", "1_"}, R"(invalid value "1_" for flag -in: parse error)"},
        {{"-http", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -http: value out of range)"},
        {{"-http", "-9223372036854775809"},
         R"(invalid value "-9223372036854775809" for flag -http: value out of range)"},
        {{"-http", "0x1_0000_0000_0000_0000"},
         R"(invalid value "0x1_0000_0000_0000_0000" for flag -http: value out of range)"},
        // Overflow is found before the bad digit that follows it.
        {{"-http", "99999999999999999999x"},
         R"(invalid value "99999999999999999999x" for flag -http: value out of range)"},
        {{"-http", "a\"b\\c"}, R"(invalid value "a\"b\\c" for flag -http: parse error)"},
        {{"-http", "\x01\t\x7f"}, R"(invalid value "\x01\t\x7f" for flag -http: parse error)"},
        {{"-http", "ñ\xff"}, "invalid value \"ñ\\xff\" for flag -http: parse error"},
        {{"-http", "\u00a0\u200b\U000F0000"}, R"(invalid value "\u00a0\u200b\U000f0000" for flag -http: parse error)"},
        {{"-open=yes"}, R"(invalid boolean value "yes" for -open: parse error)"},
        {{"-open="}, R"(invalid boolean value "" for -open: parse error)"},
        {{"--open=tRUE"}, R"(invalid boolean value "tRUE" for -open: parse error)"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-http", "1", "---"}, "bad flag syntax: ---"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        EXPECT_EQ(r.exit, 2) << c.first;
        EXPECT_EQ(firstLine(r.output), c.first);
        EXPECT_EQ(r.output, c.first + "\n" + listing(program, '"' + defaultPath + '"')) << c.first;
    }
}

TEST(Flags, HelpPrintsTheListingAndExits0) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-http", "5", "-h", "-port"}}) {
        const auto r = parse(args);
        EXPECT_EQ(r.exit, 0) << args[0];
        EXPECT_EQ(r.output, listing(program, '"' + defaultPath + '"'));
    }
}

TEST(Flags, ListingQuotesTheDefaultPathWithBackslashesDoubled) {
    const std::string win = "C:\\Users\\Lan Anh\\AppData\\Roaming\\Varoke Castrel\\config.json";
    const auto r = parseFlags({"-h"}, "C:\\vc\\varoke-castrel.exe", win);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.output, listing("C:\\vc\\varoke-castrel.exe",
                                R"("C:\\Users\\Lan Anh\\AppData\\Roaming\\Varoke Castrel\\config.json")"));
    EXPECT_EQ(parseFlags({"-h"}, "vc", "config.json").output, listing("vc", R"("config.json")"));
}

}  // namespace
