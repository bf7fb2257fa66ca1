#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "relay/dest.hpp"
#include "store/config.hpp"
#include "../support/scratch.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#include <csignal>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace castrel;
namespace fs = std::filesystem;

namespace {

// A private folder; on Linux it also holds the key that protects stream keys,
// so that tests never touch the user's own.
class ConfigFile : public testing::Test {
protected:
#ifndef _WIN32
    // Points the key home elsewhere; the fixture's guard restores the user's.
    void useDataHome(const std::string& name) { ::setenv("XDG_DATA_HOME", (dir_ / name).string().c_str(), 1); }
#endif

    void write(const std::string& text, const std::string& p = "") {
        std::ofstream out(p.empty() ? path_ : p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::string& p) { return test::readFile(p); }
    Config load(const std::string& text, LoadReport* rep = nullptr) {
        write(text);
        return loadConfig(path_, rep);
    }

    test::TempDir scratch_{"config"};
    test::PrivateDataHome dataHome_{scratch_.path()};
    const fs::path dir_ = scratch_.path();
    const std::string path_ = (dir_ / "config.json").string();
};

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

// The JSON string value of a line `<indent>"name": "value",`.
std::string stringValue(const std::string& line) {
    const auto colon = line.find("\": \"");
    const auto end = line.rfind('"');
    return line.substr(colon + 4, end - colon - 4);
}

const std::regex sealedPattern(R"(protected:v1:[A-Za-z0-9+/]+=*)");
const std::regex idPattern("[0-9a-f]{10}");

// ---- loading ------------------------------------------------------------------

struct TopCase {
    const char* name;
    std::string text;
    std::int64_t http, inPort;
    std::string inKey = "", ffmpeg = "";
};

TEST_F(ConfigFile, MembersMatchAndApplyOneByOne) {
    const TopCase cases[] = {
        {"all members", R"({"http": 6000, "inPort": 1940, "inKey": "k", "ffmpeg": "/x/ff"})", 6000, 1940, "k", "/x/ff"},
        {"wrong type skipped, others apply", R"({"http": "5310", "inPort": 1940, "ffmpeg": "ff"})", 0, 1940, "", "ff"},
        {"key in other case", R"({"HTTP": 6000, "INPORT": 1941, "InKey": "k"})", 6000, 1941, "k"},
        {"dotless i and long s fold too", "{\"\xc4\xb1nPort\": 1940, \"dest\xc5\xbf\": null}", 0, 1940},
        {"exact key wins over folded, after", R"({"http": 1, "HTTP": 2})", 1, 0},
        {"exact key wins over folded, before", R"({"HTTP": 2, "http": 1})", 1, 0},
        {"later folded wins among folded", R"({"Http": 2, "HTTP": 3})", 3, 0},
        {"later duplicate wins", R"({"http": 1, "http": 2})", 2, 0},
        {"later null leaves the earlier value", R"({"http": 1, "http": null})", 1, 0},
        {"later wrong type leaves the earlier value", R"({"http": 1, "http": "2"})", 1, 0},
        {"null exact member still beats folded", R"({"http": null, "HTTP": 6000})", 0, 0},
        {"null leaves the field", R"({"http": null, "inKey": null, "inPort": 7})", 0, 7},
        {"fraction rejected", R"({"http": 5310.0, "inPort": 1940})", 0, 1940},
        {"exponent rejected", R"({"http": 1e3, "inPort": 1E2})", 0, 0},
        {"beyond int64 rejected", R"({"http": 9223372036854775808, "inPort": -9223372036854775809})", 0, 0},
        {"int64 limits kept", R"({"http": 9223372036854775807, "inPort": -9223372036854775808})", INT64_MAX, INT64_MIN},
        {"negative port kept", R"({"http": -1})", -1, 0},
        {"negative zero is zero", R"({"http": -0})", 0, 0},
        {"booleans and containers are not ports", R"({"http": true, "inPort": [1], "inKey": {}})", 0, 0},
        {"exact member of a wrong type still beats folded",
         R"({"http": {"a": 1}, "HTTP": 6000, "inPort": [], "INPORT": 1940})", 0, 0},
        {"unknown members ignored, nested keys never apply",
         R"({"x": {"http": 9, "a": [{"inPort": 9}]}, "http_": 1, "inPort": 2})", 0, 2},
        {"white space around", " \r\n\t{\"http\": 7}\n\n ", 7, 0},
        {"invalid bytes become U+FFFD",
         "{\"ffmpeg\": \"a\xff"
         "b\"}",
         0, 0, "",
         "a\xef\xbf\xbd"
         "b"},
        {"escapes decoded", R"({"ffmpeg": "C:\\ff\u0026\u00ea"})", 0, 0, "", "C:\\ff&\xc3\xaa"},
    };
    for (const auto& c : cases) {
        LoadReport rep;
        const Config cfg = load(c.text, &rep);
        EXPECT_FALSE(rep.unreadable) << c.name;
        EXPECT_EQ(cfg.httpPort, c.http) << c.name;
        EXPECT_EQ(cfg.inPort, c.inPort) << c.name;
        EXPECT_EQ(cfg.inKey, c.inKey) << c.name;
        EXPECT_EQ(cfg.ffmpegPath, c.ffmpeg) << c.name;
        EXPECT_FALSE(cfg.dests.has_value()) << c.name;
    }
}

// Deep structures in members we do not know are well-formed JSON: passed over.
TEST_F(ConfigFile, DeeplyNestedUnknownMemberIsPassedOver) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    LoadReport rep;
    const Config cfg = load(R"({"x": )" + deep + R"(, "http": 7})", &rep);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_EQ(cfg.httpPort, 7);
}

TEST_F(ConfigFile, UndecodableFileGivesTheZeroRecordAndIsReported) {
    const std::string cases[] = {
        "",
        "{\"http\": 6000",
        "{\"http\": 6000} x",
        "{\"http\": 6000}{}",
        "{\"http\": 6000,}",
        "{'http': 6000}",
        "nul",
        "\xef\xbb\xbf\xef\xbb\xbf{\"http\": 6000}",  // one mark is passed over, not two
        "\xef\xbb{\"http\": 6000}",
        " \xef\xbb\xbf{\"http\": 6000}",
        "\"\\ud800\"",  // a string is still not an object
        // not objects at the top
        "[{\"http\": 6000}]",
        "\"http\"",
        "6000",
        "null",
    };
    for (const auto& text : cases) {
        LoadReport rep;
        const Config cfg = load(text, &rep);
        EXPECT_TRUE(rep.unreadable) << text;
        EXPECT_FALSE(rep.inKeyLost) << text;
        EXPECT_EQ(cfg.httpPort, 0) << text;
        EXPECT_EQ(cfg.inPort, 0) << text;
        EXPECT_FALSE(cfg.dests.has_value()) << text;
    }
}

// Windows Notepad begins a file it saves as UTF-8 with a byte order mark.
TEST_F(ConfigFile, OneByteOrderMarkIsPassedOver) {
    LoadReport rep;
    const Config cfg =
        load("\xef\xbb\xbf{\"http\": 6000, \"dests\": [{\"id\": \"a\", \"name\": \"K\xc3\xaanh\"}]}", &rep);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_EQ(cfg.httpPort, 6000);
    ASSERT_TRUE(cfg.dests.has_value());
    ASSERT_EQ(cfg.dests->size(), 1u);
    EXPECT_EQ((*cfg.dests)[0]->settings.name, "K\xc3\xaanh");
    EXPECT_FALSE(encodeConfig(cfg).value().starts_with("\xef\xbb\xbf")) << "never written back";
}

// A lone surrogate escape reads as U+FFFD, as the usual JSON decoders read it,
// instead of making the whole file unreadable.
TEST_F(ConfigFile, LoneSurrogateEscapesReadAsReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string escaped, want;
    } cases[] = {
        {"lone high", R"(a\ud800b)", "a" + fffd + "b"},
        {"lone low", R"(\udc00)", fffd},
        {"upper-case digits", R"(\uDBFF\uDFFFx\uD800)",
         "\xf4\x8f\xbf\xbf"
         "x" +
             fffd},
        {"high then a non-low escape", R"(\ud800\u0041)", fffd + "A"},
        {"high then a plain character", R"(\ud800A)", fffd + "A"},
        {"high then high then low", R"(\ud800\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80"},
        {"low then high", R"(\udc00\ud800)", fffd + fffd},
        {"high at the end", R"(x\ud800)", "x" + fffd},
        {"high then another escape", R"(\ud800\n)", fffd + "\n"},
        {"a pair stays a pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {"an escaped backslash is no escape", R"(\\ud800)", "\\ud800"},
        {"escaped backslash, then an escape", R"(\\\ud800)", "\\" + fffd},
        {"after an escaped quote", R"(\"\ud800)", "\"" + fffd},
        {"non-surrogate escapes unchanged", R"(\u00ea\u0026)", "\xc3\xaa&"},
    };
    for (const auto& c : cases) {
        LoadReport rep;
        const Config cfg = load(R"({"ffmpeg": ")" + c.escaped + R"(", "http": 7, "dests": [{"name": ")" + c.escaped +
                                    R"(", "key": ")" + c.escaped + R"("}]})",
                                &rep);
        EXPECT_FALSE(rep.unreadable) << c.name;
        EXPECT_EQ(cfg.httpPort, 7) << c.name;
        EXPECT_EQ(cfg.ffmpegPath, c.want) << c.name;
        ASSERT_TRUE(cfg.dests && cfg.dests->size() == 1) << c.name;
        EXPECT_EQ((*cfg.dests)[0]->settings.name, c.want) << c.name;
        EXPECT_EQ((*cfg.dests)[0]->settings.key, c.want) << c.name;
    }
    // In a key too; outside strings nothing is rewritten, so bad JSON stays bad.
    EXPECT_EQ(load(R"({"in\ud800": 1, "http": 2})").httpPort, 2);
    for (const std::string bad : {R"({"http": \ud800})", R"({"ffmpeg": "\ud80"})", R"({"ffmpeg": "\ud800)"}) {
        LoadReport rep;
        load(bad, &rep);
        EXPECT_TRUE(rep.unreadable) << bad;
    }
}

