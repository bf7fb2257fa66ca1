"""The shipped Windows program under wine64 with a real ffmpeg.exe beside it.

The ffmpeg.exe is the Windows build 4.1 of the npm package that scripts/deps
installs, no fake child: it is the ingest child and every relay child. A
Linux ffmpeg publishes as OBS would and a Linux nginx is the service (once
plain RTMP, once RTMPS through nginx's stream module terminating TLS), all
on 127.0.0.1. This ffmpeg.exe does TLS with gnutls, which asks Windows for
its trusted authorities, and wine's answer is the Linux system's bundle: so
the whole test (its wine prefix and server, the program and its children)
runs in a mount namespace of its own where that bundle is a test authority
alone, the service's certificate is that authority's, and a certificate
signed by itself is refused here as on Windows. The prefix, the dist folder
and the case folders are program_test.py's.

    ffmpeg_test.py --exe varoke-castrel.exe [unittest args]
"""

import argparse
import atexit
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import ffmpeg_builds  # noqa: E402
import ffmpeg_components  # noqa: E402
import harness  # noqa: E402
import program_test as pt  # noqa: E402

DEST_KEY = "winRelayKey" + "7f3a9c"
TLS_KEY = "winTlsKey" + "b81d20"
REFUSED_KEY = "winRefusedKey" + "c3e4"
BAD_CERTIFICATE = "Chứng chỉ bảo mật của máy chủ không hợp lệ: có thể mạng đang bị can thiệp, hoặc địa chỉ sai"
LIVE_SECONDS = 6
# The folder of the test authority, set once the test runs where the system trusts it alone.
CA_FOLDER = "CASTREL_TEST_CA"


def setUpModule():
    ffmpeg_builds.need(ffmpeg_builds.WINDOWS_41)
    pt.setUpModule()


def tearDownModule():
    pt.tearDownModule()


