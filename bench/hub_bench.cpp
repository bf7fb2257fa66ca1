// Costs of the hub's fan-out against a plain copy of one chunk.
//
// Every figure comes from one run, and the summary at the end gives the
// ratios to the memcpy baseline of that same run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/ts_builder.hpp"
#include "media/hub.hpp"

using namespace castrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t chunkBytes = 7520;
// Pushes timed in one iteration; small enough that a drained subscriber
// stays on the pass-through path (256 * 7520 bytes < 3 MiB).
constexpr int batch = 256;

Chunk realisticChunk() { return tsb::chunk(tsb::realisticPackets()); }

// A chunk of audio only: on the filtering path every packet is kept, the
// most copying that path can do.
Chunk audioChunk() {
    std::vector<tsb::Packet> v;
    for (int i = 0; i < 40; ++i) v.push_back(tsb::audio(tsb::audioPID, i % 8 == 0, i));
    return tsb::chunk(v);
}

void learnTables(Hub& h) {
    h.push(tsb::chunk({tsb::pat({{1, tsb::pmtPID}}),
                       tsb::pmt(tsb::pmtPID, {{tsb::streamH264, tsb::videoPID}, {tsb::streamAAC, tsb::audioPID}})}));
}

void BM_CopyChunk(benchmark::State& state) {
    const Chunk src = realisticChunk();
    std::vector<std::uint8_t> dst(chunkBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src->data(), chunkBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkBytes));
}
// Every figure is the minimum of a few repetitions, so that work of other
// processes on the machine disturbs the ratios as little as it can.
double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(3)->ComputeStatistics("min", minOf)->DisplayAggregatesOnly(true)->MinTime(0.2);
}

BENCHMARK(BM_CopyChunk)->Apply(repeated);

// What the filtering path must at least do: a fresh buffer of the chunk's size.
void BM_AllocCopyChunk(benchmark::State& state) {
    const Chunk src = realisticChunk();
    for (auto _ : state) {
        auto out = std::make_shared<std::vector<std::uint8_t>>(src->begin(), src->end());
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(BM_AllocCopyChunk)->Apply(repeated);

// A copy into memory that is not in cache, as a filtered chunk that joins a
// queue of megabytes is: destinations rotate through 32 MB.
void BM_CopyChunkCold(benchmark::State& state) {
    const Chunk src = realisticChunk();
    constexpr std::size_t slots = 4096;
    std::vector<std::uint8_t> dst(slots * chunkBytes);
    std::size_t k = 0;
    for (auto _ : state) {
        std::memcpy(dst.data() + k * chunkBytes, src->data(), chunkBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        k = (k + 1) % slots;
    }
}
BENCHMARK(BM_CopyChunkCold)->Apply(repeated);

// The floors of the fan-out: each pass-through subscriber costs a reference
// count, a queued count and a queue lock; each push reads the clock.
void BM_AtomicAdd(benchmark::State& state) {
    std::atomic<std::int64_t> a{0};
    for (auto _ : state) a.fetch_add(7520);
    benchmark::DoNotOptimize(a.load());
}
BENCHMARK(BM_AtomicAdd)->Apply(repeated);

void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}
BENCHMARK(BM_ClockRead)->Apply(repeated);

// Pushes in timed batches; between batches every queue is drained, untimed.
// filtering: queued set above the pass-through limit before the first push;
// draining gives back exactly what push added, so it stays there.
void pushBatches(benchmark::State& state, const Chunk& c, bool filtering) {
    const int n = static_cast<int>(state.range(0));
    Hub hub;
    learnTables(hub);
    std::vector<std::shared_ptr<Subscriber>> subs;
    for (int i = 0; i < n; ++i) subs.push_back(hub.subscribe());
    if (filtering)
        for (auto& s : subs) s->queued = passLimit + 1;

    double totalNs = 0;
    std::int64_t pushes = 0, passed = 0, filtered = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) hub.push(c);
        const auto t1 = Clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        state.SetIterationTime(ns * 1e-9);
        totalNs += ns;
        pushes += batch;

        Chunk got;
        for (auto& s : subs)
            while (s->take(got, t1, {}) == ChunkQueue::Pop::chunk) (got == c ? passed : filtered)++;
    }
    state.counters["ns_per_chunk"] = totalNs / static_cast<double>(pushes);
    state.counters["ns_per_sub"] = totalNs / static_cast<double>(pushes) / n;
    state.counters["passed_pct"] = 100.0 * static_cast<double>(passed) / static_cast<double>(passed + filtered);
    state.SetItemsProcessed(pushes);
}

