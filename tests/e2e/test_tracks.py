"""What the publisher sends is what every destination gets, with the ingest's
short probe: audio and video, video alone, audio alone, and audio that comes
only after the video has started. Each case is a real ffmpeg publisher, the
program, and a recording nginx."""

import os
import time
import unittest

import harness
from harness import Case, Nginx, Program, Publisher, Stack, tcp_listening
from system_support import tracks

SECONDS = 6
# Seconds after the first picture. The relay child's probe reads half a
# second of the stream from its first key frame: audio that starts later
# than that is not found by it (docs/DEPARTURES.md, relay).
AUDIO_LATE = 0.4


class TrackPublisher(Publisher):
    """The usual test pattern and tone, with a choice of tracks."""

    def __init__(self, url, kind, **kw):
        super().__init__(url, seconds=SECONDS, **kw)
        self.kind = kind

    def args(self):
        v = self.video_kbps
        video_in = ["-re", "-f", "lavfi", "-i", f"testsrc2=size={self.size}:rate={self.fps}"]
        audio_in = ["-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        video_enc = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                     "-pix_fmt", "yuv420p", "-g", str(self.gop), "-b:v", f"{v}k"]
        audio_enc = ["-c:a", "aac", "-b:a", f"{self.audio_kbps}k", "-ac", "2"]
        head = [harness.FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error"]
        t = ["-t", str(self.seconds)]
        if self.kind == "video only":
            body = video_in + t + video_enc
        elif self.kind == "audio only":
            body = audio_in + t + audio_enc
        elif self.kind == "audio late":
            # The tone's first sample stamped AUDIO_LATE s after the first
            # picture, and the muxer told not to hold pictures back for it.
            body = (video_in + audio_in + t +
                    ["-filter_complex", f"[1:a]asetpts=PTS-STARTPTS+{AUDIO_LATE}/TB[a]",
                     "-map", "0:v", "-map", "[a]"] + video_enc + audio_enc +
                    ["-max_interleave_delta", "50000"])
        else:
            body = video_in + audio_in + t + video_enc + audio_enc
        return head + body + ["-f", "flv", self.url]


CASES = [
    # kind, tracks the receiver must get
    ("audio and video", {"video", "audio"}),
    ("video only", {"video"}),
    ("audio only", {"audio"}),
    ("audio late", {"video", "audio"}),
]


class TracksThroughTheShortProbe(Case):
    def test_every_track_the_publisher_sends_reaches_the_destination(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx"), record=True).start()))
            figures = []
            for i, (kind, want) in enumerate(CASES):
                with self.subTest(kind):
                    key = f"tracks{i}"
                    prog = self.watch(st.own(Program(tmp.sub(f"prog{i}")).start()))
                    api = prog.api
                    d = api.add_started(kind, ngx.url("live"), key)
                    self.wait(lambda: tcp_listening(prog.in_port), 10, "the ingest to listen")
                    pub = st.own(TrackPublisher(prog.ingest_url, kind,
                                                log_path=os.path.join(tmp.path, f"pub{i}.log")))
                    pub.start_when_accepted()
                    self.wait(lambda: api.dest(d)["state"] == "live", 15, f"{kind}: live")
                    figures.append((kind, time.monotonic() - pub.started_at))
                    self.assertEqual(pub.wait(timeout=SECONDS + 20), 0)
                    self.wait(lambda: api.dest(d)["state"] == "waiting", 20, f"{kind}: waiting again")
                    self.wait(lambda: ngx.stream("live", key) is None, 10, f"{kind}: the receiver to end")
                    prog.stop()

                    [rec] = [p for p in ngx.recordings() if os.path.basename(p).startswith(key + "-")]
                    got = tracks(rec)
                    present = {k for k in ("video", "audio") if len(got[k])}
                    self.assertEqual(present, want, {k: len(got[k]) for k in got})
                    # Most of each track, not a stray frame: the probe lost nothing for good.
                    if "video" in want:
                        self.assertGreaterEqual(got["video"].span(), SECONDS - 2.5)
                    if "audio" in want:
                        late = AUDIO_LATE if kind == "audio late" else 0
                        self.assertGreaterEqual(got["audio"].span(), SECONDS - late - 2.5)
                    if kind == "audio late":
                        self.assertGreaterEqual(got["audio"].dts[0] - got["video"].dts[0], AUDIO_LATE - 0.1)
            print("[ figures ] publisher start -> live: " +
                  ", ".join(f"{k} {s:.2f} s" for k, s in figures))


if __name__ == "__main__":
    unittest.main()