class RealFFmpegExe(pt.ProgramCase):
    # What the program reads off this build's `-version`.
    FFMPEG_VERSION = "git (libavformat 58)"
    # Its gnutls asks wine for the authorities, and wine answers from the
    # Linux bundle; schannel under wine accepts any certificate.
    REFUSES_CERTIFICATES_UNDER_WINE = True

    def program_with_ffmpeg(self):
        """The folder of the program with this build as its ffmpeg.exe."""
        folder = self.app_folder()
        shutil.copy(ffmpeg_builds.WINDOWS_41, os.path.join(folder, "ffmpeg.exe"))
        return folder

    def end_program(self):
        """Killed, as Task Manager or a crash would end it."""
        self.prog.kill()
        self.prog.wait(timeout=60)

    def setUp(self):
        super().setUp()
        self.stack = harness.Stack()
        self.addCleanup(self.stack.close)
        self.ngx = self.stack.own(harness.Nginx(os.path.join(self.dir, "nginx"), record=True).start())
        self.ca = ffmpeg_builds.TestCA(os.environ[CA_FOLDER])
        self.tls = self.stack.own(ffmpeg_builds.TlsFront(os.path.join(self.dir, "tls"), self.ngx.port,
                                                         self.ca.issue("loopback", "IP:127.0.0.1")).start())
        self.untrusted = self.stack.own(ffmpeg_builds.TlsFront(os.path.join(self.dir, "tls-self"), self.ngx.port).start())
        self.folder = self.program_with_ffmpeg()
        self.ffmpeg = pt.windows_path(os.path.join(self.folder, "ffmpeg.exe"))
        self.http_port, self.in_port = pt.free_port(), pt.free_port()
        self.prog = self.start(self.folder, ["-http", str(self.http_port), "-in", str(self.in_port)])
        self.state = self.wait_state(self.prog, self.http_port)
        self.api = harness.Api(self.http_port)
        self.publishers = 0

    def diagnostics(self):
        # The receiver's whole log: which connection still publishes a key is
        # told far above its last lines.
        running = "\n".join(c for _, c in pt.W.processes_of(self.ffmpeg))
        return (f"--- nginx error.log\n{harness.tail_of(self.ngx.error_log, 200)}\n"
                f"{self.tls.diagnostics()}\n{self.untrusted.diagnostics()}\n"
                f"--- ffmpeg.exe running\n{running}\n--- app.log\n{self.log_text()}")

    def wait(self, predicate, timeout, what):
        try:
            return pt.wait_until(predicate, timeout, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.diagnostics()}") from None

    def publish(self):
        self.publishers += 1
        pub = harness.Publisher(f"rtmp://127.0.0.1:{self.in_port}/live/{self.state['key']}",
                                video_kbps=800, audio_kbps=128, seconds=300,
                                log_path=os.path.join(self.dir, f"pub{self.publishers}.log"))
        self.stack.own(pub)
        self.wait(lambda: harness.tcp_listening(self.in_port), 60, "the ingest ffmpeg.exe to listen")
        pub.start_when_accepted(timeout=30)
        self.wait(lambda: self.api.state()["input"], 30, "input from the publisher")
        return pub

    def states(self):
        return {d["id"]: d for d in self.api.state()["dests"]}

    def all_in(self, ids, state):
        now = self.states()
        return all(now[i]["state"] == state for i in ids)

    def relays(self):
        return [c for _, c in pt.W.processes_of(self.ffmpeg) if "pipe:0" in c]

    def assert_build_has_what_the_command_lines_use(self):
        """Every option, format, protocol and filter of the running children's
        command lines (the ingest and both relays) is in this build."""
        # wine may show one process twice for a moment.
        lines = sorted({tuple(c[len(self.ffmpeg):].split()) for _, c in pt.W.processes_of(self.ffmpeg)})
        self.assertEqual(len([a for a in lines if "-listen" in a]), 1, lines)
        offers = ffmpeg_components.build_offers(lambda args: pt.W.run([self.ffmpeg] + args).stdout.decode())
        for args in lines:
            self.assertEqual(ffmpeg_components.missing(ffmpeg_components.command_line_needs(list(args)), offers),
                             [], args)

    def test_relays_end_to_end_through_the_real_ffmpeg_exe(self):
        st = self.state
        self.assertEqual((st["ffmpeg"], st["ffmpegPath"].lower()), (True, self.ffmpeg.lower()))
        self.assertEqual((st["ffmpegVersion"], st["ffmpegTooOld"]), (self.FFMPEG_VERSION, False))

        pub = self.publish()
        plain = self.api.add_started("rtmp", self.ngx.url(), DEST_KEY)
        tls = self.api.add_started("rtmps", self.tls.url(), TLS_KEY)
        both = (plain, tls)
        rec = {d: self.stack.own(harness.StateRecorder(self.api, d, interval=0.2)) for d in both}
        self.wait(lambda: self.all_in(both, "live"), 90, "both destinations to go live")
        relays = self.relays()
        self.assertEqual(len(relays), 2, relays)
        self.assertTrue(all("-bsf:a aac_adtstoasc -f flv" in c for c in relays), relays)
        # The certificate is checked on the rtmps:// one only, an option of its output.
        self.assertEqual(sorted("-nostats -tls_verify 1 rtmps://" in c for c in relays), [False, True], relays)
        self.assertEqual(sum("-tls_verify" in c for c in relays), 1, relays)
        if self.REFUSES_CERTIFICATES_UNDER_WINE:
            self.refused_certificate_is_explained()
        self.assert_build_has_what_the_command_lines_use()
        self.wait(lambda: all(d["secs"] >= LIVE_SECONDS for d in self.states().values()), 30, "a while live")
        # What the hub reads off this ffmpeg.exe's TS is the publisher's own stream.
        s = self.api.state()["stream"]
        self.assertEqual(
            {k: s[k] for k in ("videoCodec", "width", "height", "fps", "keyframeInterval",
                               "audioCodec", "sampleRate", "channels")},
            {"videoCodec": "h264", "width": 640, "height": 360, "fps": 30, "keyframeInterval": 2.0,
             "audioCodec": "aac", "sampleRate": 48000, "channels": 2}, s)
        self.assertGreater(s["videoKbps"], 0.5 * pub.video_kbps, s)
        self.assertLess(s["videoKbps"], 1.6 * pub.video_kbps, s)
        for d in self.states().values():
            self.assertGreater(d["kbps"], 0.5 * pub.kbps, d)
            self.assertLess(d["kbps"], 2.0 * pub.kbps, d)

        # The publisher leaves: waiting; the receiver has every frame of it.
        pub.stop()
        self.wait(lambda: self.all_in(both, "waiting"), 30, "both to wait for OBS")
        for name, key in (("rtmp", DEST_KEY), ("rtmps", TLS_KEY)):
            self.wait(lambda: self.ngx.stream("live", key) is None, 15, "the receiver to end the stream")
            [recording] = [p for p in self.ngx.recordings() if os.path.basename(p).startswith(key + "-")]
            figures, faults = ffmpeg_builds.continuity(recording)
            print(f"\n{name}: {figures}", file=sys.stderr)
            self.assertEqual(faults, [], figures)
            self.assertEqual(figures["codecs"], ["audio:aac", "video:h264"])
            self.assertGreaterEqual(figures["video"]["span"], LIVE_SECONDS - 1, figures)
        for d in both:
            self.assertNotIn("error", {s for _, s, *_ in rec[d].since(0)})

        # It comes back: live again without anything done on the page.
        pub = self.publish()
        self.wait(lambda: self.all_in(both, "live"), 90, "both live again")

        # The service dies: error, retried after the back-off, live once it is back.
        port = self.ngx.port
        self.ngx.kill()
        killed = time.monotonic()
        self.wait(lambda: self.all_in(both, "error"), 60, "both to show the failure")
        self.ngx = self.stack.own(harness.Nginx(os.path.join(self.dir, "nginx"), record=True, port=port))
        self.ngx.start()
        self.wait(lambda: self.all_in(both, "live"), 120, "both live once the service is back")
        for d in both:
            periods = rec[d].periods(killed)
            first_error = next(i for i, p in enumerate(periods) if p[0] == "error")
            start, end = periods[first_error][1], periods[first_error][2]
            # Sampled every 0.2 s: the 3 s wait shows as at least 2.5 s.
            self.assertGreaterEqual(end - start, 2.5, periods)

        # Stop and start through the API.
        self.api.act(plain, "stop")
        self.wait(lambda: len(self.relays()) == 1, 30, "the stopped one's relay child to end")
        self.assertEqual(self.states()[plain]["state"], "off")
        self.api.act(plain, "start")
        self.wait(lambda: self.all_in(both, "live"), 90, "live again after start")

        # Keys masked in every text the program showed or wrote.
        texts = [m for d in both for _, _, m, *_ in rec[d].since(0)] + [self.log_text(), self.config_text()]
        for key in (DEST_KEY, TLS_KEY, REFUSED_KEY):
            self.assertEqual([t for t in texts if key in t], [])
        self.assertEqual([t for t in texts[:-2] if st["key"] in t], [])
        self.assertTrue([m for d in both for _, s, m, *_ in rec[d].since(killed) if s == "error" and m],
                        "the failure had no text")

        # The program ends: no ffmpeg.exe of it is left.
        children = pt.W.processes_of(self.ffmpeg)
        self.assertEqual(len(children), 3, children)  # the ingest and two relays
        self.end_program()
        self.wait(lambda: not pt.W.processes_of(self.ffmpeg), 30, "every ffmpeg.exe to end with the program")


    def refused_certificate_is_explained(self):
        """A service whose certificate is signed by itself, the key pasted
        into the address: never live, explained, the key masked; stopped
        again so the rest of the case has its two relays."""
        d = self.api.add_started("refused", f"{self.untrusted.url()}/{REFUSED_KEY}")
        rec = self.stack.own(harness.StateRecorder(self.api, d, interval=0.2))
        self.wait(lambda: self.states()[d]["failures"] >= 1, 60, "the refused one to fail")
        view = self.states()[d]
        self.assertEqual((view["state"], view["why"]), ("error", BAD_CERTIFICATE), view)
        self.assertIn("/live/***", view["msg"])
        self.assertEqual([view["url"], view["hasKey"]], [self.untrusted.url(), True], "the key taken out of the address")
        self.api.act(d, "stop")
        rec.close()
        self.assertNotIn("live", {s for _, s, *_ in rec.since(0)})
        self.assertEqual([m for _, _, m, *_ in rec.since(0) if REFUSED_KEY in m], [])
        self.assertIsNone(self.ngx.stream("live", REFUSED_KEY))
        self.api.act(d, "delete")
        self.wait(lambda: len(self.relays()) == 2, 30, "the refused one's relay child to end")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the built varoke-castrel.exe")
    opts, rest = parser.parse_known_args()
    if CA_FOLDER not in os.environ:
        # Run again, the same process, where the system trusts the test authority alone.
        ca = ffmpeg_builds.TestCA(tempfile.mkdtemp(prefix="castrel-test-ca-"))
        os.environ[CA_FOLDER] = ca.root
        cmd = ca.trusted_alone() + [sys.executable] + sys.argv
        os.execvp(cmd[0], cmd)
    atexit.register(shutil.rmtree, os.environ[CA_FOLDER], True)
    pt.BUILT_EXE = os.path.abspath(opts.exe)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
