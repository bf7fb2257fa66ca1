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

Then a destination behind a throttle too slow for the stream, beside a
direct one, for ours and for nginx push in the same run: how far behind the
direct one each viewer sees it at one and two minutes, its share of audio and
video, and the rate its card shows against what the throttle lets through.
And a distant destination (a proxy holding each direction 150 ms) at 8 Mbit/s.

    bench/relay_bench.py [--build build/linux] [--dests 1,4,8] [--seconds 30]
                         [--cases relay,slow,distant] [--slow-seconds 125]
"""

import argparse
import contextlib
import os
import queue
import socket
import statistics
import subprocess
import sys
import threading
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


# ---- a destination that cannot take the stream, and a distant one ------------


class FlvViewer:
    """A viewer of a receiver's stream: ffmpeg playing it with the server's
    time stamps, each FLV tag paired with the wall clock when it arrived."""

    def __init__(self, url, log_path):
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [harness.FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-copyts",
             "-i", url, "-c", "copy", "-f", "flv", "pipe:1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log)
        self.tags = []  # (wall seconds, time stamp seconds, "video" | "audio")
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    def _read(self):
        f = self.proc.stdout
        if len(f.read(13)) < 13:
            return
        while True:
            head = f.read(11)
            if len(head) < 11:
                return
            size = int.from_bytes(head[1:4], "big")
            ts = int.from_bytes(head[4:7], "big") | (head[7] << 24)
            if len(f.read(size + 4)) < size + 4:
                return
            kind = {8: "audio", 9: "video"}.get(head[0] & 0x1F)
            if kind:
                self.tags.append((time.monotonic(), ts / 1000.0, kind))

    def offset(self, at, span=5.0):
        """Median of (wall - time stamp) over the tags that came within span
        seconds before `at` (monotonic)."""
        vals = [w - t for w, t, _ in self.tags if at - span <= w <= at]
        return statistics.median(vals) if vals else float("nan")

    def count(self, kind):
        return sum(1 for _, _, k in self.tags if k == kind)

    def close(self):
        harness._stop_process(self.proc)
        self._thread.join()
        self._log.close()


class DelayProxy(harness.ThrottledProxy):
    """A TCP relay of our own that holds every byte for `delay` seconds in
    each direction: a distant service, as far as the RTMP exchange sees it."""

    def __init__(self, target_port, delay):
        self.delay = delay  # before the accepting thread starts
        super().__init__(target_port)

    def _pump(self, src, dst, throttled):
        line = queue.Queue()
        sender = threading.Thread(target=self._send, args=(dst, line))
        sender.start()
        try:
            while True:
                data = src.recv(65536)
                line.put((time.monotonic() + self.delay, data))
                if not data:
                    break
        except OSError:
            line.put((0, b""))
        sender.join()

    @staticmethod
    def _send(dst, line):
        try:
            while True:
                due, data = line.get()
                if not data:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)  # the delay itself, not a synchronisation
                dst.sendall(data)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            dst.shutdown(socket.SHUT_WR)


def socket_queues(port):
    """(bytes waiting in the send queues of the connections to port, bytes
    waiting in the receive queues of the port's own end), by `ss -tn`."""
    out = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True, text=True).stdout
    send = recv = 0
    for line in out.splitlines():
        f = line.split()
        if len(f) < 4:
            continue
        if f[3].endswith(f":{port}"):
            send += int(f[1])
        elif f[2].endswith(f":{port}"):
            recv += int(f[0])
    return send, recv


def dest_by_id(state, dest_id):
    return next(d for d in state["dests"] if d["id"] == dest_id)


