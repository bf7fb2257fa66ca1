#!/usr/bin/env python3
"""How late the ingest's TS muxer writes audio, and which relay interleave
bounds pass that TS: each publisher case is encoded to FLV, put through the
ingest's own TS options, then read in file order (the order the relay child
reads the pipe), and relayed to an FLV file with each bound.

    bench/interleave_measure.py [--ffmpeg ffmpeg] [--seconds 12]

Prints, per case, the worst lag of an audio packet behind video already
written, and "ok" or ffmpeg's first error line per bound."""

import argparse
import json
import os
import subprocess
import tempfile

SILENT = "anullsrc=r=48000:cl=stereo"
TONE = "sine=frequency=440:sample_rate=48000"
PATTERN = "testsrc2=size=640x360:rate=30"
# near black, one bright picture a second
DARK = "color=c=0x080808:size=1280x720:rate=30,geq=lum='if(eq(mod(N\\,30)\\,0)\\,235\\,16)':cb=128:cr=128"
CASES = [
    # name, video source, audio source, x264 options
    ("silent, zerolatency", PATTERN, SILENT, ["-tune", "zerolatency"]),
    ("silent", PATTERN, SILENT, []),
    ("tone, zerolatency", PATTERN, TONE, ["-tune", "zerolatency"]),
    ("near black, silent, zerolatency", DARK, SILENT, ["-tune", "zerolatency"]),
]
BOUNDS = [200000, 400000, 700000, 800000, 1000000]
# src/ingest/ingest_supervisor.cpp and src/relay/attempt.cpp, the parts that shape the TS
INGEST = ["-c", "copy", "-f", "mpegts", "-mpegts_flags", "+resend_headers", "-flush_packets", "1"]
RELAY_IN = ["-fflags", "+genpts", "-analyzeduration", "500000", "-probesize", "1000000", "-f", "mpegts"]
RELAY_OUT = ["-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "flv", "-flvflags", "no_duration_filesize"]


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


def audio_lag(ffprobe, ts):
    out = run([ffprobe, "-v", "error", "-show_entries", "packet=codec_type,dts_time,pos", "-of", "json", ts])
    packets = [p for p in json.loads(out.stdout)["packets"]
               if p.get("pos", "N/A") != "N/A" and p.get("dts_time", "N/A") != "N/A"]
    packets.sort(key=lambda p: int(p["pos"]))
    latest, worst = None, 0.0
    for p in packets:
        t = float(p["dts_time"])
        if p["codec_type"] == "video":
            latest = t if latest is None else max(latest, t)
        elif latest is not None:
            worst = max(worst, latest - t)
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--ffprobe", default="ffprobe")
    ap.add_argument("--seconds", type=int, default=12)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="castrel-interleave-") as tmp:
        for i, (name, video, audio, x264) in enumerate(CASES):
            flv, ts = os.path.join(tmp, f"{i}.flv"), os.path.join(tmp, f"{i}.ts")
            run([a.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi",
                 "-i", audio, "-t", str(a.seconds), "-c:v", "libx264", "-preset", "veryfast", *x264, "-g", "60",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "flv", flv])
            run([a.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "flv", "-i", flv, *INGEST, ts])
            results = []
            for b in BOUNDS:
                r = run([a.ffmpeg, "-hide_banner", "-loglevel", "warning", "-y", *RELAY_IN, "-i", ts, *RELAY_OUT,
                         "-max_interleave_delta", str(b), os.path.join(tmp, "out.flv")])
                # Warnings about the probe's timing come either way; a refused packet fails the run.
                bad = [l.split("] ")[-1] for l in r.stderr.splitlines()
                       if "proper order" in l or "Invalid argument" in l or "monotonic" in l]
                results.append(f"{b}: " + ("ok" if r.returncode == 0 and not bad else (bad or ["failed"])[0]))
            print(f"{name}: audio up to {audio_lag(a.ffprobe, ts) * 1000:.0f} ms behind video; " + "; ".join(results))


if __name__ == "__main__":
    main()
