// One destination: its persisted fields and its live state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "token.hpp"

namespace castrel {

struct sub;

namespace words {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view live = "live";
inline constexpr std::string_view error = "error";
}  // namespace words

namespace texts {
inline constexpr std::string_view waitingForOBS = "Chờ OBS bắt đầu phát";
inline constexpr std::string_view obsStopped = "OBS đã dừng, chờ phát lại";
inline constexpr std::string_view connecting = "Đang kết nối…";
inline constexpr std::string_view noFFmpeg = "Chưa tìm thấy ffmpeg";
inline constexpr std::string_view connectionClosed = "Kết nối bị đóng";
inline constexpr std::string_view keyUnreadable =
    "Không đọc được khoá luồng đã lưu, hãy nhập lại khoá";
}  // namespace texts

struct Dest {
    // Persisted; written under the App mutex and mu.
    std::string ID;
    std::string Name;
    std::string Preset;
    std::string URL;
    std::string Key;  // in clear
    bool Enabled = false;
    // The stored protected key when it could not be turned back: kept and
    // written back unchanged until a new key is entered. Key is empty then.
    std::string LostKey;

    // Runtime, guarded by mu.
    mutable std::mutex mu;
    std::optional<Token> cancel;  // set while a worker runs
    std::shared_ptr<castrel::sub> sub;
    std::string state;
    std::string msg;
    double kbps = 0;
    std::int64_t bytes = 0;
    std::chrono::steady_clock::time_point started{};

    void set(std::string_view state, std::string_view msg);
    // The same, unless the token has fired: a stopped worker's tasks never
    // overwrite what stop (or the next worker) set. True when written.
    bool setIf(const Token& token, std::string_view state, std::string_view msg);
    // The publish URL: URL (scheme in lower case) without trailing "/", then
    // "/" and Key if any.
    std::string target() const;
    bool keyLost() const;
};

// msg with the destination's key masked as "***", cut at 160 bytes plus "…".
std::string cleanMsg(std::string msg, const Dest& dest);
// Every occurrence of secret in msg replaced by "***" (nothing for an empty secret).
std::string maskSecret(std::string msg, std::string_view secret);

}  // namespace castrel