TEST_F(ConfigFile, MissingFileIsNotUnreadable) {
    LoadReport rep;
    rep.unreadable = true;
    const Config cfg = loadConfig((dir_ / "none.json").string(), &rep);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_EQ(cfg.httpPort, 0);
    EXPECT_FALSE(cfg.dests.has_value());
    EXPECT_EQ(loadConfig(path_).httpPort, 0);  // no report wanted
}

#ifndef _WIN32
// Something that exists under the path but cannot be read (a socket here,
// which even root cannot open as a file).
TEST_F(ConfigFile, ExistingButUnreadableIsReported) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    LoadReport rep;
    const Config cfg = loadConfig(path_, &rep);
    EXPECT_TRUE(rep.unreadable);
    EXPECT_EQ(cfg.httpPort, 0);
    // A folder under the name is not a file to move aside.
    LoadReport dirRep;
    loadConfig(dir_.string(), &dirRep);
    EXPECT_FALSE(dirRep.unreadable);
}
#endif

TEST_F(ConfigFile, DestinationsFromTheList) {
    const Config cfg = load(R"({"dests": [
        {"id": "5c0e19a7d2", "name": "Kênh chính", "preset": "YouTube",
         "url": "rtmp://a.example/live2", "key": "clear-key", "enabled": true, "extra": [1]},
        null, 5, "x", [{"id": "nested"}],
        {"ID": "b", "NAME": "n", "enabled": "yes", "url": 7},
        {}
    ]})");
    ASSERT_TRUE(cfg.dests.has_value());
    ASSERT_EQ(cfg.dests->size(), 3u);
    const Dest& a = *(*cfg.dests)[0];
    EXPECT_EQ(a.settings.id, "5c0e19a7d2");
    EXPECT_EQ(a.settings.name, "Kênh chính");
    EXPECT_EQ(a.settings.preset, "YouTube");
    EXPECT_EQ(a.settings.url, "rtmp://a.example/live2");
    EXPECT_EQ(a.settings.key, "clear-key");
    EXPECT_TRUE(a.settings.enabled);
    EXPECT_EQ(a.settings.lostKey, "");
    const Dest& b = *(*cfg.dests)[1];
    EXPECT_EQ(b.settings.id, "b");
    EXPECT_EQ(b.settings.name, "n");
    EXPECT_EQ(b.settings.url, "");
    EXPECT_FALSE(b.settings.enabled);
    const Dest& c = *(*cfg.dests)[2];
    EXPECT_EQ(c.settings.id, "");
    EXPECT_FALSE(c.settings.enabled);
    EXPECT_EQ(c.status.state, "");
}

