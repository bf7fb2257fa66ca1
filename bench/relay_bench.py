#!/usr/bin/env python3
"""Relay benchmark: the real pipeline (publisher -> ingest child -> our
process -> relay children -> nginx receivers) against nginx's own `push`
relay receiving the same publisher and pushing to the same receivers.

A 1080p30 H.264 + AAC clip at 6 Mbit/s is encoded once into the build folder
and published in real time (-re, -c copy). Per number of destinations it
prints: CPU seconds per second of stream of our process alone and of all its
ffmpeg children together, the reference nginx's CPU seconds per second of
stream, the ratios, our peak resident memory (VmHWM), the time from the
publisher's start to every destination "live" in /api/state, and what each
receiver recorded against what was published.

    bench/relay_bench.py [--build build/linux] [--dests 1,4,8] [--seconds 30]
"""

import argparse
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import Nginx, Program, Stack, TempDir, tcp_listening, wait_until  # noqa: E402
from system_support import (CpuMeter, FilePublisher, PushingNginx, encode_clip,  # noqa: E402
                            io_calls, locate, memory_and_threads, process_cpu, recording_of, tracks)

FPS = 30
GOP = 2 * FPS
VIDEO_KBPS = 5840
AUDIO_KBPS = 160
STREAM = "bench"


def receiver_apps(n):
    return [f"r{i}" for i in range(1, n + 1)]


def wait_publishing(ngx, apps, t0, timeout=20):
    """Seconds from t0 until each receiving application lists the stream."""
    seen = {}

    def all_in():
        streams = ngx.streams()
        now = time.monotonic()
        for app in apps:
            st = streams.get((app, STREAM))
            if app not in seen and st and st["publishing"]:
                seen[app] = now - t0
        return len(seen) == len(apps)
    wait_until(all_in, timeout, 0.02, "every receiver to get the stream")
    return [seen[a] for a in apps]


def compare(ngx, apps, src):
    """Per receiver: what its recording holds against the clip."""
    out = []
    for app in apps:
        got = tracks(recording_of(ngx, app, STREAM))
        v, a = got["video"], got["audio"]
        where = locate(v, src["video"])
        out.append({
            "lost_start": where[0] if where else None, "lost_end": where[1] if where else None,
            "video": len(v), "audio": len(a),
            "bytes": v.bytes + a.bytes,
            "video_gaps": len(v.gaps(1 / FPS)),
            "audio_gaps": len(a.gaps(1024 / 48000)),
            # A frame received twice shows as a time stamp that does not rise.
            "repeats": sum(1 for t in (v, a) for i in range(1, len(t.dts)) if t.dts[i] <= t.dts[i - 1]),
            "starts_on_key": bool(v.key and v.key[0]),
            "file": os.path.getsize(recording_of(ngx, app, STREAM)),
        })
    return out


def run_ours(exe, clip, n, tmp, stream_seconds):
    harness.EXE = exe
    with Stack() as st:
        ngx = st.own(Nginx(tmp.sub(f"ours{n}-receiver"), apps=receiver_apps(n), record=True).start())
        prog = st.own(Program(tmp.sub(f"ours{n}-program")).start())
        api = prog.api
        ids = [api.add_started(app, ngx.url(app), STREAM) for app in receiver_apps(n)]
        wait_until(lambda: all(d["msg"] == "Chờ OBS bắt đầu phát" for d in api.state()["dests"]),
                   10, what="every destination to wait for input")
        wait_until(lambda: tcp_listening(prog.in_port), 10, what="the ingest to listen")

        meter = CpuMeter(prog.pid)
        io0 = io_calls(prog.pid)
        pub = st.own(FilePublisher(prog.ingest_url, clip, log_path=os.path.join(tmp.path, f"pub{n}.log")))
        pub.start_when_accepted()
        t0 = pub.started_at
        live_at, connecting_at, input_at = {}, {}, []

        def all_live():
            now = time.monotonic()
            state = api.state()
            if state["input"] and not input_at:
                input_at.append(now - t0)
            for d in state["dests"]:
                if d["state"] == "connecting":
                    connecting_at.setdefault(d["id"], now - t0)
                if d["state"] == "live" and d["id"] not in live_at:
                    live_at[d["id"]] = now - t0
                    connecting_at.setdefault(d["id"], now - t0)
            return len(live_at) == len(ids)
        wait_until(all_live, 20, 0.02, "every destination live")
        received_at = wait_publishing(ngx, receiver_apps(n), t0)

        # Then polled as the page polls it: once a second.
        while pub.running:
            api.state()
            time.sleep(1)
        # Before the relay children end: once reaped, their own calls are
        # added to the parent's counts.
        io1 = io_calls(prog.pid)
        # The relays see the input gone and end; only the next ingest child stays.
        wait_until(lambda: all(d["state"] == "waiting" for d in api.state()["dests"]), 20,
                   0.2, what="every destination to see the input gone")
        wait_until(lambda: len(prog.children()) <= 1, 10, 0.1, "the relay children to end")
        elapsed, own, kids = meter.read()
        _, hwm, threads = memory_and_threads(prog.pid)
        wait_until(lambda: not ngx.streams(), 15, 0.1, "the receivers to see the stream end")
        ngx.stop()
        recv = compare(ngx, receiver_apps(n), tracks(clip))
        return {
            "own": own / stream_seconds, "kids": kids / stream_seconds, "window": elapsed,
            "hwm_kb": hwm, "threads": threads,
            "reads": (io1[0] - io0[0]) / stream_seconds, "writes": (io1[1] - io0[1]) / stream_seconds,
            "live": [live_at[i] for i in ids], "received": received_at, "recv": recv,
            "input": input_at[0] if input_at else float("nan"),
            "connecting": [connecting_at[i] for i in ids],
        }


