// Scratch space for tests: a folder of their own, removed at the end, and a
// private home for the key that protects stream keys on Linux, so that no
// test ever touches the user's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace castrel::test {

inline std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return {s.begin(), s.end()};
}

inline std::filesystem::path fromUtf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "test") {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("castrel-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Paths as the program takes them: UTF-8.
    std::string str() const { return utf8(path_); }
    std::string file(const std::string& name) const { return utf8(path_ / fromUtf8(name)); }

private:
    std::filesystem::path path_;
};

// An XDG folder variable pointed at a folder of the test while this lives;
// Windows reads none of them.
class PrivateXdgDir {
public:
    PrivateXdgDir(const char* var, const std::filesystem::path& dir) : var_(var) {
#ifndef _WIN32
        if (const char* old = std::getenv(var)) old_ = old;
        ::setenv(var, dir.string().c_str(), 1);
#endif
        (void)dir;
    }
    ~PrivateXdgDir() {
#ifndef _WIN32
        if (old_)
            ::setenv(var_, old_->c_str(), 1);
        else
            ::unsetenv(var_);
#endif
    }
    PrivateXdgDir(const PrivateXdgDir&) = delete;
    PrivateXdgDir& operator=(const PrivateXdgDir&) = delete;

private:
    const char* var_;
    std::optional<std::string> old_;
};

// Stream keys saved while this lives are protected with a key kept under
// dir; Windows protects them per user and needs nothing.
class PrivateDataHome : PrivateXdgDir {
public:
    explicit PrivateDataHome(const std::filesystem::path& dir) : PrivateXdgDir("XDG_DATA_HOME", dir / "data") {}
};

// The start-at-sign-in entry goes under dir while this lives (Linux: its
// XDG_CONFIG_HOME). Windows keeps it in the registry of the wine prefix the
// tests run in, never a user's own.
class PrivateConfigHome : PrivateXdgDir {
public:
    explicit PrivateConfigHome(const std::filesystem::path& dir) : PrivateXdgDir("XDG_CONFIG_HOME", dir / "config") {}
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace castrel::test