TEST_F(ConfigFile, DestsNullEmptyAndRepeated) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> ids;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"dests": null})", std::nullopt},
        {R"({"dests": []})", V{}},
        {R"({"dests": "none"})", std::nullopt},
        {R"({"dests": {"id": "a"}})", std::nullopt},
        {R"({"dests": {"id": "a"}, "DESTS": [{"id": "b"}]})", std::nullopt},
        {R"({"dests": [null]})", V{}},
        {R"({"dests": [{"id": "a"}], "dests": null})", V{"a"}},
        {R"({"dests": [{"id": "a"}], "dests": [{"id": "b"}, {"id": "c"}]})", V{"b", "c"}},
        {R"({"Dests": [{"id": "a"}], "dests": [{"id": "b"}]})", V{"b"}},
        {R"({"dests": [{"id": "b"}], "DESTS": [{"id": "a"}]})", V{"b"}},
        {R"({"dests": [{"id": "a", "Id": "x", "id": "b"}]})", V{"b"}},
    };
    for (const auto& c : cases) {
        const Config cfg = load(c.text);
        ASSERT_EQ(cfg.dests.has_value(), c.ids.has_value()) << c.text;
        if (!c.ids) continue;
        V got;
        for (const auto& d : *cfg.dests) got.push_back(d->settings.id);
        EXPECT_EQ(got, *c.ids) << c.text;
    }
}