// The stream reader alone, as push runs it on every chunk: with the push
// figures above it gives the hub's cost with and without the reading.
void BM_StreamReader(benchmark::State& state) {
    const Chunk c = realisticChunk();
    const PmtStreams streams{tsb::videoPID, streamType::h264, tsb::audioPID, streamType::aacADTS};
    StreamReader reader;
    auto now = Clock::now();
    for (auto _ : state) {
        reader.chunk(*c, streams, now);
        now += std::chrono::milliseconds(20);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkBytes));
}
BENCHMARK(BM_StreamReader)->Apply(repeated);

void BM_PushPass(benchmark::State& state) { pushBatches(state, realisticChunk(), false); }
BENCHMARK(BM_PushPass)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Apply(repeated);

void BM_PushFilter(benchmark::State& state) { pushBatches(state, realisticChunk(), true); }
BENCHMARK(BM_PushFilter)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Apply(repeated);

void BM_PushFilterKeepAll(benchmark::State& state) { pushBatches(state, audioChunk(), true); }
BENCHMARK(BM_PushFilterKeepAll)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Apply(repeated);

// Four subscribers drained by real threads, as chunk writers would; the
// producer pushes distinct chunks as fast as it can.
void BM_PushConsumers(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Hub hub;
    learnTables(hub);
    std::vector<Chunk> pool;
    for (int i = 0; i < 512; ++i) pool.push_back(realisticChunk());

    std::vector<std::shared_ptr<Subscriber>> subs;
    std::vector<std::atomic<std::int64_t>> unchanged(static_cast<std::size_t>(n)), other(static_cast<std::size_t>(n));
    std::vector<std::jthread> consumers;
    Token stop;
    for (int i = 0; i < n; ++i) {
        subs.push_back(hub.subscribe());
        consumers.emplace_back([&, i, s = subs.back(), st = stop] {
            Chunk c;
            std::int64_t same = 0, changed = 0;
            for (;;) {
                const auto r = s->take(c, Clock::now() + std::chrono::seconds(1), st);
                if (r == ChunkQueue::Pop::cancelled) break;
                if (r != ChunkQueue::Pop::chunk) continue;
                (c->size() == chunkBytes ? same : changed)++;
                c.reset();
            }
            unchanged[static_cast<std::size_t>(i)] = same;
            other[static_cast<std::size_t>(i)] = changed;
        });
    }

    std::size_t k = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        hub.push(pool[k]);
        k = (k + 1) % pool.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.cancel();
    for (auto& t : consumers) t.join();

    std::int64_t same = 0, changed = 0;
    for (int i = 0; i < n; ++i) {
        same += unchanged[static_cast<std::size_t>(i)];
        changed += other[static_cast<std::size_t>(i)];
    }
    const double pushed = static_cast<double>(state.iterations()) * chunkBytes;
    state.counters["GBps_in"] = pushed / secs / 1e9;
    state.counters["GBps_out"] = pushed * n / secs / 1e9;
    state.counters["passed_pct"] = 100.0 * static_cast<double>(same) / static_cast<double>(state.iterations() * n);
    state.counters["filtered_pct"] = 100.0 * static_cast<double>(changed) / static_cast<double>(state.iterations() * n);
    state.SetBytesProcessed(static_cast<std::int64_t>(pushed));
}
BENCHMARK(BM_PushConsumers)->Arg(4)->UseRealTime()->Apply(repeated)->MinTime(0.5);

// A subscriber joining while the hub holds a GOP of 2 s at 6 Mbit/s (one
// chunk with the key frame, then chunks without one): what Sub costs, under
// the hub's lock, to queue it. The first chunk and the tables are copied once
// for every subscriber; the rest are shared.
Chunk chunkWithoutKey() {
    std::vector<tsb::Packet> v = tsb::realisticPackets();
    v[2] = tsb::pesStart(tsb::videoPID, false, 0);
    return tsb::chunk(v);
}

void BM_SubWithGop(benchmark::State& state) {
    Hub hub;
    learnTables(hub);
    hub.push(realisticChunk());
    const Chunk rest = chunkWithoutKey();
    const std::int64_t gopBytes = 6'000'000 / 8 * 2;
    for (std::int64_t b = chunkBytes; b + static_cast<std::int64_t>(chunkBytes) <= gopBytes; b += chunkBytes)
        hub.push(rest);
    std::int64_t queued = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto s = hub.subscribe();
        queued = s->queued.load();
        chunks = s->ch.size();
        hub.unsubscribe(s);
    }
    state.counters["gop_MB"] = static_cast<double>(queued) / 1e6;
    state.counters["gop_chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SubWithGop)->Apply(repeated);

// Keeps every run's figures for the summary.
class Capture : public benchmark::ConsoleReporter {
public:
    struct Fig {
        double ns = 0;
        std::map<std::string, double> c;
    };
    // By name; with repetitions, the minimum over them (the least disturbed
    // by other work on the machine).
    std::map<std::string, Fig> figs;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool isMin = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if (r.run_type != Run::RT_Iteration && !isMin) continue;
            const std::string name = r.run_name.str();
            if (!isMin && mins.count(name)) continue;
            if (isMin) mins.insert(name);
            Fig f;
            f.ns = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                   benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto& [k, v] : r.counters) f.c[k] = v.value;
            figs[name] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> mins;
};

