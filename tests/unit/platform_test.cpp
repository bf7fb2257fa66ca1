#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/secrets.hpp"
#include "platform/signals.hpp"
#include "../support/scratch.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

using castrel::test::TempDir;

using namespace castrel;
namespace fs = std::filesystem;
namespace rules = castrel::platform::rules;

namespace {

using castrel::test::fromUtf8;

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    platform::randomBytes(raw.data(), raw.size());
    std::string out;
    for (unsigned char c : raw) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

void writeText(const std::string& path, const std::string& data) {
    std::ofstream(fromUtf8(path), std::ios::binary | std::ios::trunc) << data;
}

// Sets (or, given nullopt, removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), old_(platform::getEnv(name_)) {
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& v) {
#ifdef _WIN32
        // An empty value removes the variable here; the tests treat both alike.
        _wputenv_s(fromUtf8(name_).wstring().c_str(), v ? fromUtf8(*v).wstring().c_str() : L"");
#else
        if (v) {
            ::setenv(name_.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(fromUtf8(dir)); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

// ---- path rules ---------------------------------------------------------------

struct PathCase {
    const char* in;
    const char* want;
};

TEST(PathRules, PosixClean) {
    const PathCase cases[] = {
        {"", "."},
        {"abc", "abc"},
        {"abc/def", "abc/def"},
        {".", "."},
        {"..", ".."},
        {"../../abc", "../../abc"},
        {"/", "/"},
        {"abc/", "abc"},
        {"/abc/", "/abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"//abc", "/abc"},
        {"///abc", "/abc"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"abc/./../def", "def"},
        {"abc/../../././../def", "../../def"},
        {"a\\b/../c", "c"},  // a backslash is an ordinary character here
    };
    for (const auto& c : cases) EXPECT_EQ(rules::clean(c.in, rules::Style::posix), c.want) << c.in;
}

TEST(PathRules, WindowsClean) {
    const PathCase cases[] = {
        {"", "."},
        {"abc/def", "abc\\def"},
        {"c:", "c:."},
        {"c:\\", "c:\\"},
        {"c:\\abc", "c:\\abc"},
        {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
        {"c:\\abc\\def\\..\\..", "c:\\"},
        {"c:\\..\\abc", "c:\\abc"},
        {"c:..\\abc", "c:..\\abc"},
        {"c:\\b:\\..\\..\\..\\d:", "c:\\d:"},
        {"\\", "\\"},
        {"/", "\\"},
        {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
        {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
        {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
        {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
        {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
        {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
        {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
        {"\\\\a\\b", "\\\\a\\b"},
        {"//abc", "\\\\abc"},
        {"///abc", "\\\\\\abc"},
        {"//abc//", "\\\\abc\\\\"},
        {"\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        {".\\c:", ".\\c:"},
        {".\\c:foo", ".\\c:foo"},
        {"a/../c:", ".\\c:"},
        {"a\\..\\c:", ".\\c:"},
        {"a/../c:/a", ".\\c:\\a"},
        {"a/../../c:", "..\\c:"},
        {"foo:bar", "foo:bar"},
        {"C:\\Program Files\\.\\ffmpeg\\\\bin\\..\\ffmpeg.exe", "C:\\Program Files\\ffmpeg\\ffmpeg.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::clean(c.in, rules::Style::windows), c.want) << c.in;
}

struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
};

TEST(PathRules, Join) {
    const JoinCase posix[] = {
        {"a", "b", "a/b"},
        {"a", "", "a"},
        {"", "b", "b"},
        {"", "", ""},
        {"/", "a", "/a"},
        {"/", "/a", "/a"},
        {"a/", "b", "a/b"},
        {"a/", "", "a"},
        {"/a/b", "../c", "/a/c"},
        {"/home/u/.config", "Varoke Castrel", "/home/u/.config/Varoke Castrel"},
        {"rel/./x", "../y", "rel/y"},
    };
    for (const auto& c : posix) {
        EXPECT_EQ(rules::join(c.dir, c.name, rules::Style::posix), c.want) << c.dir << " + " << c.name;
    }
    const JoinCase windows[] = {
        {"directory", "file", "directory\\file"},
        {"C:\\Windows\\", "System32", "C:\\Windows\\System32"},
        {"C:\\Windows\\", "", "C:\\Windows"},
        {"C:\\", "Windows", "C:\\Windows"},
        {"C:", "a", "C:a"},
        {"C:", "a\\b", "C:a\\b"},
        {"C:", "", "C:."},
        {"C:", "\\a", "C:\\a"},
        {"\\\\host\\share", "foo", "\\\\host\\share\\foo"},
        {"//host/share", "foo/bar", "\\\\host\\share\\foo\\bar"},
        {"\\", "\\\\host", "\\host"},  // never a UNC path out of parts that are not one
        {"\\", "??", "\\.\\??"},
        {"a", "", "a"},
        {"", "b", "b"},
        {"", "", ""},
        {"C:\\Users\\u\\AppData\\Roaming", "Varoke Castrel", "C:\\Users\\u\\AppData\\Roaming\\Varoke Castrel"},
    };
    for (const auto& c : windows) {
        EXPECT_EQ(rules::join(c.dir, c.name, rules::Style::windows), c.want) << c.dir << " + " << c.name;
    }
}

TEST(PathRules, Dir) {
    const PathCase posix[] = {
        {"", "."},   {".", "."},   {"/.", "/"},        {"/", "/"},        {"////", "/"},      {"/foo", "/"},
        {"x/", "x"}, {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.x", "a/b"}, {"/a//b/../c/d", "/a/c"},
    };
    for (const auto& c : posix) EXPECT_EQ(rules::dir(c.in, rules::Style::posix), c.want) << c.in;
    const PathCase windows[] = {
        {"c:\\", "c:\\"},
        {"c:.", "c:."},
        {"c:\\a\\b", "c:\\a"},
        {"c:a\\b", "c:a"},
        {"c:a\\b\\c", "c:a\\b"},
        {"c:/a/b", "c:\\a"},
        {"\\\\host\\share", "\\\\host\\share"},
        {"\\\\host\\share\\", "\\\\host\\share\\"},
        {"\\\\host\\share\\a", "\\\\host\\share\\"},
        {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
        {"\\\\\\\\", "\\\\\\\\"},
        {"config.json", "."},
    };
    for (const auto& c : windows) EXPECT_EQ(rules::dir(c.in, rules::Style::windows), c.want) << c.in;
}

TEST(PathRules, IsAbs) {
    EXPECT_TRUE(rules::isAbs("/usr/bin", rules::Style::posix));
    EXPECT_FALSE(rules::isAbs("usr/bin", rules::Style::posix));
    EXPECT_FALSE(rules::isAbs("", rules::Style::posix));
    EXPECT_TRUE(rules::isAbs("C:\\bin", rules::Style::windows));
    EXPECT_TRUE(rules::isAbs("c:/bin", rules::Style::windows));
    EXPECT_TRUE(rules::isAbs("\\\\host\\share\\x", rules::Style::windows));
    EXPECT_FALSE(rules::isAbs("C:bin", rules::Style::windows));
    EXPECT_FALSE(rules::isAbs("C:", rules::Style::windows));
    EXPECT_FALSE(rules::isAbs("\\bin", rules::Style::windows));  // the current drive's root
    EXPECT_FALSE(rules::isAbs("bin", rules::Style::windows));
}

TEST(PathRules, SplitList) {
    using V = std::vector<std::string>;
    EXPECT_EQ(rules::splitList("", rules::Style::posix), V{});
    EXPECT_EQ(rules::splitList("/a::b:", rules::Style::posix), (V{"/a", "", "b", ""}));
    EXPECT_EQ(rules::splitList("C:\\a;;\"C:\\b;c\";d", rules::Style::windows), (V{"C:\\a", "", "C:\\b;c", "d"}));
}

TEST(Paths, NativeStyle) {
#ifdef _WIN32
    EXPECT_EQ(platform::separator(), '\\');
    EXPECT_EQ(platform::joinPath("C:\\x\\", "/y/./z"), "C:\\x\\y\\z");
    EXPECT_EQ(platform::dirName("C:\\x\\config.json"), "C:\\x");
#else
    EXPECT_EQ(platform::separator(), '/');
    EXPECT_EQ(platform::joinPath("/x/", "/y/./z"), "/x/y/z");
    EXPECT_EQ(platform::dirName("/x/config.json"), "/x");
#endif
    EXPECT_EQ(platform::dirName("config.json"), ".");
}

// ---- process environment ----------------------------------------------------------

TEST(Environment, GetEnvTellsMissingFromEmptyAndKeepsUtf8) {
    const std::string name = "CASTREL_TEST_" + randomHex(4);
    EXPECT_EQ(platform::getEnv(name), std::nullopt);
    {
        ScopedEnv env(name, "Kênh chính");
        EXPECT_EQ(platform::getEnv(name), "Kênh chính");
    }
    EXPECT_EQ(platform::getEnv(name), std::nullopt);
#ifndef _WIN32
    ScopedEnv empty(name, "");
    EXPECT_EQ(platform::getEnv(name), "");
#endif
}

TEST(Environment, ConfigDir) {
#ifdef _WIN32
    {
        ScopedEnv appData("AppData", "C:\\Users\\x\\AppData\\Roaming");
        EXPECT_EQ(platform::configDir(), "C:\\Users\\x\\AppData\\Roaming");
    }
    ScopedEnv none("AppData", std::nullopt);
    EXPECT_EQ(platform::configDir(), "");
#else
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf"},
        {"", "/home/u", "/home/u/.config"},
        {std::nullopt, "/home/u/", "/home/u/.config"},
        {"relative/conf", "/home/u", "/home/u/.config"},  // only an absolute value counts
        {"", "", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::configDir(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
#endif
}

TEST(Environment, ExecutablePathNamesThisProgram) {
    const std::string exe = platform::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(platform::exists(exe));
    EXPECT_FALSE(platform::isDirectory(exe));
    EXPECT_NE(exe.find("unit_tests"), std::string::npos) << exe;
}

TEST(Environment, ArgumentsStartWithTheProgram) {
    char a0[] = "prog", a1[] = "-config", a2[] = "đường dẫn";
    char* argv[] = {a0, a1, a2, nullptr};
    auto args = platform::arguments(3, argv);
    ASSERT_FALSE(args.empty());
    EXPECT_FALSE(args[0].empty());
#ifndef _WIN32
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "-config", "đường dẫn"}));
#endif
}

TEST(Environment, LocalTimeMatchesTheClock) {
    const std::time_t now = std::time(nullptr);
    // Half a year apart: one of them is likely on the other side of a DST change.
    for (std::time_t t : {now, now - 86400 * 183, std::time_t{86400 * 365}}) {
        std::tm tm = platform::localTime(t);
        EXPECT_EQ(std::mktime(&tm), t) << t;
    }
    EXPECT_GE(platform::localTime(now).tm_year, 120);
}

// ---- files ------------------------------------------------------------------------

TEST(Files, ExistsAndIsDirectory) {
    TempDir dir;
    const std::string file = dir.file("f.txt");
    writeText(file, "x");
    EXPECT_TRUE(platform::exists(file));
    EXPECT_FALSE(platform::isDirectory(file));
    EXPECT_TRUE(platform::exists(dir.str()));
    EXPECT_TRUE(platform::isDirectory(dir.str()));
    EXPECT_FALSE(platform::exists(dir.file("missing")));
    EXPECT_FALSE(platform::isDirectory(dir.file("missing")));
}

TEST(Files, MakeDirsCreatesParentsPrivately) {
    TempDir dir;
    const std::string deep = platform::joinPath(platform::joinPath(dir.str(), "a"), "Varoke Castrel");
    ASSERT_TRUE(platform::makeDirs(deep));
    EXPECT_TRUE(platform::isDirectory(deep));
    EXPECT_TRUE(platform::makeDirs(deep)) << "an existing folder is fine";
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(platform::dirName(deep).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    const std::string file = dir.file("plain");
    writeText(file, "x");
    EXPECT_FALSE(platform::makeDirs(file));
    EXPECT_FALSE(platform::makeDirs(platform::joinPath(file, "below")));
}

TEST(Files, ReadFile) {
    TempDir dir;
    const std::string data("bytes\0with nul\r\nvà chữ", 24);
    writeText(dir.file("b"), data);
    EXPECT_EQ(platform::readFile(dir.file("b")), data);
    writeText(dir.file("empty"), "");
    EXPECT_EQ(platform::readFile(dir.file("empty")), "");
    EXPECT_EQ(platform::readFile(dir.file("missing")), std::nullopt);
    EXPECT_EQ(platform::readFile(dir.str()), std::nullopt);
}

TEST(Files, WriteDurableThenReplaceSwapsContentInOneStep) {
    TempDir dir;
    const std::string target = dir.file("config.json");
    const std::string tmp = target + ".tmp";
    writeText(target, "old content");
    writeText(tmp, "a leftover from an interrupted save that is longer");
#ifndef _WIN32
    ::chmod(tmp.c_str(), 0666);
#endif
    ASSERT_TRUE(platform::writeFileDurable(tmp, "new"));
    EXPECT_EQ(platform::readFile(tmp), "new") << "the old file is truncated";
    EXPECT_EQ(platform::readFile(target), "old content");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even though the old file had 0666";
#endif
    ASSERT_TRUE(platform::replaceFile(tmp, target));
    EXPECT_EQ(platform::readFile(target), "new");
    EXPECT_FALSE(platform::exists(tmp));
#ifndef _WIN32
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Files, WriteDurableCreatesPrivateFile) {
    TempDir dir;
    const std::string path = dir.file("fresh");
    ASSERT_TRUE(platform::writeFileDurable(path, ""));
    EXPECT_EQ(platform::readFile(path), "");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Files, FailuresLeaveTheTargetAlone) {
    TempDir dir;
    const std::string target = dir.file("config.json");
    writeText(target, "keep me");
    const std::string inMissing = platform::joinPath(dir.file("no such folder"), "config.json.tmp");
    EXPECT_FALSE(platform::writeFileDurable(inMissing, "x"));
    EXPECT_FALSE(platform::exists(inMissing));
    EXPECT_FALSE(platform::writeFileDurable(dir.str(), "x")) << "a folder is not a file";
    EXPECT_FALSE(platform::replaceFile(dir.file("missing.tmp"), target));
    EXPECT_EQ(platform::readFile(target), "keep me");
}

TEST(Files, AppendNeverTruncates) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    writeText(path, "line 1\n");
    {
        auto f = platform::openAppend(path);
        ASSERT_TRUE(f);
        f->write("line 2\n");
        auto second = platform::openAppend(path);  // a second instance of the program
        ASSERT_TRUE(second);
        second->write("line 3\n");
        f->write("dòng 4\n");
    }
    EXPECT_EQ(platform::readFile(path), "line 1\nline 2\nline 3\ndòng 4\n");
#ifndef _WIN32
    const std::string fresh = dir.file("fresh.log");
    ASSERT_TRUE(platform::openAppend(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_FALSE(platform::openAppend(platform::joinPath(dir.file("missing"), "app.log")));
}

namespace {

// Lines of a different length per writer, so a torn or overwritten line shows.
std::string writerLine(int writer) { return std::string(200 + writer * 37, static_cast<char>('a' + writer)) + "\n"; }

void expectWholeLines(const std::string& path, int writers, int linesEach) {
    auto text = platform::readFile(path);
    ASSERT_TRUE(text);
    std::size_t start = 0, lines = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text->substr(start, end + 1 - start);
        const int writer = line[0] - 'a';
        ASSERT_TRUE(writer >= 0 && writer < writers) << "line " << lines;
        ASSERT_EQ(line, writerLine(writer)) << "line " << lines;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(writers * linesEach));
}

}  // namespace

TEST(Files, AppendedLinesFromManyThreadsStayWhole) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    constexpr int kWriters = 4, kLines = 300;
    {
        auto file = platform::openAppend(path);
        ASSERT_TRUE(file);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kWriters; ++i) {
            threads.emplace_back([&, i] {
                const std::string line = writerLine(i);
                for (int n = 0; n < kLines; ++n) file->write(line);
            });
        }
    }
    expectWholeLines(path, kWriters, kLines);
}

#ifndef _WIN32
// Two instances of the program append to the same log. (wine emulates append
// access by seeking to the end, so there this only holds on real Windows.)
TEST(Files, AppendedLinesFromSeparateOpeningsStayWhole) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    constexpr int kWriters = 4, kLines = 300;
    {
        std::vector<std::unique_ptr<platform::AppendFile>> files;
        for (int i = 0; i < kWriters; ++i) files.push_back(platform::openAppend(path));
        std::vector<std::jthread> threads;
        for (int i = 0; i < kWriters; ++i) {
            ASSERT_TRUE(files[i]);
            threads.emplace_back([&, i] {
                const std::string line = writerLine(i);
                for (int n = 0; n < kLines; ++n) files[i]->write(line);
            });
        }
    }
    expectWholeLines(path, kWriters, kLines);
}
#endif

// ---- executable lookup ------------------------------------------------------------------

namespace {

// A PATH made of the given folders, and nothing else.
std::string pathList(std::initializer_list<std::string> dirs) {
    std::string out;
    bool first = true;
    for (const auto& d : dirs) {
        if (!std::exchange(first, false)) out += platform::separator() == '\\' ? ';' : ':';
        out += d;
    }
    return out;
}

#ifndef _WIN32
void makeProgram(const std::string& path) {
    writeText(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
}
#endif

}  // namespace

class LookPath : public ::testing::Test {
protected:
    TempDir root;
    std::string abs1 = platform::joinPath(root.str(), "bin1");
    std::string abs2 = platform::joinPath(root.str(), "bin2");
    std::string cwd = platform::joinPath(root.str(), "work");
    void SetUp() override {
        for (const auto& d : {abs1, abs2, cwd, platform::joinPath(cwd, "rel")}) ASSERT_TRUE(platform::makeDirs(d));
    }
};

TEST_F(LookPath, NamesThatAreNeverFound) {
    ScopedCwd here(cwd);
    ScopedEnv path("PATH", pathList({abs1, "."}));
    for (const char* name : {"", ".", ".."}) EXPECT_EQ(platform::lookPath(name), "") << '"' << name << '"';
}

#ifndef _WIN32

TEST_F(LookPath, PosixRules) {
    ScopedCwd here(cwd);
    makeProgram(platform::joinPath(abs1, "tool"));
    makeProgram(platform::joinPath(abs2, "tool"));
    makeProgram(platform::joinPath(cwd, "tool"));
    makeProgram(platform::joinPath(platform::joinPath(cwd, "rel"), "tool"));
    makeProgram(platform::joinPath(abs2, "only2"));
    makeProgram(platform::joinPath(cwd, "cwdonly"));
    writeText(platform::joinPath(abs1, "plain"), "not executable");
    ASSERT_TRUE(platform::makeDirs(platform::joinPath(abs1, "folder")));
    ::chmod(platform::joinPath(abs1, "folder").c_str(), 0755);

    struct Case {
        std::string path, name, want;
    };
    const Case cases[] = {
        {pathList({abs1, abs2}), "tool", platform::joinPath(abs1, "tool")},
        {pathList({abs2, abs1}), "tool", platform::joinPath(abs2, "tool")},
        {pathList({abs1, abs2}), "only2", platform::joinPath(abs2, "only2")},
        {pathList({abs1}), "cwdonly", ""},  // the working folder alone never counts
        {pathList({abs1}), "plain", ""},    // not executable
        {pathList({abs1}), "folder", ""},   // not a regular file
        {pathList({abs1}), "missing", ""},
        {pathList({"rel", abs1}), "tool", ""},  // a relative entry's match blocks a different file
        {pathList({".", abs1}), "tool", ""},
        {pathList({"", abs1}), "tool", ""},  // an empty entry means "."
        {pathList({abs1, "rel"}), "tool", platform::joinPath(abs1, "tool")},
        {pathList({"rel"}), "tool", ""},
        {pathList({".", cwd}), "tool", platform::joinPath(cwd, "tool")},  // the same file, absolute
        {pathList({"rel", abs2}), "only2", platform::joinPath(abs2, "only2")},
        {"", "tool", ""},
        {pathList({abs1}), "./cwdonly", "./cwdonly"},  // a name with a separator is taken as it stands
        {pathList({abs1}), "rel/tool", "rel/tool"},
        {pathList({abs1}), platform::joinPath(abs2, "only2"), platform::joinPath(abs2, "only2")},
        {pathList({abs1}), "./missing", ""},
        {pathList({abs1}), platform::joinPath(abs1, "plain"), ""},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(platform::lookPath(c.name), c.want) << "PATH=" << c.path << " name=" << c.name;
    }
}

#else

TEST_F(LookPath, WindowsRules) {
    ScopedCwd here(cwd);
    const std::string rel = platform::joinPath(cwd, "rel");
    writeText(platform::joinPath(abs1, "tool.bat"), "");
    writeText(platform::joinPath(abs1, "tool.exe"), "");
    writeText(platform::joinPath(abs1, "tool.x.exe"), "");
    writeText(platform::joinPath(abs1, "cmdonly.cmd"), "");
    writeText(platform::joinPath(abs1, "noext"), "");
    writeText(platform::joinPath(abs1, "UPPER.EXE"), "");
    ASSERT_TRUE(platform::makeDirs(platform::joinPath(abs1, "dir.exe")));
    writeText(platform::joinPath(abs1, "script.cmd"), "");
    writeText(platform::joinPath(abs2, "tool.exe"), "");
    writeText(platform::joinPath(abs2, "dir.exe.exe"), "");
    writeText(platform::joinPath(abs2, "script.com"), "");
    writeText(platform::joinPath(abs2, "old.com"), "");
    writeText(platform::joinPath(cwd, "tool.exe"), "");
    writeText(platform::joinPath(cwd, "cwdonly.exe"), "");
    writeText(platform::joinPath(rel, "tool.exe"), "");

    struct Case {
        std::optional<std::string> pathext;
        std::string path;
        bool noCwd;
        std::string name, want;
    };
    const std::string p12 = pathList({abs1, abs2});
    const Case cases[] = {
        // Only programs count: a .bat or .cmd would run through cmd.exe, which
        // splits the command line at "&". PATHEXT's order decides among the rest.
        {".BAT;.EXE", p12, true, "tool", platform::joinPath(abs1, "tool.exe")},
        {".EXE;.BAT", p12, true, "tool", platform::joinPath(abs1, "tool.exe")},
        {"exe;;bat", p12, true, "tool", platform::joinPath(abs1, "tool.exe")},  // dots added, empties dropped
        {".CMD;.COM", p12, true, "script", platform::joinPath(abs2, "script.com")},
        {".EXE;.COM", p12, true, "old", platform::joinPath(abs2, "old.com")},
        {".EXE", p12, true, "old", ""},
        {".BAT;.CMD", p12, true, "tool", platform::joinPath(abs1, "tool.exe")},  // none left: .com, .exe
        // No PATHEXT: .com, .exe.
        {std::nullopt, p12, true, "tool", platform::joinPath(abs1, "tool.exe")},
        {std::nullopt, p12, true, "cmdonly", ""},
        {std::nullopt, p12, true, "old", platform::joinPath(abs2, "old.com")},
        {".EXE", p12, true, "cmdonly", ""},
        // A script named with its extension, or by its path, is no match either.
        {".EXE", p12, true, "tool.bat", ""},
        {".BAT;.CMD", p12, true, "cmdonly.cmd", ""},
        {".EXE", p12, false, platform::joinPath(abs1, "tool.bat"), ""},
        {std::nullopt, p12, false, platform::joinPath(abs1, "script.cmd"), ""},
        {".EXE", p12, false, platform::joinPath(abs1, "TOOL.EXE"), platform::joinPath(abs1, "TOOL.EXE")},
        // A name with an extension is tried as it is first, then with each extension.
        {".EXE", p12, true, "tool.x", platform::joinPath(abs1, "tool.x.exe")},
        {".EXE", p12, true, "upper", platform::joinPath(abs1, "upper.exe")},
        {".EXE", p12, true, "noext", ""},
        // A folder is no match, even with a fitting name.
        {".EXE", p12, true, "dir.exe", platform::joinPath(abs2, "dir.exe.exe")},
        // Later PATH folders are searched.
        {".EXE", pathList({abs2, abs1}), true, "tool", platform::joinPath(abs2, "tool.exe")},
        // The working folder: searched first, and alone it never counts.
        {".EXE", p12, false, "tool", ""},
        {".EXE", p12, false, "cwdonly", ""},
        {".EXE", pathList({cwd, abs1}), false, "tool", platform::joinPath(cwd, "tool.exe")},
        {".EXE", pathList({cwd, abs1}), true, "tool", platform::joinPath(cwd, "tool.exe")},
        // Relative PATH folders.
        {".EXE", pathList({"rel", abs1}), true, "tool", ""},
        {".EXE", pathList({abs1, "rel"}), true, "tool", platform::joinPath(abs1, "tool.exe")},
        {".EXE", pathList({"rel", rel}), true, "tool", platform::joinPath(rel, "tool.exe")},
        {".EXE", ";;" + pathList({abs2}) + ";", true, "tool", platform::joinPath(abs2, "tool.exe")},
        {".EXE", "", false, "tool", ""},
        // A name with a separator or a colon is tested as it stands, relative to the working folder.
        {".EXE", p12, false, ".\\cwdonly", ".\\cwdonly.exe"},
        {".EXE", p12, false, "rel/tool.exe", "rel/tool.exe"},
        {".EXE", p12, false, platform::joinPath(abs2, "tool"), platform::joinPath(abs2, "tool.exe")},
        {".EXE", p12, false, "..\\work\\missing", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv pathext("PATHEXT", c.pathext);
        ScopedEnv path("PATH", c.path);
        ScopedEnv noCwd("NoDefaultCurrentDirectoryInExePath", c.noCwd ? std::optional<std::string>("1") : std::nullopt);
        EXPECT_EQ(platform::lookPath(c.name), c.want)
            << "PATHEXT=" << c.pathext.value_or("(unset)") << " PATH=" << c.path << " noCwd=" << c.noCwd
            << " name=" << c.name;
    }
}

#endif

// ---- secrets and randomness ----------------------------------------------------------

#ifndef _WIN32
// The key file lives in a private data folder for these tests.
class Secrets : public ::testing::Test {
protected:
    TempDir data;
    ScopedEnv xdg{"XDG_DATA_HOME", data.str()};
    std::string keyFile() const {
        return platform::joinPath(platform::joinPath(data.str(), "Varoke Castrel"), "secret.key");
    }
};
#else
class Secrets : public ::testing::Test {};
#endif

TEST_F(Secrets, RoundTrip) {
    const std::string values[] = {"",
                                  "a",
                                  "live_123456789_abcdefghij",
                                  "khóa bí mật 🔑",
                                  std::string("\0\x01\xff binary", 10),
                                  std::string(5000, 'k')};
    for (const auto& v : values) {
        auto sealed = platform::protect(v);
        ASSERT_TRUE(sealed) << v;
        if (v.size() >= 8) {
            EXPECT_EQ(sealed->find(v), std::string::npos) << "clear text shows";
        }
        EXPECT_EQ(platform::unprotect(*sealed), v);
    }
    auto a = platform::protect("same"), b = platform::protect("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "every protection is fresh";
}

TEST_F(Secrets, TamperedOrForeignDataFails) {
    const std::string clear = "stream key";
    auto sealed = platform::protect(clear);
    ASSERT_TRUE(sealed);
    // DPAPI leaves a few header fields (and trailing bytes) outside its
    // signature; a change there may still open, but only to the original.
    auto refused = [&](const std::string& bad) {
        auto opened = platform::unprotect(bad);
#ifdef _WIN32
        return !opened || *opened == clear;
#else
        return !opened;
#endif
    };
    for (std::size_t at = 0; at < sealed->size(); ++at) {
        std::string bad = *sealed;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        EXPECT_TRUE(refused(bad)) << "byte " << at;
    }
    std::string badEnd = *sealed;
    badEnd.back() = static_cast<char>(badEnd.back() ^ 1);
    EXPECT_EQ(platform::unprotect(badEnd), std::nullopt);
    EXPECT_EQ(platform::unprotect(sealed->substr(0, sealed->size() - 1)), std::nullopt);
    EXPECT_TRUE(refused(*sealed + "x"));
    EXPECT_EQ(platform::unprotect(""), std::nullopt);
    EXPECT_EQ(platform::unprotect(clear), std::nullopt);
    EXPECT_EQ(platform::unprotect(std::string(200, '\0')), std::nullopt);
}

#ifndef _WIN32
TEST_F(Secrets, KeyFileIsPrivateAndKept) {
    auto sealed = platform::protect("k");
    ASSERT_TRUE(sealed);
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(platform::dirName(keyFile()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto key = platform::readFile(keyFile());
    ASSERT_TRUE(platform::protect("again"));
    EXPECT_EQ(platform::readFile(keyFile()), key) << "the key is made once";
    EXPECT_EQ(platform::unprotect(*sealed), "k");
}

TEST_F(Secrets, WrongSizedKeyFileIsNeverReplaced) {
    ASSERT_TRUE(platform::makeDirs(platform::dirName(keyFile())));
    for (const std::string& content : {std::string(31, 'x'), std::string(33, 'x'), std::string()}) {
        writeText(keyFile(), content);
        EXPECT_EQ(platform::protect("k"), std::nullopt) << content.size();
        EXPECT_EQ(platform::unprotect(std::string(60, 'x')), std::nullopt);
        EXPECT_EQ(platform::readFile(keyFile()), content);
    }
}

TEST_F(Secrets, AnotherKeyCannotOpen) {
    auto sealed = platform::protect("k");
    ASSERT_TRUE(sealed);
    TempDir other;
    ScopedEnv xdg2("XDG_DATA_HOME", other.str());
    EXPECT_EQ(platform::unprotect(*sealed), std::nullopt);
}

TEST_F(Secrets, FirstUseFromManyThreadsAgreesOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<std::optional<std::string>> sealed(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] { sealed[i] = platform::protect("key " + std::to_string(i)); });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(sealed[i]) << i;
        EXPECT_EQ(platform::unprotect(*sealed[i]), "key " + std::to_string(i));
    }
    std::error_code ec;
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(fromUtf8(platform::dirName(keyFile())), ec); it != fs::directory_iterator();
         ++it) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary key files are left";
}

TEST(SecretsPlace, NoDataFolderFailsCleanly) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    EXPECT_EQ(platform::protect("k"), std::nullopt);
    EXPECT_EQ(platform::unprotect(std::string(60, 'x')), std::nullopt);
}
#endif

TEST(Random, BytesDifferBetweenCalls) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        std::string b(16, '\0');
        platform::randomBytes(b.data(), b.size());
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 16u);
    // A large request is filled completely (the source may return less per call).
    std::vector<unsigned char> big(4 << 20, 0);
    platform::randomBytes(big.data(), big.size());
    const auto tail = std::count(big.end() - 4096, big.end(), 0);
    EXPECT_LT(tail, 100) << "the end of the buffer was left unwritten";
    platform::randomBytes(nullptr, 0);
}

// ---- the interrupt ------------------------------------------------------------------

#ifndef _WIN32
namespace {
bool hasDefaultDisposition(int sig) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}
}  // namespace

TEST(Interrupt, SignalsReachTheCallback) {
    for (int sig : {SIGTERM, SIGINT}) {
        std::promise<void> called;
        std::atomic<int> calls{0};
        auto watch = platform::watchInterrupt([&] {
            if (calls.fetch_add(1) == 0) called.set_value();
        });
        ASSERT_TRUE(watch);
        EXPECT_FALSE(hasDefaultDisposition(sig));
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "signal " << sig;
        watch->release();
        EXPECT_TRUE(hasDefaultDisposition(SIGINT));
        EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
        const int after = calls.load();
        watch.reset();  // releasing twice is harmless
        EXPECT_EQ(calls.load(), after);
    }
}

TEST(Interrupt, TwoWatchersBothHearAndTheLastRestoresDefaults) {
    std::promise<void> firstCalled, secondCalled;
    auto first = platform::watchInterrupt([&, done = false]() mutable {
        if (!std::exchange(done, true)) firstCalled.set_value();
    });
    auto second = platform::watchInterrupt([&, done = false]() mutable {
        if (!std::exchange(done, true)) secondCalled.set_value();
    });
    ASSERT_TRUE(first && second);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(firstCalled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(secondCalled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    first->release();
    EXPECT_FALSE(hasDefaultDisposition(SIGTERM)) << "the second watch still listens";
    second->release();
    EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
}

TEST(Interrupt, ReleaseFromTheCallbackDoesNotHang) {
    std::promise<void> released;
    std::unique_ptr<platform::InterruptWatch> watch;
    std::mutex mu;
    {
        std::lock_guard lk(mu);
        watch = platform::watchInterrupt([&] {
            std::lock_guard lk2(mu);
            watch->release();
            released.set_value();
        });
    }
    ASSERT_TRUE(watch);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(hasDefaultDisposition(SIGINT));
    watch.reset();
}
#endif