// ---- keys at rest ---------------------------------------------------------------

TEST_F(ConfigFile, KeysSealedFormRoundTripsAndIsMarked) {
    const std::vector<std::string> keys = {"abc",
                                           "live_123?x=1&y=2",
                                           "Khoá luồng ✓",
                                           std::string("\0\xff", 2),
                                           std::string(500, 'k'),
                                           "protected:v1:looks-sealed"};
    for (const std::string& key : keys) {
        const std::string sealed = sealKey(key).value();
        EXPECT_TRUE(isSealed(sealed));
        EXPECT_TRUE(std::regex_match(sealed, sealedPattern)) << sealed;
        // A short key could turn up in the sealed text by chance.
        if (key.size() >= 8) {
            EXPECT_EQ(sealed.find(key), std::string::npos);
        }
        EXPECT_EQ(unsealKey(sealed), key);
    }
}

TEST_F(ConfigFile, KeysEmptyAndClearValues) {
    EXPECT_EQ(sealKey(""), "");
    EXPECT_EQ(unsealKey(""), "");
    EXPECT_FALSE(isSealed(""));
    EXPECT_EQ(unsealKey("plain-key"), "plain-key");
    EXPECT_EQ(unsealKey("Protected:v1:abc"), "Protected:v1:abc");
    EXPECT_FALSE(isSealed("plain-key"));
}

TEST_F(ConfigFile, KeysSealedValuesThatCannotBeTurnedBack) {
    const std::string good = sealKey("abc").value();
    std::string flipped = good;
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    const std::vector<std::string> bads = {"protected:v1:",    "protected:v1:!!!!",     "protected:v1:QUJD",
                                           "protected:v1:QUJ", "protected:v1:QQ==QQ==", flipped};
    for (const std::string& bad : bads) {
        EXPECT_TRUE(isSealed(bad));
        EXPECT_EQ(unsealKey(bad), std::nullopt) << bad;
    }
}

TEST_F(ConfigFile, ClearKeysAreUsedAndRewrittenProtected) {
    Config cfg = load(R"({"inKey": "in-clear", "dests": [{"id": "a", "key": "dest-clear"}]})");
    EXPECT_EQ(cfg.inKey, "in-clear");
    ASSERT_EQ(cfg.dests->size(), 1u);
    EXPECT_EQ((*cfg.dests)[0]->settings.key, "dest-clear");
    completeConfig(cfg, 0, 0);
    saveConfig(path_, cfg);
    const std::string text = read(path_);
    EXPECT_EQ(text.find("in-clear"), std::string::npos);
    EXPECT_EQ(text.find("dest-clear"), std::string::npos);
    const auto lines = splitLines(text);
    EXPECT_TRUE(std::regex_match(stringValue(lines[3]), sealedPattern)) << lines[3];
    EXPECT_TRUE(std::regex_match(stringValue(lines[11]), sealedPattern)) << lines[11];
    const Config again = loadConfig(path_);
    EXPECT_EQ(again.inKey, "in-clear");
    EXPECT_EQ((*again.dests)[0]->settings.key, "dest-clear");
}

// An earlier save may have left a key in the address: it is read as the key,
// written protected, and published to the same address. Beside a key that
// cannot be turned back, the address stays as it was.
TEST_F(ConfigFile, KeyLeftInAnAddressIsReadAsTheKey) {
    const std::string lost = "protected:v1:QUJDREVGR0g=";
    Config cfg = load(R"({"dests": [{"id": "a", "url": "rtmp://h/live/in-address-key", "key": ""},
        {"id": "b", "url": "rtmp://h/live/room", "key": ")" +
                      lost + R"("}]})");
    ASSERT_EQ(cfg.dests->size(), 2u);
    const Dest& a = *(*cfg.dests)[0];
    EXPECT_EQ(a.settings.url, "rtmp://h/live");
    EXPECT_EQ(a.settings.key, "in-address-key");
    EXPECT_EQ(a.target(), "rtmp://h/live/in-address-key");
    EXPECT_EQ((*cfg.dests)[1]->settings.url, "rtmp://h/live/room");
    completeConfig(cfg, 0, 0);
    saveConfig(path_, cfg);
    EXPECT_EQ(read(path_).find("in-address-key"), std::string::npos) << read(path_);
    EXPECT_EQ((*loadConfig(path_).dests)[0]->target(), "rtmp://h/live/in-address-key");
}

