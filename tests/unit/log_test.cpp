#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>

#include <csignal>
#endif

using namespace castrel;
namespace fs = std::filesystem;

namespace {

class LogTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("castrel-log-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

const std::regex linePattern(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start) + "<no newline>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(LogPrefix, LocalDateAndTimeZeroPadded) {
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    EXPECT_EQ(logPrefix(std::mktime(&tm)), "2021/01/02 03:04:05 ");
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    tm.tm_isdst = -1;
    EXPECT_EQ(logPrefix(std::mktime(&tm)), "2021/12/31 23:59:58 ");
}

TEST_F(LogTest, EachMessageIsOneLineWithItsPrefix) {
    Logger log;
    ASSERT_TRUE(log.toFile(path("app.log")));
    log.line("Dock: http://127.0.0.1:5310  |  OBS: rtmp://127.0.0.1:1935/live");
    log.line("already ends\n");
    log.line("");
    log.line("CHƯA CÓ ffmpeg");
    const auto got = lines(read(path("app.log")));
    const std::vector<std::string> want = {"Dock: http://127.0.0.1:5310  |  OBS: rtmp://127.0.0.1:1935/live",
                                           "already ends", "", "CHƯA CÓ ffmpeg"};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, linePattern)) << got[i];
        EXPECT_EQ(m[1].str(), want[i]);
    }
}

TEST_F(LogTest, AppendsAndNeverTruncates) {
    {
        Logger log;
        ASSERT_TRUE(log.toFile(path("app.log")));
        log.line("first");
    }
    Logger second;
    ASSERT_TRUE(second.toFile(path("app.log")));
    second.line("second");
    const auto got = lines(read(path("app.log")));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("first"), std::string::npos);
    EXPECT_NE(got[1].find("second"), std::string::npos);
}

TEST_F(LogTest, FileThatCannotBeOpenedKeepsTheOldSink) {
    Logger log;
    EXPECT_FALSE(log.toFile(path("missing-folder/app.log")));
    ASSERT_TRUE(log.toFile(path("app.log")));
    EXPECT_FALSE(log.toFile(path("missing-folder/app.log")));
    log.line("still here");
    EXPECT_NE(read(path("app.log")).find("still here\n"), std::string::npos);
}

#if !defined(_WIN32)
// A disk that fills mid-line: a file size limit stands in for it, so the
// write stops part way through a character. Nothing of that line stays, and
// the next one starts on a line of its own.
TEST_F(LogTest, ALineTheDiskCutsShortIsNotLeftHalfWritten) {
    Logger log;
    ASSERT_TRUE(log.toFile(path("app.log")));
    log.line("trước");
    const auto before = fs::file_size(path("app.log"));

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    struct rlimit tight = old;
    tight.rlim_cur = before + 30;  // in the middle of the Vietnamese text below
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    log.line("Đích \"Kênh chính\": Máy chủ từ chối khoá luồng");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    EXPECT_EQ(fs::file_size(path("app.log")), before) << "what was written of the cut line is taken back";
    log.line("sau");
    const auto got = lines(read(path("app.log")));
    ASSERT_EQ(got.size(), 2u) << read(path("app.log"));
    EXPECT_TRUE(got[0].ends_with(" trước")) << got[0];
    EXPECT_TRUE(got[1].ends_with(" sau")) << got[1];
}
#endif

