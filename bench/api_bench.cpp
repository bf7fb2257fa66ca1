// Load on the control server: many clients polling GET /api/state over
// keep-alive while 20 destinations receive a live-rate stream through the hub.
// Prints requests per second and latency percentiles, and what the stream
// saw: chunks delivered, chunks dropped, and how long push took.
//
//   api_bench [clients=32] [seconds=5]   (options starting with "--" are ignored)
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api.hpp"
#include "app.hpp"
#include "http_server.hpp"

using namespace castrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDests = 20;
constexpr std::size_t kChunk = 7520;                 // what the ingest reads at once
constexpr auto kChunkEvery = std::chrono::microseconds(10000);  // about 6 Mbit/s

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

struct Stream {
    std::vector<std::shared_ptr<sub>> subs;
    std::vector<std::thread> writers;
    std::thread pusher;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> pushed{0};
    std::vector<std::unique_ptr<std::atomic<std::int64_t>>> received;
    std::vector<double> pushMicros;

    // The stream of one relay attempt per destination: a chunk writer that
    // takes every chunk as a relay child's stdin would.
    void begin(App& app) {
        for (int i = 0; i < kDests; ++i) {
            auto s = app.hub->Sub();
            subs.push_back(s);
            received.push_back(std::make_unique<std::atomic<std::int64_t>>(0));
            auto& d = (*app.cfg.Dests)[static_cast<std::size_t>(i)];
            {
                std::lock_guard lock(d->mu);
                d->sub = s;
                d->state = "live";
                d->started = Clock::now();
            }
            writers.emplace_back([this, s, n = received.back().get()] {
                Token never;
                while (!stop) {
                    Chunk c;
                    if (s->take(c, Clock::now() + 50ms, never) == ChunkQueue::Pop::chunk) ++*n;
                }
            });
        }
        pusher = std::thread([this, &app] {
            auto next = Clock::now();
            std::vector<std::uint8_t> bytes(kChunk, 0xFF);
            for (std::size_t off = 0; off < kChunk; off += 188) bytes[off] = 0x47;
            while (!stop) {
                auto chunk = std::make_shared<const std::vector<std::uint8_t>>(bytes);
                auto t0 = Clock::now();
                app.hub->push(chunk);
                pushMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                ++pushed;
                next += kChunkEvery;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void end(App& app) {
        stop = true;
        pusher.join();
        for (auto& w : writers) w.join();
        for (auto& s : subs) app.hub->Unsub(s);
    }
    std::int64_t dropped() const {
        std::int64_t lost = 0;
        for (auto& r : received) lost += pushed - r->load();
        return lost;
    }
    bool anySlow() const {
        return std::any_of(subs.begin(), subs.end(), [](auto& s) { return s->lastSkip.load() != 0; });
    }
};

struct PollResult {
    std::vector<double> millis;
    std::int64_t failed = 0;
};

// One keep-alive connection polling the state until told to stop.
void poll(std::uint16_t port, const std::atomic<bool>& stop, PollResult& out) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string buf;
    while (!stop) {
        auto t0 = Clock::now();
        boost::system::error_code ec;
        asio::write(s, asio::buffer(req), ec);
        std::size_t headEnd = ec ? 0 : asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) {
            ++out.failed;
            return;
        }
        auto cl = buf.find("Content-Length: ");
        std::size_t length = cl < headEnd ? std::stoul(buf.substr(cl + 16)) : 0;
        while (buf.size() < headEnd + length) {
            char tmp[65536];
            std::size_t n = s.read_some(asio::buffer(tmp), ec);
            if (ec) {
                ++out.failed;
                return;
            }
            buf.append(tmp, n);
        }
        if (buf.compare(9, 3, "200") != 0) ++out.failed;
        buf.erase(0, headEnd + length);
        out.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
}

void printPush(const char* what, Stream& st) {
    std::printf("%-28s chunks pushed %lld, delivered to %d writers, dropped %lld, slow flag %s\n", what,
                static_cast<long long>(st.pushed.load()), kDests, static_cast<long long>(st.dropped()),
                st.anySlow() ? "SET" : "never");
    std::printf("%-28s push time us: p50 %.1f  p99 %.1f  max %.1f\n", "", percentile(st.pushMicros, 50),
                percentile(st.pushMicros, 99), percentile(st.pushMicros, 100));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).substr(0, 2) != "--") numbers.push_back(std::atoi(argv[i]));
    const int clients = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 32;
    const int seconds = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 5;

    auto dir = std::filesystem::temp_directory_path() / ("castrel-api-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        App app;
        app.path = (dir / "config.json").string();
        app.cfg.InPort = 1935;
        app.cfg.InKey = "benchkey00";
        app.cfg.Dests.emplace();
        for (int i = 0; i < kDests; ++i) {
            auto d = std::make_shared<Dest>();
            d->ID = "d" + std::to_string(i);
            d->Name = "Kênh số " + std::to_string(i);
            d->Preset = "YouTube";
            d->URL = "rtmp://a.rtmp.youtube.com/live2";
            d->Key = "abcd-efgh-ijkl-mnop-" + std::to_string(i);
            d->Enabled = true;
            app.cfg.Dests->push_back(d);
        }

        std::string err;
        auto server = HttpServer::bind(0, err);
        if (!server) {
            std::fprintf(stderr, "bind: %s\n", err.c_str());
            return 1;
        }
        const auto port = server->port();
        std::thread serving([&, h = routes(app, port)] { server->serve(h); });

        std::printf("api_bench: %d destinations, %d keep-alive clients, %d s per phase\n", kDests, clients, seconds);

        {  // the stream alone
            Stream st;
            st.begin(app);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            st.end(app);
            printPush("stream alone:", st);
        }
        {  // the stream while the state is polled
            Stream st;
            st.begin(app);
            std::atomic<bool> stop{false};
            std::vector<PollResult> results(static_cast<std::size_t>(clients));
            std::vector<std::thread> pollers;
            auto t0 = Clock::now();
            for (auto& r : results) pollers.emplace_back([&, rp = &r] { poll(port, stop, *rp); });
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            stop = true;
            for (auto& p : pollers) p.join();
            double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            st.end(app);

            std::vector<double> all;
            std::int64_t failed = 0;
            for (auto& r : results) {
                all.insert(all.end(), r.millis.begin(), r.millis.end());
                failed += r.failed;
            }
            std::printf("state polling:               %zu requests in %.2f s = %.0f req/s, %lld failed\n", all.size(),
                        elapsed, double(all.size()) / elapsed, static_cast<long long>(failed));
            std::printf("%-28s latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", "", percentile(all, 50),
                        percentile(all, 90), percentile(all, 99), percentile(all, 100));
            printPush("stream while polled:", st);
        }
        server->close();
        serving.join();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