TEST_F(ConfigFile, KeyThatCannotBeTurnedBackIsKeptAndWrittenBackUnchanged) {
    const std::string lost = "protected:v1:QUJDREVGR0g=";
    LoadReport rep;
    Config cfg = load(R"({"inKey": ")" + lost + R"(", "dests": [{"id": "a", "key": ")" + lost +
                          R"(", "enabled": true}, {"id": "b", "key": "protected:v1:%%"}]})",
                      &rep);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_TRUE(rep.inKeyLost);
    EXPECT_EQ(cfg.inKey, "");
    ASSERT_EQ(cfg.dests->size(), 2u);
    const Dest& a = *(*cfg.dests)[0];
    EXPECT_EQ(a.settings.key, "");
    EXPECT_EQ(a.settings.lostKey, lost);
    EXPECT_TRUE(a.settings.enabled);
    EXPECT_EQ((*cfg.dests)[1]->settings.lostKey, "protected:v1:%%");

    completeConfig(cfg, 0, 0);
    EXPECT_TRUE(std::regex_match(cfg.inKey, idPattern)) << "a new input key";
    const auto lines = splitLines(encodeConfig(cfg).value());
    EXPECT_EQ(lines[11], "      \"key\": \"" + lost + "\",");
    EXPECT_EQ(lines[19], "      \"key\": \"protected:v1:%%\",");
    EXPECT_EQ(unsealKey(stringValue(lines[3])), cfg.inKey);

    // A key entered later replaces the kept one.
    (*cfg.dests)[0]->settings.key = "new-key";
    const auto after = splitLines(encodeConfig(cfg).value());
    EXPECT_EQ(unsealKey(stringValue(after[11])), "new-key");
}

#ifndef _WIN32
// A file written under another user's protection key: nothing is destroyed.
TEST_F(ConfigFile, FileFromAnotherUserKeepsItsKeys) {
    Config cfg;
    cfg.inKey = "in-key";
    cfg.dests.emplace();
    cfg.dests->push_back(std::make_shared<Dest>());
    cfg.dests->back()->settings.id = "a";
    cfg.dests->back()->settings.key = "dest-key";
    completeConfig(cfg, 0, 0);
    saveConfig(path_, cfg);
    const std::string original = read(path_);
    const std::string storedDestKey = stringValue(splitLines(original)[11]);

    useDataHome("other-user");
    LoadReport rep;
    Config other = loadConfig(path_, &rep);
    EXPECT_TRUE(rep.inKeyLost);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_EQ(other.inKey, "");
    const Dest& d = *(*other.dests)[0];
    EXPECT_EQ(d.settings.key, "");
    EXPECT_EQ(d.settings.lostKey, storedDestKey);
    completeConfig(other, 0, 0);
    saveConfig(path_, other);
    EXPECT_EQ(splitLines(read(path_))[11], splitLines(original)[11]);

    useDataHome("data");  // back to the first user: the destination key still opens
    EXPECT_EQ((*loadConfig(path_).dests)[0]->settings.key, "dest-key");
}
#endif

TEST_F(ConfigFile, InputKeyReportIsClearWhenTheKeyIsFine) {
    LoadReport rep;
    rep.inKeyLost = true;
    const Config cfg = load(R"({"inKey": ")" + sealKey("good").value() + R"("})", &rep);
    EXPECT_FALSE(rep.inKeyLost);
    EXPECT_EQ(cfg.inKey, "good");
}

// ---- the file's layout -------------------------------------------------------------

TEST_F(ConfigFile, LayoutFirstStart) {
    Config cfg;
    completeConfig(cfg, 0, 0);
    const std::string text = encodeConfig(cfg).value();
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "  \"http\": 5310,");
    EXPECT_EQ(lines[2], "  \"inPort\": 1935,");
    EXPECT_TRUE(lines[3].starts_with("  \"inKey\": \"protected:v1:")) << lines[3];
    EXPECT_TRUE(lines[3].ends_with("\",")) << lines[3];
    const auto key = unsealKey(stringValue(lines[3]));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(std::regex_match(*key, idPattern)) << *key;
    EXPECT_EQ(*key, cfg.inKey);
    EXPECT_EQ(lines[4], "  \"ffmpeg\": \"\",");
    EXPECT_EQ(lines[5], "  \"dests\": null");
    EXPECT_EQ(lines[6], "}");
    EXPECT_FALSE(text.ends_with("\n"));
}

