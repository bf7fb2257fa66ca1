"""RTMPS for real, the service's certificate checked: an rtmps:// destination
through nginx's stream module terminating TLS in front of nginx-rtmp, with
Debian's ffmpeg and with the static 4.1. The program runs in a mount
namespace of its own where the system's trust store is a test authority
alone (its ffmpeg children see the same): a certificate of that authority
for 127.0.0.1 relays; one signed by itself, or one of that authority made
for another host name, is refused, never live, explained, the key masked,
and tried again after the back-off."""

import os
import time
import unittest

import ffmpeg_builds
from harness import FFMPEG, Program, Publisher, StateRecorder, Stack, tcp_listening
from relay_scenario import RelayScenario

BAD_CERTIFICATE = "Chứng chỉ bảo mật của máy chủ không hợp lệ: có thể mạng đang bị can thiệp, hoặc địa chỉ sai"


class Rtmps(RelayScenario):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.self_signed = cls.stack.own(ffmpeg_builds.TlsFront(
                cls.tmp.sub("tls-self"), cls.ngx.port, ffmpeg_builds.self_signed(cls.tmp.sub("self"))).start())
            cls.other_host = cls.stack.own(ffmpeg_builds.TlsFront(
                cls.tmp.sub("tls-other"), cls.ngx.port, cls.ca.issue("other", "DNS:other.example")).start())
        except BaseException:
            cls.stack.close()
            raise

    def builds(self):
        return [("debian", FFMPEG), ("static41", ffmpeg_builds.need(ffmpeg_builds.STATIC_LINUX_41))]

    def test_a_certificate_the_system_trusts_goes_live_and_the_receiver_records_audio_and_video(self):
        for name, ff in self.builds():
            with self.subTest(name):
                figures, cmd = self.relay("tls" + name, ff, tls=True)
                self.assertEqual(figures["codecs"], ["audio:aac", "video:h264"])
                self.assertEqual(cmd[-3:-1], ["-tls_verify", "1"], cmd)
                self.assertTrue(cmd[-1].startswith(f"rtmps://127.0.0.1:{self.tls.port}/live/"), cmd)

    def test_a_certificate_it_does_not_trust_is_refused_explained_and_tried_again(self):
        for name, ff in self.builds():
            with self.subTest(name):
                self.refused(name, ff)

    def refused(self, name, ffmpeg):
        stack = Stack()
        self.addCleanup(stack.close)
        prog = stack.own(Program(self.tmp.sub("refused" + name), ffmpeg=ffmpeg, wrap=self.ca.trusted_alone()).start())
        self.watch(prog, self.ngx, self.self_signed, self.other_host)
        pub = stack.own(Publisher(prog.ingest_url, video_kbps=500, seconds=300,
                                  log_path=os.path.join(self.tmp.path, f"refused{name}-pub.log")))
        self.wait(lambda: tcp_listening(prog.in_port), 10, "the ingest to listen")
        pub.start_when_accepted()
        self.wait(lambda: prog.api.state()["input"], 15, "input from the publisher")

        # The key in its field, and (the other case) pasted into the address.
        cases = [("self-signed", self.self_signed, f"selfKey{name}x71", False),
                 ("another host name", self.other_host, f"otherKey{name}x72", True)]
        ids = {}
        for what, front, key, pasted in cases:
            url, field = (front.url() + "/" + key, "") if pasted else (front.url(), key)
            ids[what] = prog.api.add_started(what, url, field)
        recs = {what: stack.own(StateRecorder(prog.api, d)) for what, d in ids.items()}
        first, second = {}, {}

        def each_failed_twice():
            now = time.monotonic()
            for what, d in ids.items():
                failures = prog.api.dest(d)["failures"]
                if failures >= 1:
                    first.setdefault(what, now)
                if failures >= 2:
                    second.setdefault(what, now)
            return len(second) == len(ids)
        self.wait(each_failed_twice, 30, "each to fail twice")
        for what, front, key, pasted in cases:
            view = prog.api.dest(ids[what])
            self.assertEqual(view["why"], BAD_CERTIFICATE, view)
            samples = recs[what].since(0)
            self.assertNotIn("live", {s for _, s, *_ in samples}, what)
            errors = [m for _, s, m, *_ in samples if s == "error"]
            self.assertTrue(errors and all("/live/***" in m for m in errors), errors[:3])
            self.assertEqual([m for _, _, m, *_ in samples if key in m], [], what)
            # A key pasted into the address is taken out of it when saved.
            self.assertEqual([view["url"], view["hasKey"]], [front.url(), True])
            # Tried again after the 3 s of the back-off, not at once.
            self.assertGreaterEqual(second[what] - first[what], 2.5, what)
            self.assertIsNone(self.ngx.stream("live", key), what)
        for key in [c[2] for c in cases]:
            self.assertNotIn(key, prog.log())
            self.assertNotIn(key, str(prog.api.state()))


if __name__ == "__main__":
    unittest.main()
