#!/usr/bin/env python3
"""The control server on a slow disk: every fsync of the program made
FSYNC_DELAY_MS (400 by default) slower by the fsync gate, one client saving
(switching a destination on and off) as fast as it is answered, and four
clients polling GET /api/state and one GET / meanwhile. Prints the latency of
each kind of request.

    bench/slow_disk_bench.py --build build/linux [--delay-ms 400] [--seconds 10]
"""

import argparse
import http.client
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import harness  # noqa: E402


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def loop(port, method, path, stop, out, origin=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Origin": origin} if origin else {}
    while not stop.is_set():
        t0 = time.monotonic()
        conn.request(method, path() if callable(path) else path, headers=headers)
        resp = conn.getresponse()
        resp.read()
        out.append((time.monotonic() - t0) * 1000)
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/linux")
    ap.add_argument("--exe", default=None, help="the program (default: BUILD/varoke-castrel)")
    ap.add_argument("--delay-ms", type=int, default=400)
    ap.add_argument("--seconds", type=float, default=10)
    opts = ap.parse_args()
    harness.EXE = os.path.abspath(opts.exe or os.path.join(opts.build, "varoke-castrel"))
    shim = os.path.abspath(os.path.join(opts.build, "libfsync_gate.so"))
    if not os.path.exists(shim):
        print(f"slow_disk_bench: {shim} is not built", file=sys.stderr)
        return 1

    tmp = harness.TempDir("castrel-slow-disk-bench-")
    prog = harness.Program(tmp.path, ffmpeg=os.path.join(tmp.path, "no-ffmpeg"))
    env = prog.env
    prog.env = lambda: dict(env(), LD_PRELOAD=shim, FSYNC_DELAY_MS=str(opts.delay_ms))
    try:
        prog.start(timeout=30)
        dest = prog.api.save("Kênh", "rtmp://127.0.0.1:9/live", "k3y")
        stop = threading.Event()
        flips = [0]

        def next_change():
            flips[0] += 1
            return f"/api/dest/{dest}/{'start' if flips[0] % 2 else 'stop'}"

        results = {"saves": [], "state": [], "page": []}
        threads = [threading.Thread(target=loop, args=(prog.http_port, "POST", next_change, stop,
                                                       results["saves"], prog.api.origin))]
        threads += [threading.Thread(target=loop, args=(prog.http_port, "GET", "/api/state", stop, results["state"]))
                    for _ in range(4)]
        threads += [threading.Thread(target=loop, args=(prog.http_port, "GET", "/", stop, results["page"]))]
        for t in threads:
            t.start()
        time.sleep(opts.seconds)
        stop.set()
        for t in threads:
            t.join()
        print(f"slow_disk_bench: every fsync {opts.delay_ms} ms slower, {opts.seconds:.0f} s, "
              f"one client saving, four polling the state, one the page")
        for name, label in (("saves", "saves (start/stop)"), ("state", "GET /api/state"), ("page", "GET /")):
            v = results[name]
            print(f"  {label:20} {len(v):6} answered  p50 {percentile(v, 50):8.1f} ms  "
                  f"p99 {percentile(v, 99):8.1f} ms  max {max(v, default=float('nan')):8.1f} ms")
    finally:
        prog.close()
        tmp.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