std::shared_ptr<Dest> dest(std::string id, std::string name, std::string preset, std::string url, std::string key,
                           bool enabled) {
    auto d = std::make_shared<Dest>();
    d->settings.id = std::move(id);
    d->settings.name = std::move(name);
    d->settings.preset = std::move(preset);
    d->settings.url = std::move(url);
    d->settings.key = std::move(key);
    d->settings.enabled = enabled;
    return d;
}

TEST_F(ConfigFile, LayoutOneDestinationLineByLine) {
    Config cfg;
    cfg.httpPort = 5310;
    cfg.inPort = 1935;
    cfg.inKey = "0123456789";
    cfg.dests.emplace();
    cfg.dests->push_back(
        dest("5c0e19a7d2", "Kênh chính", "YouTube", "rtmp://a.rtmp.youtube.com/live2", "yt-key", true));
    const auto lines = splitLines(encodeConfig(cfg).value());
    const std::vector<std::string> want = {
        "{",
        "  \"http\": 5310,",
        "  \"inPort\": 1935,",
        "",  // the protected input key, checked below
        "  \"ffmpeg\": \"\",",
        "  \"dests\": [",
        "    {",
        "      \"id\": \"5c0e19a7d2\",",
        "      \"name\": \"Kênh chính\",",
        "      \"preset\": \"YouTube\",",
        "      \"url\": \"rtmp://a.rtmp.youtube.com/live2\",",
        "",  // the protected destination key
        "      \"enabled\": true",
        "    }",
        "  ]",
        "}",
    };
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].empty()) continue;
        EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
    }
    EXPECT_TRUE(lines[3].starts_with("  \"inKey\": \"protected:v1:") && lines[3].ends_with("\",")) << lines[3];
    EXPECT_EQ(unsealKey(stringValue(lines[3])), "0123456789");
    EXPECT_TRUE(lines[11].starts_with("      \"key\": \"protected:v1:") && lines[11].ends_with("\",")) << lines[11];
    EXPECT_EQ(unsealKey(stringValue(lines[11])), "yt-key");
}

TEST_F(ConfigFile, LayoutDestsListForms) {
    Config cfg;
    cfg.httpPort = 1;
    cfg.inPort = 2;
    cfg.dests.emplace();  // after the last delete
    std::string text = encodeConfig(cfg).value();
    EXPECT_EQ(text,
              "{\n  \"http\": 1,\n  \"inPort\": 2,\n  \"inKey\": \"\",\n  \"ffmpeg\": \"\",\n"
              "  \"dests\": []\n}");

    cfg.dests->push_back(dest("a", "A", "", "rtmp://x", "", false));
    cfg.dests->push_back(nullptr);
    cfg.dests->push_back(dest("b", "B", "", "rtmps://y", "", true));
    text = encodeConfig(cfg).value();
    EXPECT_NE(text.find("  \"dests\": [\n    {\n      \"id\": \"a\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      \"key\": \"\",\n      \"enabled\": false\n    },\n    {\n"
                        "      \"id\": \"b\",\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("      \"enabled\": true\n    }\n  ]\n}")) << text;
}

