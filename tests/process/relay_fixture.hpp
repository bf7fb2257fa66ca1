// What the relay and race tests share: an App whose ffmpeg is the fake child,
// a hub on a clock that can jump ahead, and a feeder pushing chunks into it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"

namespace castrel::testing_relay {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

inline std::string nativePath(std::string p) {
#ifdef _WIN32
    // The build hands us a path of the Linux side; wine shows it as drive Z:.
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
}

inline bool eventually(const std::function<bool()>& cond, ms limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

struct Shown {
    std::string state, msg;
    double kbps = 0;
    std::int64_t bytes = 0;
    std::chrono::steady_clock::time_point started{};
    std::shared_ptr<Subscriber> s;
    bool running = false;
};

inline Shown shown(const Dest& d) {
    std::lock_guard lock(d.mu);
    return {d.status.state,   d.status.msg, d.status.kbps,       d.status.bytes,
            d.status.started, d.subscriber, d.cancel.has_value()};
}

// The monotonic clock of the hub, plus an offset the test moves forward to
// make the input look gone at once.
struct JumpClock {
    std::atomic<std::int64_t> offsetNs{0};
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offsetNs.load());
    }
    void jump(std::chrono::nanoseconds d) { offsetNs += d.count(); }
};

// A chunk of TS null packets.
inline Chunk nullChunk(std::size_t packets = 40) {
    auto v = std::make_shared<std::vector<std::uint8_t>>(packets * 188, 0xFF);
    for (std::size_t i = 0; i < packets; ++i) {
        std::uint8_t* p = v->data() + i * 188;
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
    }
    return v;
}

// Pushes a chunk into the hub every `every` while running.
class Feeder {
public:
    ~Feeder() { stop(); }
    // The hub outlives the feeder's thread: stop() comes first.
    void start(Hub& hub, ms every = 2ms) {
        if (thread_.joinable()) return;
        thread_ = std::jthread([this, &hub, every](std::stop_token st) {
            Chunk c = nullChunk();
            while (!st.stop_requested()) {
                hub.push(c);
                pushed_ += static_cast<std::int64_t>(c->size());
                std::this_thread::sleep_for(every);
            }
        });
    }
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    std::int64_t pushed() const { return pushed_.load(); }

private:
    std::atomic<std::int64_t> pushed_{0};
    std::jthread thread_;
};

class RelayFixture : public ::testing::Test {
protected:
    RelayFixture() {
        app.ffmpeg.path = nativePath(FAKE_CHILD);
        app.timing.tick = 50ms;
        app.timing.noInput = 10ms;
        app.timing.noFFmpeg = 10ms;
        app.timing.keyLostRecheck = 10ms;
        app.timing.backoffFirst = 20ms;
        app.timing.backoffDoubleBelow = 100ms;
        app.timing.longAttempt = 10s;
        d->settings.id = "d1";
        d->settings.url = "fake://relay/progress";
        d->settings.key = "sk_live_SECRET";
    }
    ~RelayFixture() override {
        feeder.stop();
        app.ctx.cancel();
        app.tasks.joinAll();
    }

    void feed() { feeder.start(app.hub); }
    // Makes the hub not live until the next push.
    void inputGone() { clock->jump(liveWindow + 1s); }

    static HubClocks clocksOf(const std::shared_ptr<JumpClock>& clock) {
        HubClocks clocks;
        clocks.mono = [clock] { return clock->now(); };
        return clocks;
    }

    std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
    App app{clocksOf(clock)};
    std::shared_ptr<Dest> d = std::make_shared<Dest>();
    Feeder feeder;
};

}  // namespace castrel::testing_relay
