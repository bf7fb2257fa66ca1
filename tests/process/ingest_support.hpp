// Helpers of the ingest process tests: a temp folder, the log file, a drain
// that takes every chunk a subscriber gets, and polling with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/hub.hpp"
#include "../support/scratch.hpp"

namespace ingest_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using castrel::test::TempDir;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// Polls pred every few milliseconds until it holds or the time is up.
inline bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = 2ms) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

inline double msSince(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Takes every chunk that reaches one subscriber of the hub, on a thread of
// its own, and remembers what a test asks about them.
class Drain {
public:
    explicit Drain(castrel::Hub& hub) : hub_(hub), sub_(hub.subscribe()) {
        th_ = std::jthread([this] { run(); });
    }
    ~Drain() {
        stop_.cancel();
        th_.join();
        hub_.unsubscribe(sub_);
    }

    std::int64_t bytes() const { return bytes_.load(); }
    std::int64_t chunks() const { return chunks_.load(); }
    // Chunks that were not whole 188-byte packets each starting with 0x47.
    std::int64_t misaligned() const { return misaligned_.load(); }
    std::vector<std::uint8_t> data() {
        std::lock_guard lock(mu_);
        return data_;
    }
    // Arrival time of the first chunk after `after`, if any yet.
    bool firstAfter(Clock::time_point after, Clock::time_point* at) {
        std::lock_guard lock(mu_);
        for (auto t : arrivals_)
            if (t >= after) {
                *at = t;
                return true;
            }
        return false;
    }
    void keepData(bool keep) { keep_ = keep; }

private:
    void run() {
        for (;;) {
            castrel::Chunk c;
            auto r = sub_->take(c, Clock::now() + 100ms, stop_);
            if (r == castrel::ChunkQueue::Pop::cancelled) return;
            if (r != castrel::ChunkQueue::Pop::chunk) continue;
            auto now = Clock::now();
            bool whole = !c->empty() && c->size() % castrel::tsPacketSize == 0;
            for (std::size_t i = 0; whole && i < c->size(); i += castrel::tsPacketSize)
                whole = (*c)[i] == castrel::tsSyncByte;
            if (!whole) ++misaligned_;
            bytes_ += static_cast<std::int64_t>(c->size());
            ++chunks_;
            std::lock_guard lock(mu_);
            if (arrivals_.size() < 100000) arrivals_.push_back(now);
            if (keep_) data_.insert(data_.end(), c->begin(), c->end());
        }
    }

    castrel::Hub& hub_;
    std::shared_ptr<castrel::Subscriber> sub_;
    std::atomic<std::int64_t> bytes_{0}, chunks_{0}, misaligned_{0};
    std::atomic<bool> keep_{true};
    std::mutex mu_;
    std::vector<std::uint8_t> data_;
    std::vector<Clock::time_point> arrivals_;
    castrel::Token stop_;
    std::jthread th_;
};

}  // namespace ingest_test