TEST_F(ConfigFile, TextsRoundTripThroughTheirEscapes) {
    Config cfg;
    cfg.httpPort = 5310;
    cfg.inPort = 1935;
    cfg.inKey = "k";
    cfg.ffmpegPath = "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe";
    cfg.dests.emplace();
    const std::string url = "rtmps://live.example/app?a=1&b=<2>";
    const std::string name = "Kênh \"chính\"\u2028\t\x01";
    cfg.dests->push_back(dest("id&1", name, "Facebook", url, "k&y", false));
    saveConfig(path_, cfg);
    const std::string text = read(path_);
    EXPECT_NE(text.find(R"("url": "rtmps://live.example/app?a=1\u0026b=\u003c2\u003e",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name": "Kênh \"chính\"\u2028\t\u0001",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("ffmpeg": "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe",)"), std::string::npos);
    LoadReport rep;
    const Config back = loadConfig(path_, &rep);
    EXPECT_FALSE(rep.unreadable);
    EXPECT_EQ(back.ffmpegPath, cfg.ffmpegPath);
    ASSERT_EQ(back.dests->size(), 1u);
    const Dest& d = *(*back.dests)[0];
    EXPECT_EQ(d.settings.id, "id&1");
    EXPECT_EQ(d.settings.url, url);
    EXPECT_EQ(d.settings.name, name);
    EXPECT_EQ(d.settings.key, "k&y");
}

// ---- completing ----------------------------------------------------------------------

TEST_F(ConfigFile, CompleteOverridesThenDefaults) {
    struct Case {
        std::int64_t fileHTTP, fileIn, flagHTTP, flagIn, wantHTTP, wantIn;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 5310, 1935},
        {0, 0, 6000, 1940, 6000, 1940},
        {7000, 1950, 6000, 1940, 6000, 1940},
        {7000, 1950, 0, 0, 7000, 1950},
        {7000, 1950, -1, -1, 7000, 1950},
        {0, 0, -1, -5, 5310, 1935},
        {-1, -2, 0, 0, -1, -2},  // only the exact 0 is replaced
        {-1, 70000, 6000, 0, 6000, 70000},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.httpPort = c.fileHTTP;
        cfg.inPort = c.fileIn;
        cfg.inKey = "k";
        completeConfig(cfg, c.flagHTTP, c.flagIn);
        EXPECT_EQ(cfg.httpPort, c.wantHTTP) << c.fileHTTP << " " << c.flagHTTP;
        EXPECT_EQ(cfg.inPort, c.wantIn) << c.fileIn << " " << c.flagIn;
        EXPECT_EQ(cfg.inKey, "k");
    }
}

TEST_F(ConfigFile, CompleteInputKey) {
    Config cfg;
    completeConfig(cfg, 0, 0);
    EXPECT_TRUE(std::regex_match(cfg.inKey, idPattern)) << cfg.inKey;
    const std::string first = cfg.inKey;
    completeConfig(cfg, 0, 0);
    EXPECT_EQ(cfg.inKey, first) << "a key is kept";
    Config blank;
    blank.inKey = "  ";
    completeConfig(blank, 0, 0);
    EXPECT_EQ(blank.inKey, "  ");
}

TEST(NewID, TenLowercaseHexDigitsFromRandomBytes) {
    std::set<std::string> ids;
    std::set<char> digits;
    for (int i = 0; i < 200; ++i) {
        const std::string id = newID();
        ASSERT_TRUE(std::regex_match(id, idPattern)) << id;
        ids.insert(id);
        digits.insert(id.begin(), id.end());
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(digits.size(), 16u);
}

// ---- saving and moving aside -----------------------------------------------------------

TEST_F(ConfigFile, SaveReplacesTheFileAndLeavesNoTemporary) {
    write("old content");
    write("leftover of an interrupted save", path_ + ".tmp");
    Config cfg;
    completeConfig(cfg, 6000, 1940);
    EXPECT_EQ(saveConfig(path_, cfg), SaveResult::written);
    const auto got = splitLines(read(path_));
    const auto want = splitLines(encodeConfig(cfg).value());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i == 3) continue;  // line 4 holds a freshly protected key
        EXPECT_EQ(got[i], want[i]);
    }
    EXPECT_EQ(got[1], "  \"http\": 6000,");
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    const Config back = loadConfig(path_);
    EXPECT_EQ(back.httpPort, 6000);
    EXPECT_EQ(back.inPort, 1940);
    EXPECT_EQ(back.inKey, cfg.inKey);
#ifndef _WIN32
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileAndSaysWhy) {
    Config cfg;
    cfg.inKey = "in-key-123";
    completeConfig(cfg, 6000, 0);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> arrange;  // in a fresh folder
        std::string path;                              // relative to it
        bool tmpLeft;                                  // something not ours is under the temporary's name
    } cases[] = {
        {"the temporary's name is a folder", [](const fs::path& d) { fs::create_directory(d / "config.json.tmp"); },
         "config.json", true},
        {"the configuration's name is a folder: the rename fails",
         [](const fs::path& d) { fs::create_directories(d / "config.json" / "x"); }, "config.json", false},
        {"a folder that does not exist", [](const fs::path&) {}, "missing/config.json", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir_ / ("case" + std::to_string(n++));
        fs::create_directory(d);
        c.arrange(d);
        const std::string path = (d / c.path).string();
        std::string reason;
        EXPECT_EQ(saveConfig(path, cfg, &reason), SaveResult::notWritten);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find("in-key-123"), std::string::npos);
        EXPECT_EQ(fs::exists(path + ".tmp"), c.tmpLeft);
        EXPECT_FALSE(fs::exists(d / "missing")) << "no folder is made";
    }
    // The old file is untouched.
    write("{\"http\": 7000}");
    fs::create_directory(path_ + ".tmp");
    EXPECT_EQ(saveConfig(path_, cfg), SaveResult::notWritten);
    EXPECT_EQ(read(path_), "{\"http\": 7000}");
}

