// The persisted configuration: config.json, keys protected at rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace castrel {

struct Dest;

struct Config {
    std::int64_t httpPort = 0;
    std::int64_t inPort = 0;
    std::string inKey;
    std::string ffmpegPath;
    // nullopt: the file had no list ("dests": null); an empty vector saves as [].
    std::optional<std::vector<std::shared_ptr<Dest>>> dests;
};

// What loading found, beyond the record itself.
struct LoadReport {
    bool unreadable = false;  // the file exists but could not be read or decoded
    bool inKeyLost = false;   // the input key was protected and could not be turned back
};

// Reads and decodes the file at path (the zero record when it cannot).
Config loadConfig(const std::string& path, LoadReport* report = nullptr);
// Applies the command-line overrides (values > 0) and the defaults.
void completeConfig(Config& cfg, std::int64_t httpFlag, std::int64_t inFlag);
// The exact bytes of the file, keys in protected form; nullopt when a key
// cannot be protected, since no key is ever written in clear.
std::optional<std::string> encodeConfig(const Config& cfg);
enum class SaveResult { written, notWritten, keyUnprotected };
// Writes path + ".tmp" (0600, flushed) and renames it over path. When a key
// cannot be protected nothing is written and the file stays as it was. When
// writing or renaming fails the temporary is removed and reason (if given)
// receives the system's text for the error.
SaveResult saveConfig(const std::string& path, const Config& cfg, std::string* reason = nullptr);
// The writing half of saveConfig, for what encodeConfig gave earlier.
SaveResult writeConfig(const std::string& path, const std::optional<std::string>& text, std::string* reason = nullptr);
// Moves an unreadable file aside to path + ".bad-YYYYMMDD-HHMMSS" (UTC; a
// "-N" is added should that name be taken already). Returns the new name, or
// empty when the move failed.
std::string moveAside(const std::string& path);
std::string moveAside(const std::string& path, std::chrono::system_clock::time_point now);

// Protected form of a key as stored in the file: "protected:v1:" and the
// base64 of the platform's per-user protection. The empty key is stored as
// the empty string, not protected: there is nothing to hide and nothing to
// lose. nullopt when the platform's protection is not available.
std::optional<std::string> sealKey(const std::string& clear);
// The clear key from its stored form. A value that is not in protected form
// is the clear key itself; nullopt when it is protected but cannot be turned back.
std::optional<std::string> unsealKey(const std::string& stored);
bool isSealed(const std::string& stored);

// 10 lowercase hexadecimal digits from 5 cryptographic random bytes.
std::string newID();

}  // namespace castrel