def run_reference(clip, n, tmp, stream_seconds):
    with Stack() as st:
        ngx = st.own(Nginx(tmp.sub(f"ref{n}-receiver"), apps=receiver_apps(n), record=True).start())
        ref = st.own(PushingNginx(tmp.sub(f"ref{n}-relay"),
                                  [ngx.url(app) for app in receiver_apps(n)]).start())
        cpu0 = process_cpu(ref.proc.pid)
        pub = st.own(FilePublisher(ref.url("live", STREAM), clip,
                                   log_path=os.path.join(tmp.path, f"refpub{n}.log")))
        pub.start_when_accepted()
        t0 = pub.started_at
        received_at = wait_publishing(ngx, receiver_apps(n), t0)
        pub.wait(timeout=stream_seconds + 60)
        wait_until(lambda: not ngx.streams(), 15, 0.1, "the receivers to see the stream end")
        cpu = process_cpu(ref.proc.pid) - cpu0
        ngx.stop()
        recv = compare(ngx, receiver_apps(n), tracks(clip))
        return {"cpu": cpu / stream_seconds, "received": received_at, "recv": recv}


def pct(a, b):
    return 100.0 * a / b if b else float("nan")


def print_receivers(label, recv, src_v, src_a, src_bytes):
    for i, r in enumerate(recv, 1):
        repeated = f", {r['repeats']} frames twice" if r["repeats"] else ""
        where = ("not placed in the clip" if r["lost_start"] is None else
                 f"{r['lost_start']} missing at the start, {r['lost_end']} at the end")
        print(f"    {label} r{i}: video {r['video']}/{src_v} ({where}, "
              f"{r['video_gaps']} gaps{'' if r['starts_on_key'] else ', starts off a key frame'}"
              f"{repeated}), "
              f"audio {r['audio']}/{src_a} ({r['audio_gaps']} gaps), "
              f"payload {r['bytes'] / 1e6:.2f}/{src_bytes / 1e6:.2f} MB ({pct(r['bytes'], src_bytes):.1f} %), "
              f"file {r['file'] / 1e6:.2f} MB")


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"{os.cpu_count()} CPUs ({model}), load average {load}"


