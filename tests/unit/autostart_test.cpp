// The start-at-sign-in entry: its two text forms on every platform, and the
// real XDG autostart file on Linux, always under a private XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/autostart.hpp"
#include "platform/autostart_rules.hpp"
#include "platform/environment.hpp"
#include "../support/scratch.hpp"

using namespace castrel;
namespace autostart = castrel::platform::autostart;
namespace fs = std::filesystem;

namespace {

// ---- Desktop Entry text ------------------------------------------------------------

TEST(AutostartText, DesktopEntryExecReadsBackAsTheProgram) {
    const std::string paths[] = {
        "/usr/bin/varoke-castrel",
        "/home/an/Tải về/varoke castrel/varoke-castrel",
        R"(/opt/"q"/a\b/$HOME/`x`/100%/%f)",
        "/tmp/trailing\\",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        auto text = autostart::desktopEntry(p);
        ASSERT_TRUE(text);
        auto entry = autostart::readDesktopEntry(*text);
        ASSERT_TRUE(entry.program);
        EXPECT_EQ(*entry.program, p);
        EXPECT_FALSE(entry.hidden);
        EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
    }
}

TEST(AutostartText, ExecIsQuotedAndEscapedForBothLevels) {
    EXPECT_EQ(autostart::execValue("/a b/c"), "\"/a b/c\"");
    // \" at the quoting level, written \\" in the string value.
    EXPECT_EQ(autostart::execValue("/a\"b"), R"("/a\\"b")");
    EXPECT_EQ(autostart::execValue("/a\\b"), R"("/a\\\\b")");
    EXPECT_EQ(autostart::execValue("/a$b`c"), R"("/a\\$b\\`c")");
    EXPECT_EQ(autostart::execValue("/100%"), "\"/100%%\"");
    EXPECT_EQ(autostart::execValue("/a\nb"), std::nullopt);
    EXPECT_EQ(autostart::desktopEntry("/a\tb"), std::nullopt);
}

TEST(AutostartText, EntriesWrittenByHandOrByOthers) {
    struct Case {
        std::string text;
        std::optional<std::string> program;
        bool hidden;
    } cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/prog --x\n", "/usr/bin/prog", false},
        {"[Desktop Entry]\r\nExec = \"/a b/prog\" -open\r\n", "/a b/prog", false},
        {"[Desktop Entry]\nExec=\"/a\\sb\"\n", "/a b", false},  // \s is a blank
        {"[Desktop Entry]\nExec=/a\\sb\n", "/a", false},        // which separates
        {"[Desktop Entry]\nExec=\"/never closed\n", std::nullopt, false},
        {"[Desktop Entry]\nName=x\n", std::nullopt, false},
        {"# Exec=/commented\n[Desktop Entry]\nExec=/p\nHidden=true\n", "/p", true},
        {"[Desktop Entry]\nExec=/p\n[Desktop Action x]\nExec=/other\n", "/p", false},
        {"[Other]\nExec=/not/main\n", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = autostart::readDesktopEntry(c.text);
        EXPECT_EQ(e.program, c.program);
        EXPECT_EQ(e.hidden, c.hidden);
    }
}

TEST(AutostartText, RunValueIsTheQuotedPathAndOpensNoPage) {
    const std::string exe = R"(C:\Program Files\Varoke Castrel\varoke-castrel.exe)";
    EXPECT_EQ(autostart::runValueData(exe), "\"" + exe + "\" -open=false");
    EXPECT_EQ(autostart::runValueProgram(autostart::runValueData(exe)), exe);
    EXPECT_EQ(autostart::runValueProgram(R"(  "C:\x y\a.exe" -open)"), R"(C:\x y\a.exe)");
    EXPECT_EQ(autostart::runValueProgram(R"(C:\tools\a.exe -open)"), R"(C:\tools\a.exe)");
    EXPECT_EQ(autostart::runValueProgram(""), "");
}

// An earlier version's bare path is written again in today's form; anything
// with arguments was written since, or by hand, and stays.
TEST(AutostartText, RunValueArguments) {
    const struct {
        std::string data, arguments;
    } cases[] = {
        {R"("C:\x y\a.exe")", ""},
        {R"(  "C:\x y\a.exe"  )", ""},
        {R"(C:\tools\a.exe)", ""},
        {"", ""},
        {R"("C:\x y\a.exe" -open=false)", "-open=false"},
        {R"("C:\x y\a.exe"   -http 5320 )", "-http 5320"},
        {R"(C:\tools\a.exe -open)", "-open"},
        {R"("C:\unclosed -open)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart::runValueArguments(c.data), c.arguments) << c.data;
    const std::string exe = R"(C:\Program Files\Varoke Castrel\varoke-castrel.exe)";
    EXPECT_EQ(autostart::runValueArguments(autostart::runValueData(exe)), "-open=false");
}

// ---- the real entry -------------------------------------------------------------------

#ifndef _WIN32

class AutostartFile : public ::testing::Test {
protected:
    std::string folder() const { return (tmp.path() / "config" / "autostart").string(); }
    std::string entry() const { return folder() + "/varoke-castrel.desktop"; }
    void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    castrel::test::TempDir tmp{"autostart"};
    castrel::test::PrivateConfigHome home{tmp.path()};
    const std::string self = platform::executablePath();
};

TEST_F(AutostartFile, OnWritesTheEntryAndOffRemovesIt) {
    ASSERT_FALSE(self.empty());
    EXPECT_FALSE(platform::autostartEnabled(self));
    EXPECT_TRUE(platform::disableAutostart(self)) << "nothing to remove is no failure";

    ASSERT_TRUE(platform::enableAutostart(self));
    EXPECT_TRUE(platform::autostartEnabled(self));
    auto text = castrel::test::readFile(entry());
    EXPECT_EQ(autostart::readDesktopEntry(text).program, self);
    EXPECT_NE(text.find("\nExec=\"" + self + "\"\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(entry() + ".tmp"));

    ASSERT_TRUE(platform::enableAutostart(self)) << "a second time changes nothing";
    EXPECT_EQ(castrel::test::readFile(entry()), text);

    ASSERT_TRUE(platform::disableAutostart(self));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(fs::is_directory(folder())) << "the folder is shared with other programs";
    EXPECT_FALSE(platform::autostartEnabled(self));
}

TEST_F(AutostartFile, AnEntryForAnotherPathIsOffAndReplacedWhenSwitchedOn) {
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=\"/old/copy/varoke-castrel\"\n";
    write(entry(), foreign);
    EXPECT_FALSE(platform::autostartEnabled(self));
    ASSERT_TRUE(platform::disableAutostart(self));
    EXPECT_EQ(castrel::test::readFile(entry()), foreign) << "off removes only what this program wrote";

    ASSERT_TRUE(platform::enableAutostart(self));
    EXPECT_TRUE(platform::autostartEnabled(self));
    EXPECT_EQ(autostart::readDesktopEntry(castrel::test::readFile(entry())).program, self);
}

TEST_F(AutostartFile, AHiddenEntryCountsAsOff) {
    write(entry(), "[Desktop Entry]\nExec=\"" + self + "\"\nHidden=true\n");
    EXPECT_FALSE(platform::autostartEnabled(self));
    ASSERT_TRUE(platform::enableAutostart(self));
    EXPECT_TRUE(platform::autostartEnabled(self));
}

TEST_F(AutostartFile, OtherProgramsEntriesAreUntouched) {
    const std::string other = folder() + "/other-app.desktop";
    const std::string otherText = "[Desktop Entry]\nExec=\"" + self + "\"\n";  // even one naming us
    write(other, otherText);
    ASSERT_TRUE(platform::enableAutostart(self));
    ASSERT_TRUE(platform::disableAutostart(self));
    EXPECT_EQ(castrel::test::readFile(other), otherText);
    EXPECT_FALSE(platform::autostartEnabled(self));
}

TEST_F(AutostartFile, FollowsXdgConfigHomeElseHome) {
    const auto home = tmp.path() / "home";
    fs::create_directories(home);
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", home.c_str(), 1);
    bool on = platform::enableAutostart(self);
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    ASSERT_TRUE(on);
    EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "varoke-castrel.desktop"));
}

TEST_F(AutostartFile, NoFolderToWriteIsAFailure) {
    write(folder(), "a file where the folder should be");
    EXPECT_FALSE(platform::enableAutostart(self));
    EXPECT_FALSE(platform::autostartEnabled(self));
}

#endif  // !_WIN32

}  // namespace