// The same with a disk that is really full: CASTREL_SMALL_VOLUME names a
// folder on a small volume of its own (tests/support/small_volume.py mounts
// one; elsewhere the case is skipped). A line longer than the block the log
// ends in gets part way, then the disk is full.
TEST_F(LogTest, ALineAFullDiskCutsShortIsNotLeftHalfWritten) {
    const char* volume = std::getenv("CASTREL_SMALL_VOLUME");
    if (!volume || !*volume) GTEST_SKIP() << "no small volume given";
    const fs::path dir(volume);
    Logger log;
    ASSERT_TRUE(log.toFile((dir / "app.log").string()));
    log.line("trước");
    const auto before = fs::file_size(dir / "app.log");
    {
        std::ofstream filler(dir / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1 << 16 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    std::string cut = "Đích \"Kênh chính\": ";
    while (cut.size() < 3 * 4096) cut += "Máy chủ từ chối khoá luồng · ";
    log.line(cut);
    EXPECT_EQ(fs::file_size(dir / "app.log"), before) << "what was written of the cut line is taken back";

    fs::remove(dir / "filler");
    log.line("sau");
    const auto got = lines(read((dir / "app.log").string()));
    ASSERT_EQ(got.size(), 2u) << read((dir / "app.log").string()).substr(0, 200);
    EXPECT_TRUE(got[0].ends_with(" trước")) << got[0];
    EXPECT_TRUE(got[1].ends_with(" sau")) << got[1];
}

// Lines from many threads never mix: each arrives whole, once.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
    Logger log;
    ASSERT_TRUE(log.toFile(path("app.log")));
    constexpr int threads = 8, perThread = 200;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&log, t] {
                const std::string body(300, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i) log.line(std::to_string(i) + ":" + body);
            });
    }
    std::map<std::string, int> seen;
    for (const auto& l : lines(read(path("app.log")))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, linePattern)) << l.substr(0, 80);
        const std::string msg = m[1].str();
        const auto colon = msg.find(':');
        ASSERT_NE(colon, std::string::npos);
        const std::string body = msg.substr(colon + 1);
        ASSERT_EQ(body.size(), 300u);
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
        ++seen[msg];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
    for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg.substr(0, 10);
}

// Over the limit at start-up: the file becomes app.log.1 (an older one
// replaced) and the log goes on in a new app.log; at the limit it stays.
TEST_F(LogTest, RotatesOnlyAFileOverTheLimit) {
    struct Case {
        const char* name;
        std::size_t size;
        bool rotated;
    };
    constexpr std::uint64_t limit = 4096;
    const Case cases[] = {{"empty", 0, false}, {"at the limit", limit, false}, {"one byte over", limit + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("app.log"));
        std::ofstream(path("app.log.1"), std::ios::binary) << "older";
        std::ofstream(path("app.log"), std::ios::binary) << std::string(c.size, 'x');
        Logger log;
        ASSERT_TRUE(log.toFile(path("app.log")));
        EXPECT_EQ(log.rotate(limit), c.rotated);
        log.line("after");
        const std::string now = read(path("app.log"));
        if (c.rotated) {
            EXPECT_EQ(read(path("app.log.1")), std::string(c.size, 'x'));
            ASSERT_EQ(lines(now).size(), 1u);
            EXPECT_TRUE(std::regex_match(lines(now)[0], linePattern));
        } else {
            EXPECT_EQ(read(path("app.log.1")), "older");
            EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'x'));
            EXPECT_NE(now.find("after\n"), std::string::npos);
        }
    }
}

TEST(LogStreakTest, FoldsRepeatsAndCountsThemWhenTheStreakEnds) {
    enum class Ev { fail, recover, end };
    struct Step {
        Ev ev;
        std::string text;
        std::vector<std::string> want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string up = "đang phát trở lại";
    const Case cases[] = {
        {"a single failure, then recovery", {{Ev::fail, "A", {"A"}}, {Ev::recover, up, {up}}}},
        {"repeats counted at the recovery",
         {{Ev::fail, "A", {"A"}},
          {Ev::fail, "A", {}},
          {Ev::fail, "A", {}},
          {Ev::recover, up, {"A (lặp lại 2 lần)", up}}}},
        {"another text ends the streak of the first",
         {{Ev::fail, "A", {"A"}},
          {Ev::fail, "A", {}},
          {Ev::fail, "B", {"A (lặp lại 1 lần)", "B"}},
          {Ev::fail, "A", {"A"}},
          {Ev::end, "", {}}}},
        {"no recovery line without a failure", {{Ev::recover, up, {}}, {Ev::end, "", {}}}},
        {"the end counts what is left, once",
         {{Ev::fail, "A", {"A"}},
          {Ev::fail, "A", {}},
          {Ev::end, "", {"A (lặp lại 1 lần)"}},
          {Ev::end, "", {}},
          {Ev::recover, up, {}}}},
        {"after a recovery the same text starts a new streak",
         {{Ev::fail, "A", {"A"}},
          {Ev::recover, up, {up}},
          {Ev::fail, "A", {"A"}},
          {Ev::fail, "A", {}},
          {Ev::recover, up, {"A (lặp lại 1 lần)", up}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogStreak streak;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            std::vector<std::string> got = st.ev == Ev::fail      ? streak.failed(st.text)
                                           : st.ev == Ev::recover ? streak.recovered(st.text)
                                                                  : streak.ended();
            EXPECT_EQ(got, st.want) << "step " << i;
        }
    }
}

}  // namespace
