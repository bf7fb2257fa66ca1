"""Stream health through the whole program: a real publisher as OBS sends
1280x720 at 30 fps with AAC 48 kHz stereo, and the state tells exactly that,
with the key-frame interval the encoder was given; a destination that fails
is counted, explained and counts down to its next attempt."""

import os
import subprocess
import unittest

from harness import FFMPEG, FFPROBE, Case, Program, Publisher, Stack, free_port, tcp_listening


class SoundOnlyPublisher(Publisher):
    """OBS with no video at all: the tone alone."""

    def args(self):
        return [
            FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(self.seconds),
            "-c:a", "aac", "-b:a", f"{self.audio_kbps}k", "-ac", "2", "-f", "flv", self.url]

class LayoutPublisher(Publisher):
    """The usual pattern with the tone in a channel layout of OBS's own."""

    def __init__(self, url, layout, **kw):
        super().__init__(url, **kw)
        self.layout = layout

    def args(self):
        a = super().args()
        i = a.index("-ac")
        a[i:i + 2] = ["-af", f"aformat=channel_layouts={self.layout}"]
        return a


def ffprobe_channels(layout, path):
    """What ffprobe reads of an AAC file of that layout, as ffmpeg encodes it."""
    subprocess.run([FFMPEG, "-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "1", "-af",
                    f"aformat=channel_layouts={layout}", "-c:a", "aac", "-f", "adts", path],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0", path],
                         check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    return int(out.stdout.decode().strip())


VIDEO_KBPS = 1500
AUDIO_KBPS = 128


class StreamHealth(Case):
    def publish(self, st, tmp, prog, gop_seconds, name):
        self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
        pub = st.own(Publisher(prog.ingest_url, video_kbps=VIDEO_KBPS, audio_kbps=AUDIO_KBPS,
                               seconds=60, size="1280x720", fps=30, gop_seconds=gop_seconds,
                               log_path=os.path.join(tmp.path, name + ".log")))
        pub.start_when_accepted()
        return pub

    def stream_when(self, api, pred, timeout, what):
        return self.wait(lambda: (s := api.state()["stream"]) and pred(s) and s, timeout, what)

    def test_the_state_names_what_the_publisher_sends(self):
        for gop_seconds in (2, 5):
            with self.subTest(gop=gop_seconds), Stack() as st:
                tmp = st.temp()
                prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
                api = prog.api
                self.assertIsNone(api.state()["stream"], "no input, no stream")
                self.publish(st, tmp, prog, gop_seconds, f"pub-g{gop_seconds}")
                # Two key frames and a few seconds of rate are needed; before the
                # second, the time since the first is shown once it passes 2 s.
                s = self.stream_when(api, lambda s: s["keyframeInterval"] is not None
                                     and s["keyframeInterval"] >= gop_seconds - 0.01
                                     and s["videoKbps"] is not None, 30,
                                     "the key-frame interval to be known")
                s = self.stream_when(api, lambda s: s["width"] is not None, 5, "the picture")
                self.assertEqual(
                    {k: s[k] for k in ("videoCodec", "width", "height", "fps", "keyframeInterval",
                                       "audioCodec", "sampleRate", "channels")},
                    {"videoCodec": "h264", "width": 1280, "height": 720, "fps": 30,
                     "keyframeInterval": float(gop_seconds), "audioCodec": "aac",
                     "sampleRate": 48000, "channels": 2}, s)
                # Rates over the last seconds, near what the encoder was told.
                s = self.stream_when(api, lambda s: s["audioKbps"], 10, "an audio rate")
                self.assertGreater(s["videoKbps"], VIDEO_KBPS * 0.5, s)
                self.assertLess(s["videoKbps"], VIDEO_KBPS * 1.6, s)
                self.assertGreater(s["audioKbps"], AUDIO_KBPS * 0.6, s)
                self.assertLess(s["audioKbps"], AUDIO_KBPS * 1.6, s)

    def test_layouts_of_channel_configuration_0_read_as_ffprobe_reads_them_at_every_poll(self):
        # ffmpeg's ADTS writer puts their program config element in the first frame only.
        for layout in ("2.1", "4.1"):
            with self.subTest(layout=layout), Stack() as st:
                tmp = st.temp()
                want = ffprobe_channels(layout, os.path.join(tmp.path, "ref.aac"))
                prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
                api = prog.api
                self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
                pub = st.own(LayoutPublisher(prog.ingest_url, layout, seconds=30,
                                             log_path=os.path.join(tmp.path, "pub.log")))
                pub.start_when_accepted()
                self.stream_when(api, lambda s: s["sampleRate"], 15, "the audio format")
                seen = []
                # Polls over 5 s: each must say what ffprobe says.
                self.wait(lambda: seen.append(api.state()["stream"]["channels"]) or len(seen) >= 20, 10,
                          "twenty polls", interval=0.25)
                self.assertEqual(set(seen), {want}, seen)

    def test_a_stream_without_pictures_is_told(self):
        with Stack() as st:
            tmp = st.temp()
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
            pub = st.own(SoundOnlyPublisher(prog.ingest_url, audio_kbps=AUDIO_KBPS, seconds=60,
                                            log_path=os.path.join(tmp.path, "pub.log")))
            pub.start_when_accepted()
            s = self.stream_when(api, lambda s: s["audioKbps"] is not None, 15, "the audio")
            self.assertFalse(s["noVideo"], "not yet: the input has just begun")
            s = self.stream_when(api, lambda s: s["noVideo"], 15, "the state to say no picture comes")
            self.assertEqual((s["videoCodec"], s["width"], s["audioCodec"]), (None, None, "aac"), s)

    def test_a_failing_destination_is_counted_explained_and_counts_down(self):
        with Stack() as st:
            tmp = st.temp()
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            self.publish(st, tmp, prog, 2, "pub")
            self.wait(lambda: api.state()["input"], 10, "input")
            d = api.add_started("đóng", f"rtmp://127.0.0.1:{free_port()}/live", "sekretkey42")
            v = self.wait(lambda: (x := api.dest(d))["state"] == "error" and x, 15, "the first failure")
            self.assertEqual(v["failures"], 1, v)
            self.assertIn(v["retryIn"], (1, 2, 3), v)
            self.assertTrue(v["why"].startswith("Máy chủ từ chối kết nối"), v)
            self.assertIn("Connection refused", v["msg"])
            self.assertNotIn("sekretkey42", v["msg"] + v["why"])
            v = self.wait(lambda: (x := api.dest(d))["failures"] == 2 and x["state"] == "error" and x,
                          15, "the second failure")
            self.assertIn(v["retryIn"], (4, 5, 6), v)
            # Switched off and on: counted afresh.
            api.act(d, "stop")
            api.act(d, "start")
            self.wait(lambda: api.dest(d)["failures"] == 0 or api.dest(d)["failures"] == 1, 5,
                      "the count to start again")


if __name__ == "__main__":
    unittest.main()
