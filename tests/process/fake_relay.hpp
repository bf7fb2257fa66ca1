// The fake child's stand-in for a relay ffmpeg, included by fake_child.cpp.
// It is chosen when the arguments start like a relay child's ("-hide_banner")
// and the target, the last argument, is a fake relay address; what it does
// is read from that target:
//   fake://relay/STEP/STEP/.../KEY
// with the steps run in order (anything else, such as the key, is ignored):
//   progress    read stdin to its end, a progress block after every read
//               (bitrate, total_size, progress=continue), a last one with
//               progress=end
//   zero        the same, but total_size stays 0: nothing "written" yet
//   chatty      the same as progress, with 50 blocks after every read, so
//               that the reader has many lines to go through
//   refuse      "<target>: Connection refused" on stderr, the way ffmpeg
//               quotes the URL it could not reach, key included
//   stderr=TEXT TEXT and a line end on stderr
//   sleep=MS    sleep
//   exit=N      exit at once with code N
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace fake_relay {

inline bool emit(std::FILE* f, const std::string& s) {
    return std::fwrite(s.data(), 1, s.size(), f) == s.size() && std::fflush(f) == 0;
}

inline void progress(bool reportBytes, int repeat = 1) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    std::vector<char> buf(65536);
    auto block = [&](const char* state) {
        std::uint64_t shown = reportBytes ? total : 0;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string rate =
            shown == 0 || secs <= 0 ? "N/A" : std::to_string(double(shown) * 8 / 1000 / secs) + "kbits/s";
        return emit(stdout, "bitrate=" + rate + "\ntotal_size=" + std::to_string(shown) + "\nprogress=" + state + "\n");
    };
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
        if (n == 0) break;
        total += n;
        for (int i = 0; i < repeat; ++i)
            if (!block("continue")) return;
    }
    block("end");
}

inline const std::string prefix = "fake://relay/";

inline bool isRelayCall(const std::vector<std::string>& args) {
    return args.size() > 2 && args[1] == "-hide_banner" && args.back().rfind(prefix, 0) == 0;
}

inline int play(const std::vector<std::string>& args) {
    const std::string& target = args.back();
    std::vector<std::string> steps;
    for (std::size_t from = prefix.size(); from <= target.size();) {
        std::size_t slash = target.find('/', from);
        if (slash == std::string::npos) slash = target.size();
        steps.push_back(target.substr(from, slash - from));
        from = slash + 1;
    }
    for (const std::string& step : steps) {
        auto eq = step.find('=');
        std::string name = step.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
        if (step == "progress") {
            progress(true);
        } else if (step == "chatty") {
            progress(true, 50);
        } else if (step == "zero") {
            progress(false);
        } else if (step == "refuse") {
            emit(stderr, target + ": Connection refused\n");
        } else if (name == "stderr") {
            emit(stderr, value + "\n");
        } else if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
        } else if (name == "exit") {
            std::fflush(nullptr);
            return static_cast<int>(std::stol(value));
        }
    }
    return 0;
}

}  // namespace fake_relay