def run_slow(exe, clip, tmp, rate_bps, marks):
    """Ours and nginx push side by side, each feeding a direct receiver and
    one behind a throttle of rate_bps, from two publishers of the same clip."""
    harness.EXE = exe
    rate = rate_bps / 8
    apps = ["direct", "slow", "refdirect", "refslow"]
    with Stack() as st:
        ngx = st.own(Nginx(tmp.sub("slow-receiver"), apps=apps, record=True).start())
        ours_proxy = st.own(harness.ThrottledProxy(ngx.port, rate=rate, rcvbuf=32768))
        ref_proxy = st.own(harness.ThrottledProxy(ngx.port, rate=rate, rcvbuf=32768))
        prog = st.own(Program(tmp.sub("slow-program")).start())
        api = prog.api
        direct = api.add_started("direct", ngx.url("direct"), STREAM)
        slow = api.add_started("slow", f"rtmp://127.0.0.1:{ours_proxy.port}/slow", STREAM)
        ref = st.own(PushingNginx(tmp.sub("slow-ref"), [
            ngx.url("refdirect"), f"rtmp://127.0.0.1:{ref_proxy.port}/refslow"]).start())
        wait_until(lambda: tcp_listening(prog.in_port), 10, what="the ingest to listen")

        pubs = [st.own(FilePublisher(url, clip, log_path=os.path.join(tmp.path, f"slowpub{i}.log")))
                for i, url in enumerate((prog.ingest_url, ref.url("live", STREAM)))]
        for p in pubs:
            p.start_when_accepted()
        t0 = min(p.started_at for p in pubs)
        wait_publishing(ngx, apps, t0)
        viewers = {a: st.own(FlvViewer(ngx.url(a, STREAM), os.path.join(tmp.path, f"view-{a}.log")))
                   for a in apps}
        shown, states, fwd, where = [], {}, [], []
        pending = sorted(marks)
        while pubs[0].running or pubs[1].running:
            now = time.monotonic()
            state = api.state()
            d = dest_by_id(state, slow)
            shown.append((now, d["kbps"]))
            fwd.append((now, ours_proxy.forwarded))
            if now - t0 >= 10:
                sq, rq = socket_queues(ours_proxy.port)
                where.append((d["behind"], sq, rq))
            if pending and now - t0 >= pending[0]:
                states[pending.pop(0)] = (d, dest_by_id(state, direct))
            time.sleep(1)
        end = time.monotonic()
        lags = {}
        for m in marks:
            at = t0 + m
            lags[m] = (viewers["slow"].offset(at) - viewers["direct"].offset(at),
                       viewers["refslow"].offset(at) - viewers["refdirect"].offset(at))
        # What the card showed against what left through the throttle, over
        # the second half of the run.
        half = [(t, k) for t, k in shown if t >= t0 + marks[-1] / 2]
        f0 = next((b for t, b in fwd if t >= half[0][0]), 0)
        f1 = fwd[-1][1]
        left_kbps = (f1 - f0) * 8 / 1000 / (fwd[-1][0] - half[0][0]) if half else float("nan")
        shown_kbps = statistics.mean(k for _, k in half) if half else float("nan")
        counts = {a: (v.count("video"), v.count("audio")) for a, v in viewers.items()}
        for v in viewers.values():
            v.close()
        for p in pubs:
            p.stop()
        ours_proxy.set_rate(None)  # let the backlog go so the recordings end
        ref_proxy.set_rate(None)
        wait_until(lambda: not ngx.streams(), 60, 0.2, "the receivers to see the stream end")
        ngx.stop()
        src = tracks(clip)
        recv = {a: compare(ngx, [a], src)[0] for a in apps}
        return {"lags": lags, "states": states, "where": where, "shown_kbps": shown_kbps, "left_kbps": left_kbps,
                "rate_kbps": rate_bps / 1000, "counts": counts, "recv": recv,
                "seconds": end - t0}