#ifndef _WIN32
// The reason is the system's own text for the error.
TEST_F(ConfigFile, FailedSaveGivesTheSystemsText) {
    Config cfg;
    completeConfig(cfg, 0, 0);
    std::string reason;
    EXPECT_EQ(saveConfig((dir_ / "missing" / "config.json").string(), cfg, &reason), SaveResult::notWritten);
    EXPECT_EQ(reason, std::strerror(ENOENT));
    fs::create_directory(path_);
    EXPECT_EQ(saveConfig(path_, cfg, &reason), SaveResult::notWritten);
    EXPECT_EQ(reason, std::strerror(EISDIR));
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// A disk that fills up while the temporary is written (here: a file size
// limit, which fails the write the same way): the partial temporary goes,
// the old file stays.
TEST_F(ConfigFile, WriteCutShortRemovesThePartialTemporary) {
    write("{\"http\": 7000}");
    Config cfg;
    completeConfig(cfg, 0, 0);
    const std::string big(4096, 'n');
    cfg.dests.emplace();
    for (int i = 0; i < 4; ++i) cfg.dests->push_back(dest("d" + std::to_string(i), big, "", "rtmp://x", "", false));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string reason;
    const SaveResult result = saveConfig(path_, cfg, &reason);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);

    EXPECT_EQ(result, SaveResult::notWritten);
    EXPECT_EQ(reason, std::strerror(EFBIG));
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    EXPECT_EQ(read(path_), "{\"http\": 7000}");
}
#endif

#ifndef _WIN32
// Without the per-user key (its folder cannot be made) no key can be
// protected: nothing is written rather than a key in clear.
TEST_F(ConfigFile, KeyThatCannotBeProtectedIsNeverWritten) {
    write("{\"http\": 7000}");
    write("a file", (dir_ / "blocked").string());
    useDataHome("blocked/data");
    Config cfg;
    cfg.inKey = "in-key-in-clear";
    completeConfig(cfg, 0, 0);
    EXPECT_EQ(sealKey(cfg.inKey), std::nullopt);
    EXPECT_EQ(encodeConfig(cfg), std::nullopt);
    EXPECT_EQ(saveConfig(path_, cfg), SaveResult::keyUnprotected);
    EXPECT_EQ(read(path_), "{\"http\": 7000}");
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));

    // An empty key needs no protection, but the input key still does.
    cfg.dests.emplace();
    cfg.dests->push_back(std::make_shared<Dest>());
    EXPECT_EQ(saveConfig(path_, cfg), SaveResult::keyUnprotected);

    useDataHome("data");
    EXPECT_EQ(saveConfig(path_, cfg), SaveResult::written);
    EXPECT_EQ(loadConfig(path_).inKey, "in-key-in-clear");
    EXPECT_EQ(read(path_).find("in-key-in-clear"), std::string::npos);
}
#endif

TEST_F(ConfigFile, MoveAsideNamesTheFileByUTCTime) {
    using namespace std::chrono;
    const sys_time<seconds> when = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    write("{\"dests\": [ broken");
    const std::string moved = moveAside(path_, when);
    EXPECT_EQ(moved, path_ + ".bad-20240305-070809");
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read(moved), "{\"dests\": [ broken");

    // Same second again: the earlier copy is not replaced.
    write("second");
    const std::string again = moveAside(path_, when + 400ms);
    EXPECT_EQ(again, path_ + ".bad-20240305-070809-1");
    EXPECT_EQ(read(moved), "{\"dests\": [ broken");
    EXPECT_EQ(read(again), "second");

    EXPECT_EQ(moveAside(path_, when), "") << "nothing left to move";
}

TEST_F(ConfigFile, MoveAsideNowUsesTheCurrentTime) {
    write("x");
    const std::string moved = moveAside(path_);
    const std::regex pattern(std::regex_replace(path_, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                             R"(\.bad-20\d{6}-\d{6})");
    EXPECT_TRUE(std::regex_match(moved, pattern)) << moved;
    EXPECT_EQ(read(moved), "x");
}

}  // namespace