void summary(const Capture& cap) {
    auto get = [&](const std::string& name) -> const Capture::Fig* {
        // Names carry suffixes such as /manual_time; match on the front.
        auto it = cap.figs.lower_bound(name);
        if (it == cap.figs.end() || it->first.compare(0, name.size(), name) != 0) return nullptr;
        return &it->second;
    };
    const auto* copy = get("BM_CopyChunk");
    if (!copy) return;
    const double base = copy->ns;
    std::printf("\nsummary, minimum of the repetitions (baseline: memcpy of one %zu-byte chunk = %.1f ns)\n",
                chunkBytes, base);
    auto ref = [&](const char* what, const char* name) {
        if (const auto* f = get(name)) std::printf("  %-44s %8.1f ns  = %.2f x copy\n", what, f->ns, f->ns / base);
    };
    ref("allocate + copy one chunk (hot)", "BM_AllocCopyChunk");
    ref("memcpy into memory out of cache", "BM_CopyChunkCold");
    ref("one atomic read-modify-write", "BM_AtomicAdd");
    ref("one clock read", "BM_ClockRead");

    auto line = [&](const char* what, const char* bench, const char* subs, double goal) {
        const auto* f = get(std::string(bench) + "/" + subs + "/");
        if (!f) return;
        const double perSub = f->c.at("ns_per_sub");
        std::printf("  %-15s subs=%-3s %8.1f ns/chunk %7.1f ns/sub = %.3f x copy (goal <= %.2f: %s)\n", what, subs,
                    f->c.at("ns_per_chunk"), perSub, perSub / base, goal, perSub / base <= goal ? "met" : "NOT met");
    };
    auto marginal = [&](const char* what, const char* bench, double goal) {
        const auto* a = get(std::string(bench) + "/1/");
        const auto* b = get(std::string(bench) + "/16/");
        if (!a || !b) return;
        const double m = (b->c.at("ns_per_chunk") - a->c.at("ns_per_chunk")) / 15;
        std::printf("  %-15s each subscriber beyond the first: %.1f ns = %.3f x copy (goal <= %.2f: %s)\n", what, m,
                    m / base, goal, m / base <= goal ? "met" : "NOT met");
    };
    if (const auto* r = get("BM_StreamReader"); r && get("BM_PushPass/1/")) {
        const double with = get("BM_PushPass/1/")->c.at("ns_per_chunk");
        std::printf(
            "  %-44s %8.1f ns  = %.2f x copy; push to 1 subscriber %.1f ns with it, %.1f ns without "
            "(%.0f%% of it)\n",
            "stream reader, per chunk", r->ns, r->ns / base, with, with - r->ns, 100.0 * r->ns / with);
    }
    for (const char* n : {"1", "4", "16"}) line("pass-through", "BM_PushPass", n, 0.25);
    marginal("pass-through", "BM_PushPass", 0.25);
    for (const char* n : {"1", "4", "16"}) line("filter", "BM_PushFilter", n, 2.0);
    marginal("filter", "BM_PushFilter", 2.0);
    for (const char* n : {"1", "4", "16"}) line("filter keep-all", "BM_PushFilterKeepAll", n, 2.0);
    marginal("filter keep-all", "BM_PushFilterKeepAll", 2.0);

    if (const auto* g = get("BM_SubWithGop")) {
        std::printf(
            "  a new subscriber starting with a %.2f MB GOP of %.0f chunks: %.1f us (Sub and Unsub, "
            "under the hub's lock)\n",
            g->c.at("gop_MB"), g->c.at("gop_chunks"), g->ns / 1000);
    }
    if (const auto* c = get("BM_PushConsumers/4/")) {
        const double gbps = static_cast<double>(chunkBytes) / c->ns;  // from the fastest repetition
        std::printf(
            "  4 real consumers: %.2f GB/s pushed, %.2f GB/s delivered, %.1f%% of chunks unchanged, "
            "%.1f%% filtered (worst repetition) (goal >= 1 GB/s: %s; %.0f x a 6 Mbit/s stream)\n",
            gbps, gbps * 4, c->c.at("passed_pct"), c->c.at("filtered_pct"), gbps >= 1.0 ? "met" : "NOT met",
            gbps * 1e9 * 8 / 6e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Draining whole queues between timed batches frees megabytes at the top
    // of the heap at once; glibc would hand them back to the kernel and fault
    // them in again on the next batch, a cost of this harness and not of the
    // hub (a consumer frees chunks oldest first, as they come).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Capture cap;
    benchmark::RunSpecifiedBenchmarks(&cap);
    summary(cap);
    benchmark::Shutdown();
    return 0;
}
