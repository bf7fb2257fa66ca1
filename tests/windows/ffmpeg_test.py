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
import contextlib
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


class RealFFmpegExe(pt.SharedProgramCase):
    """One stream through the program and this ffmpeg.exe to two
    destinations (plain RTMP and RTMPS), told in steps. The steps run in the
    order of their numbers (unittest runs a class's tests by name) on the one
    program of the class: a step that needs the stream live brings it back
    first, so one that fails still lets those after it say their own."""

    # What the program reads off this build's `-version`.
    FFMPEG_VERSION = "git (libavformat 58)"
    # Its gnutls asks wine for the authorities, and wine answers from the
    # Linux bundle; schannel under wine accepts any certificate.
    REFUSES_CERTIFICATES_UNDER_WINE = True

    @classmethod
    def program_with_ffmpeg(cls, case):
        """The folder of the program with this build as its ffmpeg.exe."""
        folder = case.app_folder()
        shutil.copy(ffmpeg_builds.WINDOWS_41, os.path.join(folder, "ffmpeg.exe"))
        return folder

    def end_program(self):
        """Killed, as Task Manager or a crash would end it."""
        self.prog.kill()
        self.prog.wait(timeout=60)

    @classmethod
    def set_up_class(cls, case):
        cls.stack = harness.Stack()
        cls.addClassCleanup(cls.stack.close)
        cls.ngx = cls.stack.own(harness.Nginx(os.path.join(case.dir, "nginx"), record=True).start())
        cls.ca = ffmpeg_builds.TestCA(os.environ[CA_FOLDER])
        cls.tls_front = cls.stack.own(ffmpeg_builds.TlsFront(os.path.join(case.dir, "tls"), cls.ngx.port,
                                                             cls.ca.issue("loopback", "IP:127.0.0.1")).start())
        cls.untrusted = cls.stack.own(ffmpeg_builds.TlsFront(os.path.join(case.dir, "tls-self"), cls.ngx.port).start())
        cls.folder = cls.program_with_ffmpeg(case)
        cls.ffmpeg = pt.windows_path(os.path.join(cls.folder, "ffmpeg.exe"))
        cls.http_port, cls.in_port = pt.free_port(), pt.free_port()
        # What the tray icon was given, balloons included: no notification
        # area under wine's null display, so through the tray's own record.
        cls.tray_record = os.path.join(case.dir, "tray.txt")
        cls.prog = case.start(cls.folder, ["-http", str(cls.http_port), "-in", str(cls.in_port)],
                              extra_env={"CASTREL_TRAY_RECORD": pt.windows_path(cls.tray_record)})
        cls.state = case.wait_state(cls.prog, cls.http_port)
        cls.api = harness.Api(cls.http_port)
        cls.publishers = 0
        cls.pub = cls.publish()
        cls.plain = cls.api.add_started("rtmp", cls.ngx.url(), DEST_KEY)
        cls.tls = cls.api.add_started("rtmps", cls.tls_front.url(), TLS_KEY)
        cls.both = (cls.plain, cls.tls)
        cls.rec = {d: cls.stack.own(harness.StateRecorder(cls.api, d, interval=0.2)) for d in cls.both}
        cls.wait(lambda: cls.all_in(cls.both, "live"), 90, "both destinations to go live")

    @classmethod
    def diagnostics(cls):
        # The receiver's whole log: which connection still publishes a key is
        # told far above its last lines.
        running = "\n".join(c for _, c in pt.W.processes_of(cls.ffmpeg))
        return (f"--- nginx error.log\n{harness.tail_of(cls.ngx.error_log, 200)}\n"
                f"{cls.tls_front.diagnostics()}\n{cls.untrusted.diagnostics()}\n"
                f"--- ffmpeg.exe running\n{running}\n--- app.log\n{cls.case.log_text()}")

    @classmethod
    def wait(cls, predicate, timeout, what):
        try:
            return pt.wait_until(predicate, timeout, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{cls.diagnostics()}") from None

    @classmethod
    def publish(cls):
        cls.publishers += 1
        pub = harness.Publisher(f"rtmp://127.0.0.1:{cls.in_port}/live/{cls.state['key']}",
                                video_kbps=800, audio_kbps=128, seconds=300,
                                log_path=os.path.join(cls.case.dir, f"pub{cls.publishers}.log"))
        cls.stack.own(pub)
        cls.wait(lambda: harness.tcp_listening(cls.in_port), 60, "the ingest ffmpeg.exe to listen")
        pub.start_when_accepted(timeout=30)
        cls.wait(lambda: cls.api.state()["input"], 30, "input from the publisher")
        return pub

    @classmethod
    def from_both_live(cls):
        """Where most steps start: OBS sending, both destinations live."""
        if cls.pub is None:
            cls.pub = cls.publish()
        cls.wait(lambda: cls.all_in(cls.both, "live"), 90, "both destinations live")

    @classmethod
    def states(cls):
        return {d["id"]: d for d in cls.api.state()["dests"]}

    @classmethod
    def all_in(cls, ids, state):
        now = cls.states()
        return all(now[i]["state"] == state for i in ids)

    @classmethod
    def relays(cls):
        return [c for _, c in pt.W.processes_of(cls.ffmpeg) if "pipe:0" in c]

    def a_while_live(self):
        self.from_both_live()
        self.wait(lambda: all(d["secs"] >= LIVE_SECONDS for d in self.states().values()), 30, "a while live")

    def test_01_the_state_names_this_ffmpeg_exe_and_its_version(self):
        st = self.state
        self.assertEqual((st["ffmpeg"], st["ffmpegPath"].lower()), (True, self.ffmpeg.lower()))
        self.assertEqual((st["ffmpegVersion"], st["ffmpegTooOld"]), (self.FFMPEG_VERSION, False))

    def test_02_a_relay_child_for_each_the_certificate_checked_on_the_rtmps_one_only(self):
        self.from_both_live()
        relays = self.relays()
        self.assertEqual(len(relays), 2, relays)
        self.assertTrue(all("-bsf:a aac_adtstoasc -f flv" in c for c in relays), relays)
        # The certificate is checked on the rtmps:// one only, an option of its output.
        self.assertEqual(sorted("-nostats -tls_verify 1 rtmps://" in c for c in relays), [False, True], relays)
        self.assertEqual(sum("-tls_verify" in c for c in relays), 1, relays)

    def test_03_a_certificate_signed_by_itself_is_refused_and_explained(self):
        # A service whose certificate is signed by itself, the key pasted
        # into the address: never live, explained, the key masked; deleted
        # again so the steps after it have their two relays.
        if not self.REFUSES_CERTIFICATES_UNDER_WINE:
            self.skipTest("schannel under wine accepts any certificate")
        self.from_both_live()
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

    def test_04_the_build_has_what_the_command_lines_use(self):
        # Every option, format, protocol and filter of the running children's
        # command lines (the ingest and both relays).
        self.from_both_live()
        # wine may show one process twice for a moment.
        lines = sorted({tuple(c[len(self.ffmpeg):].split()) for _, c in pt.W.processes_of(self.ffmpeg)})
        self.assertEqual(len([a for a in lines if "-listen" in a]), 1, lines)
        offers = ffmpeg_components.build_offers(lambda args: pt.W.run([self.ffmpeg] + args).stdout.decode())
        for args in lines:
            self.assertEqual(ffmpeg_components.missing(ffmpeg_components.command_line_needs(list(args)), offers),
                             [], args)

    def test_05_what_the_hub_reads_off_the_ts_is_the_publishers_own_stream(self):
        self.a_while_live()
        s = self.api.state()["stream"]
        self.assertEqual(
            {k: s[k] for k in ("videoCodec", "width", "height", "fps", "keyframeInterval",
                               "audioCodec", "sampleRate", "channels")},
            {"videoCodec": "h264", "width": 640, "height": 360, "fps": 30, "keyframeInterval": 2.0,
             "audioCodec": "aac", "sampleRate": 48000, "channels": 2}, s)

    def test_06_the_input_rate_is_about_the_publishers(self):
        self.a_while_live()
        s = self.api.state()["stream"]
        self.assertGreater(s["videoKbps"], 0.5 * self.pub.video_kbps, s)
        self.assertLess(s["videoKbps"], 1.6 * self.pub.video_kbps, s)

    def test_07_each_destination_sends_about_the_publishers_rate(self):
        self.a_while_live()
        for d in self.states().values():
            with self.subTest(d["name"]):
                self.assertGreater(d["kbps"], 0.5 * self.pub.kbps, d)
                self.assertLess(d["kbps"], 2.0 * self.pub.kbps, d)

    def test_08_the_publisher_leaves_both_wait_for_it_and_the_receiver_ends_each_stream(self):
        self.a_while_live()
        self.pub.stop()
        type(self).pub = None
        self.wait(lambda: self.all_in(self.both, "waiting"), 30, "both to wait for OBS")
        for key in (DEST_KEY, TLS_KEY):
            self.wait(lambda: self.ngx.stream("live", key) is None, 15, "the receiver to end the stream")

    def test_09_the_receiver_has_every_frame_of_what_was_sent(self):
        for name, key in (("rtmp", DEST_KEY), ("rtmps", TLS_KEY)):
            with self.subTest(name):
                # One recording: the relay never had to connect again.
                [recording] = [p for p in self.ngx.recordings() if os.path.basename(p).startswith(key + "-")]
                figures, faults = ffmpeg_builds.continuity(recording)
                print(f"\n{name}: {figures}", file=sys.stderr)
                self.assertEqual(faults, [], figures)
                self.assertEqual(figures["codecs"], ["audio:aac", "video:h264"])
                self.assertGreaterEqual(figures["video"]["span"], LIVE_SECONDS - 1, figures)

    def test_10_neither_destination_failed_while_obs_came_and_went(self):
        for d in self.both:
            with self.subTest(d):
                self.assertNotIn("error", {s for _, s, *_ in self.rec[d].since(0)})

    def test_11_obs_back_both_go_live_with_nothing_done_on_the_page(self):
        if self.pub is None:
            type(self).pub = self.publish()
        self.wait(lambda: self.all_in(self.both, "live"), 90, "both live again")

    def test_12_the_service_dies_and_both_show_the_failure(self):
        self.from_both_live()
        self.ngx.kill()
        type(self).killed = time.monotonic()
        self.wait(lambda: self.all_in(self.both, "error"), 60, "both to show the failure")

    def test_13_the_service_back_both_are_live_again_after_the_back_off(self):
        if not self.ngx.running:
            ngx = harness.Nginx(os.path.join(self.case.dir, "nginx"), record=True, port=self.ngx.port)
            type(self).ngx = self.stack.own(ngx)
            ngx.start()
        self.wait(lambda: self.all_in(self.both, "live"), 120, "both live once the service is back")
        for d in self.both:
            with self.subTest(d):
                periods = self.rec[d].periods(self.killed)
                first_error = next(i for i, p in enumerate(periods) if p[0] == "error")
                start, end = periods[first_error][1], periods[first_error][2]
                # Sampled every 0.2 s: the 3 s wait shows as at least 2.5 s.
                self.assertGreaterEqual(end - start, 2.5, periods)
        self.assertTrue([m for d in self.both for _, s, m, *_ in self.rec[d].since(self.killed) if s == "error" and m],
                        "the failure had no text")

    def test_13a_the_tray_told_each_failure_of_a_live_one_once_and_each_return(self):
        """Balloons since the start: none while OBS came and went, then for
        each destination its failure (however many tries it took) and, after
        it, its return."""
        def read():
            with open(self.tray_record, "rb") as f:
                return f.read().decode("utf-8").splitlines()

        # The tray looks once a second: the returns may come a moment after the page saw them.
        backs = ("balloon rtmp đang phát lại|", "balloon rtmps đang phát lại|")
        with contextlib.suppress(AssertionError):
            pt.wait_until(lambda: all(any(l.startswith(b) for l in read()) for b in backs), 30, "both returns told")
        record = read()
        balloons = [l[len("balloon "):] for l in record if l.startswith("balloon ")]
        titles = [b.split("|", 1)[0] for b in balloons]
        for name in ("rtmp", "rtmps"):
            with self.subTest(name):
                self.assertEqual([t for t in titles if t.startswith(name + " ")],
                                 [f"{name} bị lỗi", f"{name} đang phát lại"], record)
        for b in balloons:
            self.assertNotEqual(b.split("|", 1)[1], "", f"a balloon without its reason: {b}")

    def test_14_stopped_and_started_through_the_api(self):
        self.from_both_live()
        self.api.act(self.plain, "stop")
        self.wait(lambda: len(self.relays()) == 1, 30, "the stopped one's relay child to end")
        self.assertEqual(self.states()[self.plain]["state"], "off")
        self.api.act(self.plain, "start")
        self.wait(lambda: self.all_in(self.both, "live"), 90, "live again after start")

    def test_15_keys_are_masked_in_every_text_the_program_showed_or_wrote(self):
        texts = ([m for d in self.both for _, _, m, *_ in self.rec[d].since(0)]
                 + [self.case.log_text(), self.case.config_text()])
        for key in (DEST_KEY, TLS_KEY, REFUSED_KEY):
            self.assertEqual([t for t in texts if key in t], [])
        self.assertEqual([t for t in texts[:-2] if self.state["key"] in t], [])

    def test_16_the_program_ends_and_no_ffmpeg_exe_of_it_is_left(self):
        self.from_both_live()
        children = pt.W.processes_of(self.ffmpeg)
        self.assertEqual(len(children), 3, children)  # the ingest and two relays
        self.end_program()
        self.wait(lambda: not pt.W.processes_of(self.ffmpeg), 30, "every ffmpeg.exe to end with the program")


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