def run_distant(exe, clip, tmp, delay):
    """One destination behind a proxy that holds each direction `delay` s."""
    harness.EXE = exe
    with Stack() as st:
        ngx = st.own(Nginx(tmp.sub("far-receiver"), apps=["far"], record=True).start())
        proxy = st.own(DelayProxy(ngx.port, delay))
        prog = st.own(Program(tmp.sub("far-program")).start())
        api = prog.api
        far = api.add_started("far", f"rtmp://127.0.0.1:{proxy.port}/far", STREAM)
        wait_until(lambda: tcp_listening(prog.in_port), 10, what="the ingest to listen")
        pub = st.own(FilePublisher(prog.ingest_url, clip, log_path=os.path.join(tmp.path, "farpub.log")))
        pub.start_when_accepted()
        ever_slow, worst_drop, kbps = False, 0.0, []
        while pub.running:
            d = dest_by_id(api.state(), far)
            ever_slow = ever_slow or d["slow"]
            worst_drop = max(worst_drop, d["videoDropped"])
            if d["state"] == "live":
                kbps.append(d["kbps"])
            time.sleep(1)
        wait_until(lambda: dest_by_id(api.state(), far)["state"] == "waiting", 30, 0.2,
                   "the destination to see the input gone")
        wait_until(lambda: not ngx.streams(), 30, 0.2, "the receiver to see the stream end")
        ngx.stop()
        recv = compare(ngx, ["far"], tracks(clip))[0]
        return {"slow": ever_slow, "dropped": worst_drop, "recv": recv,
                "kbps": statistics.median(kbps[2:]) if len(kbps) > 2 else float("nan")}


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
    ap.add_argument("--cases", default="relay,slow,distant")
    ap.add_argument("--slow-seconds", type=int, default=125)
    ap.add_argument("--slow-stream-kbps", type=int, default=2600)
    ap.add_argument("--slow-rate-kbps", type=int, default=900)
    ap.add_argument("--distant-seconds", type=int, default=30)
    ap.add_argument("--distant-kbps", type=int, default=8000)
    opts = ap.parse_args()
    cases = set(opts.cases.split(","))
    exe = os.path.abspath(os.path.join(opts.build, "varoke-castrel"))
    if not os.access(exe, os.X_OK):
        sys.exit(f"{exe} is not built")
    counts = [int(x) for x in opts.dests.split(",")] if "relay" in cases else []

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

    rows, slow, far = [], None, None
    tmp = TempDir("castrel-bench-")
    try:
        if "slow" in cases:
            slow = slow_case(opts, media, exe, tmp)
        if "distant" in cases:
            far = distant_case(opts, media, exe, tmp)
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

    if rows:
        print_table(rows, src_v, src_bytes)
    print_goals(rows, src_v, src_a, slow, far)


def slow_case(opts, media, exe, tmp):
    kbps = opts.slow_stream_kbps
    clip = encode_clip(os.path.join(media, f"clip-720p30-{kbps}k-{opts.slow_seconds}s.mp4"),
                       opts.slow_seconds, size="1280x720", fps=FPS, video_kbps=kbps - AUDIO_KBPS,
                       audio_kbps=AUDIO_KBPS)
    print(f"\n--- a destination throttled to {opts.slow_rate_kbps} kbit/s for a {kbps} kbit/s stream, "
          f"beside a direct one, {opts.slow_seconds} s; ours and nginx push in the same run")
    marks = [m for m in (60, 120) if m < opts.slow_seconds] or [opts.slow_seconds - 5]
    r = run_slow(exe, clip, tmp, opts.slow_rate_kbps * 1000, marks)
    for m, (ours, ref) in r["lags"].items():
        d, direct = r["states"].get(m, ({}, {}))
        print(f"  at {m} s: ours {ours:.2f} s behind the direct one (state says behind {d.get('behind')} s, "
              f"video dropped {d.get('videoDropped')} %; direct: behind {direct.get('behind')} s, "
              f"dropped {direct.get('videoDropped')} %), nginx push {ref:.2f} s")
    src = tracks(clip)
    sv, sa = len(src["video"]), len(src["audio"])
    for a, rec in r["recv"].items():
        print(f"  {a}: recorded video {rec['video']}/{sv} ({pct(rec['video'], sv):.1f} %), "
              f"audio {rec['audio']}/{sa} ({pct(rec['audio'], sa):.1f} %), "
              f"{rec['video_gaps']} video gaps, {rec['audio_gaps']} audio gaps; "
              f"viewer saw {r['counts'][a][0]} video, {r['counts'][a][1]} audio tags")
    w = r["where"]
    if w:
        rate = r["rate_kbps"] * 1000 / 8
        behind = statistics.mean(x[0] for x in w)
        sq = statistics.mean(x[1] for x in w)
        rq = statistics.mean(x[2] for x in w)
        print(f"  where the lag sits (means from 10 s on): up to the relay child's muxer {behind:.2f} s "
              f"(the state's behind); its socket's send queue {sq / 1000:.0f} kB = {sq / rate:.2f} s; "
              f"the throttle's own receive queue {rq / 1000:.0f} kB = {rq / rate:.2f} s")
    print(f"  the slow card's kbps over the second half {r['shown_kbps']:.0f}; what left through the "
          f"throttle {r['left_kbps']:.0f} kbit/s (throttle {r['rate_kbps']:.0f})")
    r["src"] = (sv, sa, src["video"].span() + 1 / FPS)
    return r


