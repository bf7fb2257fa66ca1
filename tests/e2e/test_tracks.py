"""What the publisher sends is what every destination gets, with the ingest's
short probe: audio and video, video alone, audio alone, audio that comes
only after the video has started, silent audio with a moving, a near-black or
a still picture. Each case is a real ffmpeg publisher, the program, and a recording
nginx."""

import os
import time
import unittest

import harness
from harness import Case, Nginx, Program, Publisher, Stack, tcp_listening
from system_support import tracks

SECONDS = 8
TONE = "sine=frequency=440:sample_rate=48000"
# What OBS sends for a muted or empty track: digital silence.
SILENT = "anullsrc=r=48000:cl=stereo"
PATTERN = "testsrc2=size={size}:rate={fps}"
STILL = "smptebars=size={size}:rate={fps}"
# Near black, one bright picture a second.
DARK = "color=c=0x080808:size={size}:rate={fps},drawbox=c=white:t=fill:enable='eq(mod(n\\,{fps})\\,0)'"


class TrackPublisher(Publisher):
    """A picture and a sound of the case's, x264 with zerolatency, the sound
    stamped `late` seconds after the picture (its sequence header still at
    the start)."""

    def __init__(self, url, kind, late, audio, picture, **kw):
        super().__init__(url, seconds=SECONDS, **kw)
        self.kind, self.late, self.audio, self.picture = kind, late, audio, picture

    def args(self):
        v = self.video_kbps
        video_in = ["-re", "-f", "lavfi", "-i", self.picture.format(size=self.size, fps=self.fps)]
        audio_in = ["-re", "-f", "lavfi", "-i", self.audio]
        video_enc = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                     "-pix_fmt", "yuv420p", "-g", str(self.gop), "-b:v", f"{v}k"]
        audio_enc = ["-c:a", "aac", "-b:a", f"{self.audio_kbps}k", "-ac", "2"]
        head = [harness.FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error"]
        t = ["-t", str(self.seconds)]
        if self.kind == "video only":
            body = video_in + t + video_enc
        elif self.kind == "audio only":
            body = audio_in + t + audio_enc
        elif self.late:
            # The muxer told not to hold pictures back for the late sound.
            body = (video_in + audio_in + t +
                    ["-filter_complex", f"[1:a]asetpts=PTS-STARTPTS+{self.late}/TB[a]",
                     "-map", "0:v", "-map", "[a]"] + video_enc + audio_enc +
                    ["-max_interleave_delta", "50000"])
        else:
            body = video_in + audio_in + t + video_enc + audio_enc
        return head + body + ["-f", "flv", self.url]


BOTH = {"video", "audio"}
CASES = [
    # kind, tracks the receiver must get, seconds the sound comes after the picture, sound, picture
    ("audio and video", BOTH, 0, TONE, PATTERN),
    ("video only", {"video"}, 0, TONE, PATTERN),
    ("audio only", {"audio"}, 0, TONE, PATTERN),
    ("audio 0.4 s late", BOTH, 0.4, TONE, PATTERN),
    ("audio 0.6 s late", BOTH, 0.6, TONE, PATTERN),
    ("audio 1.0 s late", BOTH, 1.0, TONE, PATTERN),
    ("silent audio", BOTH, 0, SILENT, PATTERN),
    ("silent audio, near-black picture", BOTH, 0, SILENT, DARK),
    ("silent audio, still picture", BOTH, 0, SILENT, STILL),
]


class TracksThroughTheShortProbe(Case):
    def test_every_track_the_publisher_sends_reaches_the_destination(self):
        """A destination switched on before the publisher and one switched on
        once two key frames have come: each records every track, with sound
        from its first key frame on, and neither fails once."""
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx"), record=True).start()))
            figures = []
            for i, (kind, want, late, audio, picture) in enumerate(CASES):
                with self.subTest(kind):
                    keys = (f"tracks{i}", f"tracks{i}mid")
                    prog = self.watch(st.own(Program(tmp.sub(f"prog{i}")).start()))
                    api = prog.api
                    d = api.add_started(kind, ngx.url("live"), keys[0])
                    self.wait(lambda: tcp_listening(prog.in_port), 10, "the ingest to listen")
                    pub = st.own(TrackPublisher(prog.ingest_url, kind, late, audio, picture,
                                                log_path=os.path.join(tmp.path, f"pub{i}.log")))
                    pub.start_when_accepted()
                    self.wait(lambda: api.dest(d)["state"] == "live", 15, f"{kind}: live")
                    first = time.monotonic() - pub.started_at
                    mid = None
                    if "video" in want:
                        # Mid-stream: the key-frame interval is known once two have come.
                        self.wait(lambda: (api.state().get("stream") or {}).get("keyframeInterval"), 10,
                                  f"{kind}: two key frames")
                        switched = time.monotonic()
                        dm = api.add_started(kind + " (mid)", ngx.url("live"), keys[1])
                        self.wait(lambda: api.dest(dm)["state"] == "live", 10, f"{kind}: the second live")
                        mid = time.monotonic() - switched
                    figures.append((kind, first, mid))
                    print(f"[ figures ] {kind}: publisher start -> live {first:.2f} s" +
                          (f"; switched on mid-stream -> live {mid:.2f} s" if mid is not None else ""),
                          flush=True)
                    self.assertEqual(pub.wait(timeout=SECONDS + 20), 0)
                    self.wait(lambda: api.dest(d)["state"] == "waiting", 20, f"{kind}: waiting again")
                    for dest in [x for x in api.state()["dests"]]:
                        self.assertEqual(dest["failures"], 0, dest)
                    self.wait(lambda: all(ngx.stream("live", k) is None for k in keys), 10,
                              f"{kind}: the receiver to end")
                    prog.stop()

                    for k in keys if mid is not None else keys[:1]:
                        [rec] = [p for p in ngx.recordings() if os.path.basename(p).startswith(k + "-")]
                        got = tracks(rec)
                        present = {t for t in ("video", "audio") if len(got[t])}
                        self.assertEqual(present, want, (k, {t: len(got[t]) for t in got}))
                        if k == keys[0]:
                            # Most of each track, not a stray frame: the probe lost nothing for
                            # good (a start at the next key frame loses at most one GOP).
                            for t in want:
                                self.assertGreaterEqual(got[t].span(), SECONDS - 2.5 - (2 if late > 0.5 else 0),
                                                        (k, t))
                        if want != BOTH:
                            continue
                        # Sound from the first key frame on, as the publisher stamped it.
                        self.assertTrue(got["video"].key[0], k)
                        self.assertLessEqual(got["audio"].dts[0] - got["video"].dts[0], late + 0.6, k)
                        self.assertGreaterEqual(got["audio"].span(), got["video"].span() - late - 1, k)
            live = sorted(f for _, f, _ in figures)
            print(f"[ figures ] publisher start -> live, median of {len(live)}: {live[len(live) // 2]:.2f} s")


if __name__ == "__main__":
    unittest.main()
