// Load on the control server. First: many clients polling GET /api/state
// over keep-alive while 20 destinations receive a live-rate stream through the
// hub; prints requests per second, latency percentiles and what the stream
// saw (chunks delivered and dropped, how long push took). Then 16 real relay
// attempts (the fake child as their ffmpeg): how fast GET /api/state and GET /
// are answered alone, and while 32 clients save, start and stop destinations
// as fast as they are answered (every change saved to the file).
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

#include <stdlib.h>
#include <unistd.h>

#include "app.hpp"
#include "control/api.hpp"
#include "control/http_server.hpp"
#include "platform/peer_account.hpp"

using namespace castrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDests = 20;
constexpr std::size_t kChunk = 7520;                            // what the ingest reads at once
constexpr auto kChunkEvery = std::chrono::microseconds(10000);  // about 6 Mbit/s

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

struct Stream {
    std::vector<std::shared_ptr<Subscriber>> subs;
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
            auto s = app.hub.subscribe();
            subs.push_back(s);
            received.push_back(std::make_unique<std::atomic<std::int64_t>>(0));
            auto& d = (*app.cfg.dests)[static_cast<std::size_t>(i)];
            {
                std::lock_guard lock(d->mu);
                d->subscriber = s;
                d->status.state = "live";
                d->status.started = Clock::now();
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
                app.hub.push(chunk);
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
        for (auto& s : subs) app.hub.unsubscribe(s);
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

// Reads one answer from s into buf; false on a closed or failed connection.
bool readAnswer(tcp::socket& s, std::string& buf, bool& ok) {
    boost::system::error_code ec;
    std::size_t headEnd = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return false;
    auto cl = buf.find("Content-Length: ");
    std::size_t length = cl < headEnd ? std::stoul(buf.substr(cl + 16)) : 0;
    while (buf.size() < headEnd + length) {
        char tmp[65536];
        std::size_t n = s.read_some(asio::buffer(tmp), ec);
        if (ec) return false;
        buf.append(tmp, n);
    }
    ok = buf.compare(9, 3, "200") == 0;
    buf.erase(0, headEnd + length);
    return true;
}

// One keep-alive connection sending the requests that next() makes, one
// after another, until told to stop.
template <class Next>
void exchangeLoop(std::uint16_t port, const std::atomic<bool>& stop, PollResult& out, Next next) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::string buf;
    while (!stop) {
        const std::string req = next();
        auto t0 = Clock::now();
        boost::system::error_code ec;
        asio::write(s, asio::buffer(req), ec);
        bool ok = false;
        if (ec || !readAnswer(s, buf, ok)) {
            ++out.failed;
            return;
        }
        if (!ok) ++out.failed;
        out.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
}

std::string getRequest(std::uint16_t port, const char* target) {
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string postRequest(std::uint16_t port, const std::string& target, const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One keep-alive connection polling the state until told to stop.
void poll(std::uint16_t port, const std::atomic<bool>& stop, PollResult& out) {
    const std::string req = getRequest(port, "/api/state");
    exchangeLoop(port, stop, out, [&] { return req; });
}

void printLatency(const char* what, std::vector<PollResult>& results, double elapsed) {
    std::vector<double> all;
    std::int64_t failed = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.millis.begin(), r.millis.end());
        failed += r.failed;
    }
    std::printf("%-28s %zu requests in %.2f s = %.0f req/s, %lld failed\n", what, all.size(), elapsed,
                double(all.size()) / elapsed, static_cast<long long>(failed));
    std::printf("%-28s latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", "", percentile(all, 50),
                percentile(all, 90), percentile(all, 99), percentile(all, 100));
}

void printPush(const char* what, Stream& st) {
    std::printf("%-28s chunks pushed %lld, delivered to %d writers, dropped %lld, slow flag %s\n", what,
                static_cast<long long>(st.pushed.load()), kDests, static_cast<long long>(st.dropped()),
                st.anySlow() ? "SET" : "never");
    std::printf("%-28s push time us: p50 %.1f  p99 %.1f  max %.1f\n", "", percentile(st.pushMicros, 50),
                percentile(st.pushMicros, 99), percentile(st.pushMicros, 100));
}

constexpr int kRelays = 16;

std::unique_ptr<HttpServer> bindFreePort() {
    std::string err;
    auto server = HttpServer::bind(0, err);
    if (!server) std::fprintf(stderr, "bind: %s\n", err.c_str());
    return server;
}

bool allLive(App& app, int n) {
    int live = 0;
    for (int i = 0; i < n; ++i) {
        auto& d = (*app.cfg.dests)[static_cast<std::size_t>(i)];
        std::lock_guard lock(d->mu);
        live += d->status.state == "live";
    }
    return live == n;
}

// GET /api/state (4 clients) and GET / (1 client) for `seconds`, with
// `mutators` clients changing destinations meanwhile.
void measureReads(std::uint16_t port, int mutators, int seconds, const char* label) {
    std::atomic<bool> stop{false};
    std::vector<PollResult> states(4), pages(1), changes(static_cast<std::size_t>(mutators));
    std::vector<std::thread> clients;
    auto t0 = Clock::now();
    for (int i = 0; i < mutators; ++i)
        clients.emplace_back([&, i] {
            // Each client has a destination of its own after the relays:
            // renamed (a save), switched on (a worker and a child), and off.
            const std::string id = "m" + std::to_string(i);
            int step = 0;
            exchangeLoop(port, stop, changes[static_cast<std::size_t>(i)], [&] {
                switch (step++ % 3) {
                    case 0:
                        return postRequest(port, "/api/dest",
                                           R"({"id":")" + id + R"(","name":"Kênh )" + std::to_string(step) +
                                               R"(","url":"rtmp://127.0.0.1:9/live","key":""})");
                    case 1:
                        return postRequest(port, "/api/dest/" + id + "/start", "");
                    default:
                        return postRequest(port, "/api/dest/" + id + "/stop", "");
                }
            });
        });
    for (auto& r : states) clients.emplace_back([&, rp = &r] { poll(port, stop, *rp); });
    const std::string pageReq = getRequest(port, "/");
    clients.emplace_back([&] { exchangeLoop(port, stop, pages[0], [&] { return pageReq; }); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& c : clients) c.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("-- %s\n", label);
    printLatency("  GET /api/state:", states, elapsed);
    printLatency("  GET /:", pages, elapsed);
    if (mutators > 0) printLatency("  saves, starts, stops:", changes, elapsed);
}

// Real relay attempts, each with the fake child as its ffmpeg.
// What the owner check of one new connection costs: the lookup alone, on a
// connection to the server, many times over.
void measureAccountCheck(std::uint16_t port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto end = [](const tcp::endpoint& e) {
        return platform::rules::tcpEndV4(e.address().to_v4().to_bytes(), e.port());
    };
    const auto server = end(s.remote_endpoint()), peer = end(s.local_endpoint());
    std::vector<double> ms;
    bool own = true;
    platform::PeerAccounts accounts;
    for (int i = 0; i < 2000; ++i) {
        auto t0 = Clock::now();
        own = own && accounts.of(server, peer).own;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%-22s %s; lookup p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                "owner check:", own ? "own account" : "NOT SEEN AS OWN", percentile(ms, 50), percentile(ms, 99),
                *std::max_element(ms.begin(), ms.end()));
}

int relayPhase(const std::filesystem::path& dir, int mutators, int seconds) {
    App app;
    app.saver.path = (dir / "relays.json").string();
    app.ffmpeg.path = FAKE_CHILD;
    app.cfg.inPort = 1935;
    app.cfg.inKey = "benchkey00";
    app.cfg.dests.emplace();
    auto add = [&](const std::string& id, const std::string& url, bool on) {
        auto d = std::make_shared<Dest>();
        d->settings.id = id;
        d->settings.name = "Kênh " + id;
        d->settings.url = url;
        d->settings.key = "abcd-efgh-ijkl-mnop-" + id;
        d->settings.enabled = on;
        d->status.state = "off";
        app.cfg.dests->push_back(d);
    };
    for (int i = 0; i < kRelays; ++i) add("r" + std::to_string(i), "fake://relay/progress", true);
    for (int i = 0; i < mutators; ++i) add("m" + std::to_string(i), "rtmp://127.0.0.1:9/live", false);

    auto server = bindFreePort();
    if (!server) return 1;
    const auto port = server->port();
    app.cfg.httpPort = port;
    std::thread serving([&, h = routes(app, port)] { server->serve(h, guard(port), ownAccountOnly()); });

    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        std::vector<std::uint8_t> bytes(kChunk, 0xFF);
        for (std::size_t off = 0; off < kChunk; off += 188) bytes[off] = 0x47;
        auto chunk = std::make_shared<const std::vector<std::uint8_t>>(bytes);
        auto next = Clock::now();
        while (!stop) {
            app.hub.push(chunk);
            next += kChunkEvery;
            std::this_thread::sleep_until(next);
        }
    });
    {
        std::lock_guard lock(app.mu);
        for (int i = 0; i < kRelays; ++i) app.workers.start((*app.cfg.dests)[static_cast<std::size_t>(i)]);
    }
    auto until = Clock::now() + 20s;
    while (!allLive(app, kRelays) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    std::printf("api_bench: %d relays %s, %d mutating clients, %d s per phase\n", kRelays,
                allLive(app, kRelays) ? "live" : "NOT ALL LIVE", mutators, seconds);

    measureReads(port, 0, seconds, "16 live relays, reads alone");
    measureReads(port, mutators, seconds, "16 live relays, while destinations are saved, started and stopped");
    std::printf("  relays still live: %s\n", allLive(app, kRelays) ? "all" : "NOT ALL");

    server->close();
    serving.join();
    stop = true;
    pusher.join();
    app.ctx.cancel();
    app.tasks.joinAll();
    return 0;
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
    // Saves protect keys with a key file of their own, not the user's.
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    {
        App app;
        app.saver.path = (dir / "config.json").string();
        app.cfg.inPort = 1935;
        app.cfg.inKey = "benchkey00";
        app.cfg.dests.emplace();
        for (int i = 0; i < kDests; ++i) {
            auto d = std::make_shared<Dest>();
            d->settings.id = "d" + std::to_string(i);
            d->settings.name = "Kênh số " + std::to_string(i);
            d->settings.preset = "YouTube";
            d->settings.url = "rtmp://a.rtmp.youtube.com/live2";
            d->settings.key = "abcd-efgh-ijkl-mnop-" + std::to_string(i);
            d->settings.enabled = true;
            app.cfg.dests->push_back(d);
        }

        auto server = bindFreePort();
        if (!server) return 1;
        const auto port = server->port();
        std::thread serving([&, h = routes(app, port)] { server->serve(h, guard(port), ownAccountOnly()); });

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

            printLatency("state polling:", results, elapsed);
            printPush("stream while polled:", st);
        }
        measureAccountCheck(port);
        server->close();
        serving.join();
    }
    int status = relayPhase(dir, clients, seconds);
    std::filesystem::remove_all(dir);
    return status;
}
