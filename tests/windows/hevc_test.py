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


class HevcFromObs(pt.ProgramCase):

    def setUp(self):
        super().setUp()
        self.source = hevc_file(self.dir)
        # The publisher's own copy, so that the program's children are told apart from it.
        pub_folder = os.path.join(self.dir, "obs")
        os.makedirs(pub_folder)
        self.publisher_exe = os.path.join(pub_folder, "ffmpeg.exe")
        shutil.copy(release_ffmpeg(), self.publisher_exe)

    def run_program(self, ffmpeg_exe):
        self.folder = self.app_folder()
        shutil.copy(ffmpeg_exe, os.path.join(self.folder, "ffmpeg.exe"))
        self.http_port, self.in_port = pt.free_port(), pt.free_port()
        self.prog = self.start(self.folder, ["-http", str(self.http_port), "-in", str(self.in_port)])
        self.state = self.wait_state(self.prog, self.http_port)
        self.api = harness.Api(self.http_port)

    def diagnostics(self):
        pub_err = os.path.join(self.dir, "obs.stderr")
        tail = pt.read_text(pub_err)[-2000:] if os.path.exists(pub_err) else ""
        return f"--- publisher\n{tail}\n--- app.log\n{self.log_text()}"

    def wait(self, predicate, timeout, what):
        try:
            return pt.wait_until(predicate, timeout, what, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.diagnostics()}") from None

    def publish(self):
        self.wait(lambda: harness.tcp_listening(self.in_port), 60, "the ingest ffmpeg.exe to listen")
        url = f"rtmp://127.0.0.1:{self.in_port}/live/{self.state['key']}"
        pub = pt.W.start(self.publisher_exe, ["-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                                              "-i", pt.windows_path(self.source), "-c", "copy", "-f", "flv", url],
                         cwd=self.dir, name="obs")
        self.started.append(pub)
        self.wait(lambda: self.api.state()["input"], 60, "input from the publisher")
        return pub

    def dest(self, d):
        return next(x for x in self.api.state()["dests"] if x["id"] == d)

    def hevc_receiver(self):
        """A service that takes HEVC over RTMP: the release ffmpeg.exe listening,
        writing what it gets to a TS file."""
        port = pt.free_port()
        self.recording = os.path.join(self.dir, "received.ts")
        proc = pt.W.start(self.publisher_exe, ["-hide_banner", "-nostdin", "-loglevel", "error", "-listen", "1",
                                               "-i", f"rtmp://127.0.0.1:{port}/live/{DEST_KEY}", "-c", "copy",
                                               "-f", "mpegts", pt.windows_path(self.recording)],
                          cwd=self.dir, name="service")
        self.started.append(proc)
        self.wait(lambda: harness.tcp_listening(port), 60, "the receiving ffmpeg.exe to listen")
        return proc, f"rtmp://127.0.0.1:{port}/live"

    def received(self):
        """Codec and packet count of each stream of the recording."""
        done = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                               "stream=codec_name,nb_read_packets,width,height", "-of", "csv=p=0",
                               self.recording], capture_output=True, text=True, timeout=120)
        # Each stream is listed under its program too.
        return sorted({tuple(line.split(",")) for line in done.stdout.split()}), done.stderr

    def test_the_release_ffmpeg_reads_and_relays_hevc(self):
        self.run_program(release_ffmpeg())
        self.assertTrue(self.state["ffmpegVersion"].startswith("7."), self.state["ffmpegVersion"])
        service, url = self.hevc_receiver()
        d = self.api.add_started("nhận HEVC", url, DEST_KEY)
        pub = self.publish()
        self.wait(lambda: self.dest(d)["state"] == "live", 90, "the destination to go live")
        s = self.wait(lambda: (x := self.api.state()["stream"]) and x["keyframeInterval"] is not None
                      and x["fps"] is not None and x["videoKbps"] is not None and x, 30,
                      "the stream details")
        self.assertEqual(
            {k: s[k] for k in ("videoCodec", "width", "height", "fps", "keyframeInterval", "audioCodec",
                               "sampleRate", "channels", "noVideo")},
            {"videoCodec": "hevc", "width": 640, "height": 360, "fps": 30, "keyframeInterval": 2.0,
             "audioCodec": "aac", "sampleRate": 48000, "channels": 2, "noVideo": False}, s)
        self.wait(lambda: self.dest(d)["secs"] >= 8, 30, "a while live")
        live = self.dest(d)["secs"]
        self.assertFalse(self.api.state()["stream"]["noVideo"])
        pub.kill()
        pub.wait(timeout=60)
        # The relay ends with its input; the receiver then closes its file.
        service.wait(timeout=60)
        streams, err = self.received()
        codecs = [x[0] for x in streams]
        self.assertEqual(codecs, ["aac", "hevc"], (streams, err))
        hevc = dict(zip(("codec", "width", "height", "packets"), streams[1]))
        self.assertEqual((hevc["width"], hevc["height"]), ("640", "360"), streams)
        # Every picture of the seconds it was live, at 30 fps.
        self.assertGreaterEqual(int(hevc["packets"]), 30 * (live - 1), streams)


if __name__ == "__main__":
    # The same command line as ffmpeg_test.py; unittest runs this module's cases.
    ffmpeg_test.main()
