#include <gtest/gtest.h>

#include <string>

#include "relay/ffmpeg_probe.hpp"
#include "relay/ffmpeg_version.hpp"
#include "support/texts.hpp"

using namespace castrel;

namespace {

// The first line and the libavformat line of `ffmpeg -version` as builds
// print them, around the lines that sit between in the real output.
std::string versionOutput(const std::string& first, const std::string& lavf, const char* eol = "\n") {
    std::string out = first + eol;
    out += std::string("built with gcc 12 (Debian 12.2.0-14)") + eol;
    out += std::string("configuration: --enable-gpl --enable-libx264") + eol;
    out += std::string("libavutil      57. 28.100 / 57. 28.100") + eol;
    out += std::string("libavcodec     59. 37.100 / 59. 37.100") + eol;
    if (!lavf.empty()) out += "libavformat    " + lavf + eol;
    out += std::string("libswresample   4.  7.100 /  4.  7.100") + eol;
    return out;
}

struct VersionCase {
    const char* name;
    std::string output;
    std::string text;
    int major;
    bool tooOld;
};

class FFmpegVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(FFmpegVersionTest, ReadsTheReleaseOrElseTheLibavformatSeries) {
    const VersionCase& c = GetParam();
    const FFmpegVersion v = parseFFmpegVersion(c.output);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(ffmpegTooOld(v), c.tooOld);
}

const char* const copyright = " Copyright (c) 2000-2024 the FFmpeg developers";

INSTANTIATE_TEST_SUITE_P(
    Builds, FFmpegVersionTest,
    testing::Values(
        VersionCase{"debian12",
                    versionOutput(std::string("ffmpeg version 5.1.9-0+deb12u1") + copyright, "59. 27.100 / 59. 27.100"),
                    "5.1.9", 5, false},
        // The npm static Linux "4.1" is a git snapshot of the 4.1 days.
        VersionCase{"npmStaticLinux41",
                    versionOutput("ffmpeg version N-47683-g0e8eb07980-static https://johnvansickle.com/ffmpeg/ "
                                  " Copyright (c) 2000-2018 the FFmpeg developers",
                                  "58. 24.100 / 58. 24.100"),
                    "git (libavformat 58)", 4, false},
        // So is the npm Windows "4.1" ffmpeg.exe, which ends its lines with CRLF.
        VersionCase{"npmWindows41",
                    versionOutput(std::string("ffmpeg version N-92722-gf22fcd4483") +
                                      " Copyright (c) 2000-2018 the FFmpeg developers",
                                  "58. 24.101 / 58. 24.101", "\r\n"),
                    "git (libavformat 58)", 4, false},
        VersionCase{"windowsCrlf41",
                    versionOutput(std::string("ffmpeg version 4.1") + copyright, "58. 20.100 / 58. 20.100", "\r\n"),
                    "4.1", 4, false},
        VersionCase{"exactly40", versionOutput(std::string("ffmpeg version 4.0") + copyright, "58. 12.100"), "4.0", 4,
                    false},
        VersionCase{
            "ubuntu1804",
            versionOutput(std::string("ffmpeg version 3.4.11-0ubuntu0.1") + copyright, "57. 83.100 / 57. 83.100"),
            "3.4.11", 3, true},
        VersionCase{"ubuntu2404",
                    versionOutput(std::string("ffmpeg version 6.1.1-3ubuntu5") + copyright, "60. 16.100 / 60. 16.100"),
                    "6.1.1", 6, false},
        VersionCase{"gyanRelease",
                    versionOutput(std::string("ffmpeg version 7.1-full_build-www.gyan.dev") + copyright,
                                  "61.  7.100 / 61.  7.100"),
                    "7.1", 7, false},
        VersionCase{"btbnReleaseTag",
                    versionOutput(std::string("ffmpeg version n7.1-153-gaeb8631048-20250101") + copyright,
                                  "61.  7.100 / 61.  7.100"),
                    "7.1", 7, false},
        VersionCase{"btbnMaster",
                    versionOutput(std::string("ffmpeg version N-118196-g1a2b3c4d5e-20250101") + copyright,
                                  "61.  9.100 / 61.  9.100"),
                    "git (libavformat 61)", 7, false},
        VersionCase{
            "gyanGit",
            versionOutput(std::string("ffmpeg version 2024-12-30-git-1a2b3c4d5e-full_build-www.gyan.dev") + copyright,
                          "61.  9.100 / 61.  9.100"),
            "git (libavformat 61)", 7, false},
        VersionCase{
            "gitDated",
            versionOutput(std::string("ffmpeg version git-2020-05-04-1a2b3c4") + copyright, "58. 43.100 / 58. 43.100"),
            "git (libavformat 58)", 4, false},
        VersionCase{"oldGit", versionOutput(std::string("ffmpeg version N-80000-gabcdef0") + copyright, "57. 40.100"),
                    "git (libavformat 57)", 3, true},
        VersionCase{"ancientGit",
                    versionOutput(std::string("ffmpeg version N-60000-gabcdef0") + copyright, "55. 19.104"),
                    "git (libavformat 55)", 2, true},
        VersionCase{"next8", versionOutput(std::string("ffmpeg version 8.0") + copyright, "62.  3.100"), "8.0", 8,
                    false},
        // Nothing to go by: unknown, which is not "too old".
        VersionCase{"gitWithoutLibavformat", versionOutput("ffmpeg version N-1-gabc", ""), "", -1, false},
        VersionCase{"empty", "", "", -1, false},
        VersionCase{"notFFmpeg", "Usage: tool [options]\nlibavformat    58. 20.100\n", "", -1, false},
        VersionCase{"noWord", versionOutput("ffmpeg version ", "58. 20.100"), "git (libavformat 58)", 4, false},
        VersionCase{"lavfWithoutNumber", versionOutput("ffmpeg version N-1-gabc", "x. 20.100"), "", -1, false},
        VersionCase{"numberRunsOn", versionOutput("ffmpeg version 4.1.2.3", "58. 20.100"), "git (libavformat 58)", 4,
                    false},
        VersionCase{"hugeNumber", versionOutput("ffmpeg version 99999999.1", ""), "", -1, false}),
    [](const testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

TEST(FFmpegRunFailure, AnExitBeforeTheVersionLineMakesItUnusable) {
    struct Case {
        const char* name;
        const char* out;
        const char* status;
        const char* lastErr;
        bool endedByCaller;
        const char* want;
    };
    const Case cases[] = {
        {"a release", "ffmpeg version 5.1.6 Copyright\nlibavformat 59\n", "", "", false, ""},
        {"a version line, failing status", "ffmpeg version 3.4.11\n", "exit status 1", "", false, ""},
        {"an unreadable version still runs", "ffmpeg version fake-child\n", "", "", false, ""},
        {"a DLL missing", "", "exit status 0xc0000135", "", false, "exit status 0xc0000135"},
        {"a shared library missing", "", "exit status 127",
         "ffmpeg: error while loading shared libraries: libavdevice.so.59", false,
         "exit status 127: ffmpeg: error while loading shared libraries: libavdevice.so.59"},
        {"nothing printed, status 0", "", "", "", false, "không in gì"},
        {"something else printed", "usage: tool [options]\n", "", "", false, "không in gì"},
        {"ended at the time limit", "", "exit status 1", "", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ffmpegRunFailure(c.out, c.status, c.lastErr, c.endedByCaller), c.want) << c.name;
}

}  // namespace

namespace {

// The TLS library of a build, from its configuration line as real builds
// print it (shortened to the options that matter), and whether rtmps:// can
// check a certificate with it. On Windows schannel is found by itself unless
// switched off or another library is named.
TEST(FFmpegTls, ReadFromTheConfigurationLine) {
    const auto output = [](const std::string& config) {
        return "ffmpeg version 5.1.9 Copyright (c) 2000-2026 the FFmpeg developers\n"
               "built with gcc 12\n"
               "configuration:" +
               config + "\nlibavutil      57. 28.100 / 57. 28.100\n";
    };
    const struct {
        const char* what;
        std::string output;
        bool windows;
        const char* library;
        TlsCheck check;
    } cases[] = {
        {"Debian", output(" --prefix=/usr --enable-gpl --disable-stripping --enable-gnutls --enable-ladspa"), false,
         "gnutls", TlsCheck::verifies},
        {"static Linux 4.1", output(" --enable-gpl --enable-version3 --enable-static --enable-gnutls --enable-gray"),
         false, "gnutls", TlsCheck::verifies},
        {"Windows 4.1 with gnutls", output(" --enable-gpl --enable-sdl2 --enable-gnutls --enable-iconv"), true,
         "gnutls", TlsCheck::verifies},
        {"Windows, nothing named", output(" --enable-gpl --enable-libx264"), true, "schannel", TlsCheck::verifies},
        {"Windows, schannel named", output(" --disable-everything --disable-autodetect --enable-schannel"), true,
         "schannel", TlsCheck::verifies},
        {"Windows, schannel named last, CR LF",
         "ffmpeg version 7.1.5\r\nconfiguration: --disable-autodetect --enable-schannel\r\nlibavutil 59.\r\n", true,
         "schannel", TlsCheck::verifies},
        {"Windows, mbedtls", output(" --disable-autodetect --enable-libx264 --enable-mbedtls"), true, "mbedtls",
         TlsCheck::cannot},
        {"Windows, openssl", output(" --enable-gpl --enable-openssl"), true, "openssl", TlsCheck::cannot},
        {"Windows, no automatic detection", output(" --disable-autodetect --enable-libx264"), true, "",
         TlsCheck::cannot},
        {"Windows, schannel off", output(" --enable-gpl --disable-schannel"), true, "", TlsCheck::cannot},
        {"Linux, openssl", output(" --enable-gpl --enable-nonfree --enable-openssl"), false, "openssl",
         TlsCheck::unknown},
        {"Linux, libtls", output(" --enable-libtls"), false, "libtls", TlsCheck::unknown},
        {"Linux, mbedtls", output(" --enable-mbedtls"), false, "mbedtls", TlsCheck::cannot},
        {"Linux, nothing named", output(" --enable-gpl --enable-libx264"), false, "", TlsCheck::cannot},
        {"Linux, an empty configuration", output(""), false, "", TlsCheck::cannot},
        {"the last of enable and disable counts", output(" --enable-gnutls --disable-gnutls --enable-openssl"), false,
         "openssl", TlsCheck::unknown},
        {"gnutls before schannel, as configure prefers", output(" --enable-schannel --enable-gnutls"), true, "gnutls",
         TlsCheck::verifies},
        {"an option that only begins like one", output(" --enable-gnutlsx --enable-libx264"), false, "",
         TlsCheck::cannot},
        {"no configuration line", "ffmpeg version 5.1.9\nlibavformat    59. 27.100 / 59. 27.100\n", true, "",
         TlsCheck::unknown},
        {"no output at all", "", false, "", TlsCheck::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FFmpegTls got = parseFFmpegTls(c.output, c.windows);
        EXPECT_EQ(got.library, c.library);
        EXPECT_EQ(got.check, c.check);
        // Only a build known not to check is refused before it is tried.
        EXPECT_EQ(rtmpsRefusal(got).empty(), c.check != TlsCheck::cannot);
    }
}

TEST(FFmpegTls, RefusalNamesTheLibraryOrTheMissingTls) {
    EXPECT_EQ(rtmpsRefusal({"", TlsCheck::cannot}), texts::ffmpegNoTls);
    const std::string mbed = rtmpsRefusal({"mbedtls", TlsCheck::cannot});
    EXPECT_NE(mbed.find("(TLS bằng mbedtls)"), std::string::npos) << mbed;
    EXPECT_NE(mbed.find("rtmps://"), std::string::npos) << mbed;
}

}  // namespace

namespace {

// What a streamer is told when no ffmpeg was found, by where the program is.
TEST(FFmpegMissing, TheAdviceFitsWhereTheProgramIs) {
    using castrel::FFmpegAbsence;
    const std::string longFolder = "C:\\Users\\Người dùng\\" + std::string(240, 'x');
    struct Case {
        const char* what;
        FFmpegAbsence absence;
        const char* has;
        const char* hasNot;
    } cases[] = {
        {"Linux", {"/opt/vc/ffmpeg", false, false}, "hãy để ffmpeg cạnh file này hoặc cài vào PATH", "zip"},
        {"Windows, a folder of the user's", {"C:\\Tools\\ffmpeg.exe", false, true}, "đặt ffmpeg.exe", "PATH"},
        {"Windows, the release's ffmpeg.exe gone", {"C:\\Varoke\\ffmpeg.exe", true, true}, "diệt virus", "PATH"},
        {"Windows, a path too long", {longFolder + "\\ffmpeg.exe", true, true}, "dài 271 ký tự", "diệt virus"},
        {"Windows, 259 units is not too long",
         {std::string(248, 'y') + "\\ffmpeg.exe", false, true},
         "đặt ffmpeg.exe",
         "dài"},
    };
    for (const auto& c : cases) {
        const std::string got = castrel::ffmpegMissingAdvice(c.absence);
        EXPECT_NE(got.find(c.has), std::string::npos) << c.what << ": " << got;
        EXPECT_EQ(got.find(c.hasNot), std::string::npos) << c.what << ": " << got;
    }
}

}  // namespace
