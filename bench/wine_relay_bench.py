#!/usr/bin/env python3
"""The Windows program under wine64 relaying, once with the release's own
ffmpeg.exe beside it and once with the ffmpeg.exe 4.1 of the tests' npm
package: per build, the time from the publisher's start to every
destination "live" in /api/state, and CPU seconds per second of stream of the
program, of its ffmpeg.exe children together, and of the prefix's
wineserver. A Linux ffmpeg publishes 720p30 H.264 + AAC as OBS would, a
Linux nginx receives every destination, all on 127.0.0.1. Wine's figures
are not Windows' figures; the two builds are compared on the same footing.

    bench/wine_relay_bench.py [--exe build/windows/varoke-castrel.exe] [--dests 2] [--seconds 20]
        [--runs 3]
"""

import argparse
import os
import shutil
import statistics
import sys
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))

import ffmpeg_builds  # noqa: E402
import harness  # noqa: E402
import program_test as pt  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_by_role(program_pid, ffmpeg_win, wineserver_pids):
    """CPU seconds used so far by the program, its ffmpeg.exe children and
    the wineserver, each as {pid: seconds}."""
    roles = {"program": [program_pid], "ffmpeg": [pid for pid, _ in pt.W.processes_of(ffmpeg_win)],
             "wineserver": wineserver_pids}
    out = {}
    for role, pids in roles.items():
        out[role] = {}
        for pid in pids:
            try:
                out[role][pid] = cpu_of(pid)
            except OSError:
                pass
    return out


def wineserver_pids():
    return [pid for pid, cmd in pt.W.processes() if "wineserver" in cmd]


def one_run(label, ffmpeg_exe, dests, seconds, root):
    folder = os.path.join(root, label)
    os.makedirs(folder)
    shutil.copy(pt.SHIPPED_EXE, os.path.join(folder, "varoke-castrel.exe"))
    shutil.copy(ffmpeg_exe, os.path.join(folder, "ffmpeg.exe"))
    folder_win = pt.windows_path(folder)
    stack = harness.Stack()
    prog = None
    try:
        ngx = stack.own(harness.Nginx(os.path.join(folder, "nginx")).start())
        http_port, in_port = pt.free_port(), pt.free_port()
        prog = pt.W.start(os.path.join(folder, "varoke-castrel.exe"), ["-http", str(http_port), "-in", str(in_port)],
                          cwd=folder)
        api = harness.Api(http_port)
        state = pt.wait_until(lambda: api.state(), 90, "the program's state")
        ids = [api.add_started("rtmp", ngx.url(), f"bench{i}") for i in range(dests)]
        pt.wait_until(lambda: harness.tcp_listening(in_port), 60, "the ingest to listen")
        pub = stack.own(harness.Publisher(f"rtmp://127.0.0.1:{in_port}/live/{state['key']}", size="1280x720",
                                          video_kbps=2500, audio_kbps=160, seconds=seconds + 60,
                                          log_path=os.path.join(folder, "pub.log")))
        pub.start_when_accepted(timeout=30)
        t0 = pub.started_at

        def all_live():
            return all(d["state"] == "live" for d in api.state()["dests"] if d["id"] in ids)
        pt.wait_until(all_live, 90, "every destination live", interval=0.02)
        to_live = time.monotonic() - t0
        servers = wineserver_pids()
        # wine runs the program in the process it was started as.
        ffmpeg_win = pt.windows_path(os.path.join(folder, "ffmpeg.exe"))
        before, w0 = cpu_by_role(prog.pid, ffmpeg_win, servers), time.monotonic()
        time.sleep(seconds)  # the measured stretch of stream, not a wait for an event
        after, w1 = cpu_by_role(prog.pid, ffmpeg_win, servers), time.monotonic()
        span = w1 - w0
        used = {role: sum(after[role][p] - before[role].get(p, 0) for p in after[role]) / span
                for role in after}
        live_after = all_live()
        return {"to_live": to_live, "cpu": used, "still_live": live_after}
    finally:
        if prog is not None:
            prog.kill()
            prog.wait(timeout=60)
        pt.wait_until(lambda: not pt.W.processes_of(folder_win), 30, "the run's processes to end")
        stack.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "windows", "varoke-castrel.exe"))
    parser.add_argument("--dests", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    opts = parser.parse_args()
    pt.BUILT_EXE = os.path.abspath(opts.exe)
    pt.setUpModule()
    try:
        builds = [("bundled " + ffmpeg_version(os.path.join(pt.DIST, "ffmpeg.exe")),
                   os.path.join(pt.DIST, "ffmpeg.exe")),
                  ("npm 4.1", ffmpeg_builds.need(ffmpeg_builds.WINDOWS_41))]
        print(f"wine relay benchmark: {opts.dests} RTMP destinations, 720p30 2.5 Mbit/s + AAC 160 kbit/s, "
              f"{opts.seconds:.0f} s measured per run, {opts.runs} runs per build, {os.cpu_count()} CPUs")
        print(f"{'ffmpeg.exe':<16} {'to live s':>16} {'program':>9} {'ffmpeg.exe':>11} {'wineserver':>11}"
              f"   (CPU s per s of stream, medians)")
        for label, exe in builds:
            runs = [one_run(f"{label.split()[0]}{i}", exe, opts.dests, opts.seconds, pt.W.root)
                    for i in range(opts.runs)]
            live = [r["to_live"] for r in runs]
            med = {role: statistics.median(r["cpu"][role] for r in runs) for role in runs[0]["cpu"]}
            print(f"{label:<16} {statistics.median(live):6.2f} ({min(live):.2f}-{max(live):.2f})"
                  f" {med['program']:9.3f} {med['ffmpeg']:11.3f} {med['wineserver']:11.3f}"
                  + ("" if all(r["still_live"] for r in runs) else "   NOT LIVE AT THE END"))
    finally:
        pt.tearDownModule()


def ffmpeg_version(exe):
    said = pt.W.run([exe, "-version"]).stdout.decode()
    return said.split()[2] if said.startswith("ffmpeg version ") else "?"


if __name__ == "__main__":
    main()
