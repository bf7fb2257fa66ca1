"""HEVC from OBS with the Windows release's ffmpeg.exe.

OBS sends HEVC over RTMP in the FourCC form of FLV ("hvc1"). The publisher
here does the same: Debian's ffmpeg (libx265) makes an HEVC + AAC MPEG-TS
file, and the release's ffmpeg.exe 7.1 under wine sends it with -c copy as
FLV, in real time. With that ffmpeg.exe beside the program, the stream is
read (HEVC, its size, rate and key frames) and relayed to a receiver that
takes HEVC over RTMP (another of those ffmpeg.exe, listening, recording to a
TS file that Debian's ffprobe then reads; nginx-rtmp records none of that
form's video).

The release's ffmpeg.exe is looked for where the release build leaves it,
<repo>/build/ffmpeg-win/ffmpeg.exe.

    hevc_test.py --exe varoke-castrel.exe [unittest args]
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import ffmpeg_test  # noqa: E402
import harness  # noqa: E402
import program_test as pt  # noqa: E402

RELEASE_FFMPEG = os.path.join(REPO, "build", "ffmpeg-win", "ffmpeg.exe")
DEST_KEY = "hevcKey" + "5e21b7"
SECONDS = 40


def release_ffmpeg():
    if not os.path.isfile(RELEASE_FFMPEG):
        raise AssertionError(
            f"{RELEASE_FFMPEG} is missing: it is the Windows release's ffmpeg.exe (7.1, cross-built from "
            "Debian's ffmpeg source with the configure line of the release build); build it first")
    return RELEASE_FFMPEG


def setUpModule():
    release_ffmpeg()
    pt.setUpModule()


def tearDownModule():
    pt.tearDownModule()


def hevc_file(folder):
    """An HEVC + AAC MPEG-TS file, 640x360 at 30 fps, a key frame every 2 s."""
    path = os.path.join(folder, "hevc.ts")
    subprocess.run([harness.FFMPEG, "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(SECONDS), "-c:v", "libx265", "-preset", "ultrafast", "-b:v", "600k",
                    "-x265-params", "keyint=60:min-keyint=60:scenecut=0:log-level=error",
                    "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "mpegts", path],
                   check=True, timeout=180)
    return path


class HevcFromObs(pt.SharedProgramCase):
    """The release's ffmpeg.exe as the program's: HEVC from OBS read and
    relayed to a receiver until OBS stops. Run once by the class, what it
    showed and what arrived kept for the tests."""

    @classmethod
    def set_up_class(cls, case):
        cls.dir = case.dir
        cls.source = hevc_file(case.dir)
        # The publisher's own copy, so that the program's children are told apart from it.
        pub_folder = os.path.join(case.dir, "obs")
        os.makedirs(pub_folder)
        cls.publisher_exe = os.path.join(pub_folder, "ffmpeg.exe")
        shutil.copy(release_ffmpeg(), cls.publisher_exe)

        cls.run_program(release_ffmpeg())
        service, url = cls.hevc_receiver()
        d = cls.api.add_started("nhận HEVC", url, DEST_KEY)
        pub = cls.publish()
        cls.wait(lambda: cls.dest(d)["state"] == "live", 90, "the destination to go live")
        cls.stream = cls.wait(lambda: (x := cls.api.state()["stream"]) and x["keyframeInterval"] is not None
                              and x["fps"] is not None and x["videoKbps"] is not None and x, 30,
                              "the stream details")
        cls.wait(lambda: cls.dest(d)["secs"] >= 8, 30, "a while live")
        cls.live = cls.dest(d)["secs"]
        cls.stream_while_live = cls.api.state()["stream"]
        pub.kill()
        pub.wait(timeout=60)
        # The relay ends with its input; the receiver then closes its file.
        service.wait(timeout=60)
        cls.streams, cls.probe_said = cls.received()

    @classmethod
    def run_program(cls, ffmpeg_exe):
        cls.folder = cls.case.app_folder()
        shutil.copy(ffmpeg_exe, os.path.join(cls.folder, "ffmpeg.exe"))
        cls.http_port, cls.in_port = pt.free_port(), pt.free_port()
        cls.prog = cls.case.start(cls.folder, ["-http", str(cls.http_port), "-in", str(cls.in_port)])
        cls.state = cls.case.wait_state(cls.prog, cls.http_port)
        cls.api = harness.Api(cls.http_port)

    @classmethod
    def diagnostics(cls):
        pub_err = os.path.join(cls.dir, "obs.stderr")
        tail = pt.read_text(pub_err)[-2000:] if os.path.exists(pub_err) else ""
        return f"--- publisher\n{tail}\n--- app.log\n{cls.case.log_text()}"

    @classmethod
    def wait(cls, predicate, timeout, what):
        try:
            return pt.wait_until(predicate, timeout, what, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{cls.diagnostics()}") from None

    @classmethod
    def publish(cls):
        cls.wait(lambda: harness.tcp_listening(cls.in_port), 60, "the ingest ffmpeg.exe to listen")
        url = f"rtmp://127.0.0.1:{cls.in_port}/live/{cls.state['key']}"
        pub = pt.W.start(cls.publisher_exe, ["-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                                             "-i", pt.windows_path(cls.source), "-c", "copy", "-f", "flv", url],
                         cwd=cls.dir, name="obs")
        cls.case.started.append(pub)
        cls.wait(lambda: cls.api.state()["input"], 60, "input from the publisher")
        return pub

    @classmethod
    def dest(cls, d):
        return next(x for x in cls.api.state()["dests"] if x["id"] == d)

    @classmethod
    def hevc_receiver(cls):
        """A service that takes HEVC over RTMP: the release ffmpeg.exe listening,
        writing what it gets to a TS file."""
        port = pt.free_port()
        cls.recording = os.path.join(cls.dir, "received.ts")
        proc = pt.W.start(cls.publisher_exe, ["-hide_banner", "-nostdin", "-loglevel", "error", "-listen", "1",
                                              "-i", f"rtmp://127.0.0.1:{port}/live/{DEST_KEY}", "-c", "copy",
                                              "-f", "mpegts", pt.windows_path(cls.recording)],
                          cwd=cls.dir, name="service")
        cls.case.started.append(proc)
        cls.wait(lambda: harness.tcp_listening(port), 60, "the receiving ffmpeg.exe to listen")
        return proc, f"rtmp://127.0.0.1:{port}/live"

    @classmethod
    def received(cls):
        """Codec and packet count of each stream of the recording."""
        done = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                               "stream=codec_name,nb_read_packets,width,height", "-of", "csv=p=0",
                               cls.recording], capture_output=True, text=True, timeout=120)
        # Each stream is listed under its program too.
        return sorted({tuple(line.split(",")) for line in done.stdout.split()}), done.stderr

    def test_the_release_ffmpeg_is_a_7(self):
        self.assertTrue(self.state["ffmpegVersion"].startswith("7."), self.state["ffmpegVersion"])

    def test_the_stream_is_read_as_hevc_with_its_size_rate_and_key_frames(self):
        s = self.stream
        self.assertEqual(
            {k: s[k] for k in ("videoCodec", "width", "height", "fps", "keyframeInterval", "audioCodec",
                               "sampleRate", "channels", "noVideo")},
            {"videoCodec": "hevc", "width": 640, "height": 360, "fps": 30, "keyframeInterval": 2.0,
             "audioCodec": "aac", "sampleRate": 48000, "channels": 2, "noVideo": False}, s)

    def test_a_while_live_it_still_has_video(self):
        self.assertFalse(self.stream_while_live["noVideo"])

    def test_the_receiver_gets_the_audio_and_the_hevc(self):
        codecs = [x[0] for x in self.streams]
        self.assertEqual(codecs, ["aac", "hevc"], (self.streams, self.probe_said))

    def test_the_received_pictures_keep_their_size(self):
        hevc = self.received_hevc()
        self.assertEqual((hevc["width"], hevc["height"]), ("640", "360"), self.streams)

    def test_every_picture_of_the_seconds_it_was_live_is_received(self):
        # At 30 fps.
        self.assertGreaterEqual(int(self.received_hevc()["packets"]), 30 * (self.live - 1), self.streams)

    def received_hevc(self):
        [hevc] = [x for x in self.streams if x[0] == "hevc"]
        return dict(zip(("codec", "width", "height", "packets"), hevc))


if __name__ == "__main__":
    # The same command line as ffmpeg_test.py; unittest runs this module's cases.
    ffmpeg_test.main()