def main():
    ap = argparse.ArgumentParser(description="relay benchmark")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "linux"))
    ap.add_argument("--dests", default="1,4,8")
    ap.add_argument("--seconds", type=int, default=30)
    opts = ap.parse_args()
    exe = os.path.abspath(os.path.join(opts.build, "varoke-castrel"))
    if not os.access(exe, os.X_OK):
        sys.exit(f"{exe} is not built")
    counts = [int(x) for x in opts.dests.split(",")]

    media = os.path.join(opts.build, "bench-media")
    os.makedirs(media, exist_ok=True)
    print(f"relay benchmark on {machine()}")
    t = time.monotonic()
    clip = encode_clip(os.path.join(media, f"clip-1080p30-6M-{opts.seconds}s.mp4"), opts.seconds,
                       size="1920x1080", fps=FPS, video_kbps=VIDEO_KBPS, audio_kbps=AUDIO_KBPS)
    src = tracks(clip)
    src_v, src_a = len(src["video"]), len(src["audio"])
    src_bytes = src["video"].bytes + src["audio"].bytes
    seconds = src["video"].span() + 1 / FPS
    print(f"clip: {clip} ({time.monotonic() - t:.1f} s to get), {seconds:.2f} s, "
          f"{src_v} video + {src_a} audio frames, {src_bytes * 8 / seconds / 1000:.0f} kbit/s payload, "
          f"GOP {GOP} frames")

    rows = []
    tmp = TempDir("castrel-bench-")
    try:
        for n in counts:
            print(f"\n--- {n} destination(s)")
            ours = run_ours(exe, clip, n, tmp, seconds)
            ref = run_reference(clip, n, tmp, seconds)
            rows.append((n, ours, ref))
            print(f"  ours: process {ours['own'] * 100:.2f} % of a core, ffmpeg children "
                  f"{ours['kids'] * 100:.1f} %, peak resident {ours['hwm_kb'] / 1024:.1f} MiB, "
                  f"{ours['threads']} threads after the stream; {ours['reads']:.0f} read and "
                  f"{ours['writes']:.0f} write calls per second of stream")
            print(f"  ours: publisher start -> input in the state {ours['input']:.2f} s, "
                  f"-> connecting {min(ours['connecting']):.2f} .. {max(ours['connecting']):.2f} s, "
                  f"-> live {min(ours['live']):.2f} .. {max(ours['live']):.2f} s; "
                  f"-> stream at every receiver {max(ours['received']):.2f} s")
            print(f"  reference nginx push: {ref['cpu'] * 100:.2f} % of a core; "
                  f"publisher start -> stream at every receiver {max(ref['received']):.2f} s")
            print_receivers("ours", ours["recv"], src_v, src_a, src_bytes)
            print_receivers("ref ", ref["recv"], src_v, src_a, src_bytes)
    finally:
        tmp.close()

    print("\nCPU in % of one core per second of stream; time to live from the publisher's start")
    print(f"{'dests':>5} {'ours':>7} {'children':>9} {'nginx':>7} {'ours/ref':>9} {'all/ref':>8} "
          f"{'VmHWM MiB':>10} {'live max s':>11} {'video got':>10} {'bytes got':>10}")
    for n, ours, ref in rows:
        worst_v = min(r["video"] for r in ours["recv"]) / src_v
        worst_b = min(r["bytes"] for r in ours["recv"]) / src_bytes
        print(f"{n:>5} {ours['own'] * 100:>7.2f} {ours['kids'] * 100:>9.1f} {ref['cpu'] * 100:>7.2f} "
              f"{ours['own'] / ref['cpu']:>9.2f} {(ours['own'] + ours['kids']) / ref['cpu']:>8.2f} "
              f"{ours['hwm_kb'] / 1024:>10.1f} {max(ours['live']):>11.2f} "
              f"{worst_v * 100:>9.1f}% {worst_b * 100:>9.1f}%")

    print_goals(rows, src_v, src_a)


def verdict(ok):
    return "met" if ok else "NOT MET"


def print_goals(rows, src_v, src_a):
    """One verdict per goal, over every case of this run."""
    by_n = {n: (ours, ref) for n, ours, ref in rows}
    print("\ngoals:")

    # 1. Publisher start -> every destination live, median of the cases.
    cases = [max(ours["live"]) for _, ours, _ in rows]
    median = statistics.median(cases)
    print(f"  1. every destination live at most 2.5 s after the publisher's start (median of the "
          f"cases): {median:.2f} s (" + ", ".join(f"{n}: {c:.2f} s" for (n, _, _), c in zip(rows, cases))
          + f"): {verdict(median <= 2.5)}")

    # 2. Every video frame from the first key frame and every audio frame, at
    #    least 99 % of what was published, and no less than nginx push got.
    def share(recv):
        return min(min(r["video"] / src_v, r["audio"] / src_a) for r in recv)
    ours_share = min(share(ours["recv"]) for _, ours, _ in rows)
    ref_share = min(share(ref["recv"]) for _, _, ref in rows)
    print(f"  2. every receiver got at least 99 % of the published video and audio frames: worst "
          f"{ours_share * 100:.1f} % (nginx push {ref_share * 100:.1f} %): "
          f"{verdict(ours_share >= 0.99 and ours_share >= ref_share)}")

    # 3. CPU against nginx push at 8, under 1 % of a core at 1; memory.
    parts, ok = [], True
    if 8 in by_n:
        ours, ref = by_n[8]
        ratio = ours["own"] / ref["cpu"]
        ok = ok and ratio <= 1.0 and ours["hwm_kb"] <= 8 * 1024
        parts.append(f"at 8 ours / nginx {ratio:.2f}, peak resident {ours['hwm_kb'] / 1024:.1f} MiB")
    if 1 in by_n:
        ours, _ = by_n[1]
        ok = ok and ours["own"] < 0.01
        parts.append(f"at 1 {ours['own'] * 100:.2f} % of a core")
    if not parts:
        parts, ok = ["needs the 1 and 8 destination cases"], False
    print(f"  3. CPU at 8 destinations at most nginx push's, under 1 % of a core at 1, at most 8 MiB "
          f"peak at 8: {'; '.join(parts)}: {verdict(ok)}")

    # 4. Otherwise unchanged: one unbroken run per receiver, starting on a key
    #    frame, no frame twice (the slow destination: tests/e2e/test_reliability.py).
    whole = all(r["video_gaps"] == 0 and r["audio_gaps"] == 0 and r["repeats"] == 0
                and r["starts_on_key"] and r["lost_start"] is not None
                for _, ours, _ in rows for r in ours["recv"])
    print(f"  4. every receiver one unbroken run from a key frame, no frame twice: {verdict(whole)} "
          f"(the slow-destination behaviour is checked by ctest -R e2e.reliability)")

if __name__ == "__main__":
    main()
