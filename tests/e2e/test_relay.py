"""Relaying through the whole program to a private nginx, with one publisher
shared by every case of the class (each case makes its own destinations and
its own stream names on the receiver, and deletes its destinations after)."""

import os
import time
import unittest

from harness import (Case, Nginx, Program, Publisher, RefusingReceiver, StateRecorder, codecs,
                     free_port, probe, tcp_listening)

VIDEO_KBPS = 1000
AUDIO_KBPS = 128


class RelayToNginx(Case):
    @classmethod
    def setUpClass(cls):
        cls.stack = __import__("harness").Stack()
        st = cls.stack
        try:
            tmp = st.temp()
            cls.tmp = tmp
            cls.ngx = st.own(Nginx(tmp.sub("nginx")).start())
            cls.prog = st.own(Program(tmp.sub("prog")).start())
            cls.api = cls.prog.api
            cls.pub = st.own(Publisher(cls.prog.ingest_url, video_kbps=VIDEO_KBPS,
                                       audio_kbps=AUDIO_KBPS, seconds=300,
                                       log_path=os.path.join(tmp.path, "pub.log")))
            deadline = time.monotonic() + 5
            while not tcp_listening(cls.prog.in_port) and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.pub.start_when_accepted()
        except BaseException:
            st.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.watch(self.prog, self.ngx)
        self.wait(lambda: self.api.state()["input"], 10, "input from the shared publisher")

    def add(self, name, url, key=""):
        d = self.api.add_started(name, url, key)
        self.addCleanup(lambda: self.api.act(d, "delete"))
        return d

    def state_of(self, d):
        return self.api.dest(d)

    def test_live_with_growing_bytes_and_the_published_rate(self):
        t0 = time.monotonic()
        d = self.add("nginx", self.ngx.url("live"), "rate-key")
        rec = StateRecorder(self.api, d)
        self.addCleanup(rec.close)
        self.wait(lambda: rec.periods(t0)[-1][0] == "live", 15, "the destination to go live")
        t_live = time.monotonic()
        seen = [s[1] for s in rec.since(t0)]
        self.assertIn("connecting", seen, "live came without connecting first")
        self.assertLess(seen.index("connecting"), seen.index("live"))

        # Let the rate settle, then watch bytes grow and the rate hold.
        time.sleep(4)
        first = self.state_of(d)
        time.sleep(2)
        second = self.state_of(d)
        self.assertEqual(second["state"], "live", second)
        self.assertGreater(second["bytes"], first["bytes"])
        self.assertGreaterEqual(second["secs"], 5)
        published = VIDEO_KBPS + AUDIO_KBPS
        self.assertGreater(second["kbps"], published * 0.75, second)
        self.assertLess(second["kbps"], published * 1.25, second)
        grew_kbps = (second["bytes"] - first["bytes"]) * 8 / 1000 / 2
        self.assertGreater(grew_kbps, published * 0.6, (first, second))

        # What arrived at nginx is the stream, read back from it.
        entry = self.ngx.stream("live", "rate-key")
        self.assertIsNotNone(entry, self.ngx.streams())
        self.assertEqual((entry["video"], entry["audio"]), ("H264", "AAC"))
        self.assertGreater(entry["bytes_in"], 0)
        self.assertEqual(codecs(probe(self.ngx.url("live", "rate-key"))), ["audio:aac", "video:h264"])
        print(f"[ figures ] start -> live {t_live - t0:.2f} s; reported {second['kbps']:.0f} kbit/s "
              f"for {published} kbit/s published; bytes grew at {grew_kbps:.0f} kbit/s")

    def test_receiver_down_then_back(self):
        ngx = self.ngx
        key = "backoff-key-7f3a"
        d = self.add("nginx", ngx.url("live"), key)
        rec = StateRecorder(self.api, d)
        self.addCleanup(rec.close)
        self.wait(lambda: self.state_of(d)["state"] == "live", 15, "the destination to go live")

        t_kill = time.monotonic()
        ngx.kill()
        # While it is down, something on its port counts the retries.
        refuse = RefusingReceiver(ngx.port)
        self.addCleanup(refuse.close)
        self.addCleanup(lambda: ngx.running or ngx.start())
        err = self.wait(lambda: (s := self.state_of(d))["state"] == "error" and s, 10,
                        "the destination to fail")
        self.assertTrue(err["msg"], err)
        self.assertNotIn(key, err["msg"])

        self.wait(lambda: len(refuse.attempts()) >= 2, 30, "two retries to reach the port")
        refuse.close()
        self.assertEqual(len(refuse.attempts()), 2, "one connection per retry")
        # Back before the third retry, 12 s later: live again, unaided.
        ngx.start()
        self.wait(lambda: rec.periods(t_kill)[-1][0] == "live", 25, "live again")
        self.assertIsNotNone(ngx.stream("live", key))

        # Each error lasts exactly its back-off; an attempt follows each one
        # (a refused one may be over between two samples: the failure count
        # tells the errors apart then).
        periods = rec.periods(t_kill, by_failure=True)
        if periods[0][0] == "live":  # sampled before the failure showed
            periods = periods[1:]
        names = [p[0] for p in periods if p[0] != "connecting"]
        self.assertEqual(names, ["error", "error", "error", "live"], periods)
        self.assertEqual(periods[-2][0], "connecting", periods)
        waits = [end - start for state, start, end in periods if state == "error"]
        for got, want in zip(waits, (3, 6, 12)):
            self.assertAlmostEqual(got, want, delta=0.6, msg=waits)
        msgs = {s[2] for s in rec.since(t_kill) if s[1] == "error"}
        self.assertFalse([m for m in msgs if key in m], msgs)
        print(f"[ figures ] back-off waits seen {', '.join(f'{w:.2f}' for w in waits)} s; "
              f"error texts {sorted(msgs)!r}")

    def test_dead_destination_does_not_disturb_a_good_one(self):
        good = self.add("good", self.ngx.url("live"), "good-key")
        self.wait(lambda: self.state_of(good)["state"] == "live", 15, "the good destination live")
        rec = StateRecorder(self.api, good)
        self.addCleanup(rec.close)
        t0 = time.monotonic()
        bad = self.add("dead", f"rtmp://127.0.0.1:{free_port()}/live", "dead-key")
        self.wait(lambda: self.state_of(bad)["state"] == "error", 10, "the dead one to fail")
        bytes_at = self.state_of(good)["bytes"]
        nginx_at = self.ngx.stream("live", "good-key")["bytes_in"]
        time.sleep(6)  # through the dead one's first retry
        samples = rec.since(t0)
        self.assertGreater(len(samples), 20)
        self.assertEqual({s[1] for s in samples}, {"live"}, samples)
        self.assertGreater(self.state_of(good)["bytes"], bytes_at)
        self.assertGreater(self.ngx.stream("live", "good-key")["bytes_in"], nginx_at)
        self.assertEqual(self.state_of(bad)["state"], "error")


if __name__ == "__main__":
    unittest.main()