def distant_case(opts, media, exe, tmp):
    kbps = opts.distant_kbps
    clip = encode_clip(os.path.join(media, f"clip-720p30-{kbps}k-{opts.distant_seconds}s.mp4"),
                       opts.distant_seconds, size="1280x720", fps=FPS, video_kbps=kbps - AUDIO_KBPS,
                       audio_kbps=AUDIO_KBPS)
    print(f"\n--- a distant destination: 150 ms each way, {kbps} kbit/s stream, {opts.distant_seconds} s")
    r = run_distant(exe, clip, tmp, 0.150)
    src = tracks(clip)
    sv, sa = len(src["video"]), len(src["audio"])
    rec = r["recv"]
    print(f"  recorded video {rec['video']}/{sv}, audio {rec['audio']}/{sa}, {rec['video_gaps']} video "
          f"gaps; ever slow: {r['slow']}; worst video dropped {r['dropped']} %; card kbps {r['kbps']:.0f}")
    r["src"] = (sv, sa)
    return r


def print_table(rows, src_v, src_bytes):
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


def verdict(ok):
    return "met" if ok else "NOT MET"


def print_goals(rows, src_v, src_a, slow=None, far=None):
    """One verdict per goal, over every case of this run."""
    by_n = {n: (ours, ref) for n, ours, ref in rows}
    print("\ngoals:")

    if rows:
        # 1. Publisher start -> every destination live, median of the cases.
        cases = [max(ours["live"]) for _, ours, _ in rows]
        median = statistics.median(cases)
        print(f"  1. every destination live at most 1.5 s after the publisher's start (median of the "
              f"cases): {median:.2f} s (" + ", ".join(f"{n}: {c:.2f} s" for (n, _, _), c in zip(rows, cases))
              + f"): {verdict(median <= 1.5)}")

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
        #    frame, no frame twice.
        whole = all(r["video_gaps"] == 0 and r["audio_gaps"] == 0 and r["repeats"] == 0
                    and r["starts_on_key"] and r["lost_start"] is not None
                    for _, ours, _ in rows for r in ours["recv"])
        print(f"  4. every receiver one unbroken run from a key frame, no frame twice: {verdict(whole)}")

    if slow:
        sv, sa, secs = slow["src"]
        lag2 = slow["lags"].get(120, (float("nan"), float("nan")))
        s_rec, d_rec = slow["recv"]["slow"], slow["recv"]["direct"]
        audio = s_rec["audio"] / sa
        fps = d_rec["video"] / secs
        direct_whole = d_rec["video"] == sv and d_rec["video_gaps"] == 0
        print(f"  5. the throttled destination at most 5 s behind the direct one at two minutes: "
              f"{lag2[0]:.2f} s (nginx push {lag2[1]:.2f} s): {verdict(lag2[0] <= 5)}")
        print(f"  6. its audio 100 %: {audio * 100:.1f} % (video {s_rec['video'] / sv * 100:.1f} %; nginx push "
              f"audio {slow['recv']['refslow']['audio'] / sa * 100:.1f} %, video "
              f"{slow['recv']['refslow']['video'] / sv * 100:.1f} %): {verdict(s_rec['audio'] == sa)}")
        print(f"  7. the direct one untouched at 30 fps: {d_rec['video']}/{sv} frames, "
              f"{d_rec['video_gaps']} gaps, {fps:.2f} fps: {verdict(direct_whole)}")
        off = abs(slow["shown_kbps"] - slow["left_kbps"]) / slow["left_kbps"]
        print(f"  8. the shown kbps within 15 % of what leaves: {slow['shown_kbps']:.0f} against "
              f"{slow['left_kbps']:.0f} kbit/s ({off * 100:.1f} % off): {verdict(off <= 0.15)}")
    if far:
        sv, sa = far["src"]
        rec = far["recv"]
        ok = (not far["slow"] and far["dropped"] == 0 and rec["video"] == sv and rec["audio"] == sa)
        print(f"  9. the distant destination loses nothing, never slow: video {rec['video']}/{sv}, "
              f"audio {rec['audio']}/{sa}, ever slow {far['slow']}, worst dropped {far['dropped']} %: "
              f"{verdict(ok)}")


if __name__ == "__main__":
    main()
