"""One relay from start to end with a given ffmpeg, shared by the cases of
test_ffmpeg41 and test_rtmps: the program with that ffmpeg named in its
config.json, a publisher (AAC or MP3 audio) → ingest → relay → a recording
nginx, live for a while, then the publisher leaves and the recording is
judged frame by frame."""

import os

import ffmpeg_builds
from harness import Case, Nginx, Program, Publisher, StateRecorder, Stack, tcp_listening

LIVE_SECONDS = 6


class RelayScenario(Case):
    """A recording nginx for the class, and a TLS terminator in front of it
    whose certificate for 127.0.0.1 comes from a test authority; an rtmps://
    relay runs the program where the system trusts that authority alone."""

    @classmethod
    def setUpClass(cls):
        cls.stack = Stack()
        try:
            cls.tmp = cls.stack.temp()
            cls.ngx = cls.stack.own(Nginx(cls.tmp.sub("nginx"), record=True).start())
            cls.ca = ffmpeg_builds.TestCA(cls.tmp.sub("ca"))
            cls.tls = cls.stack.own(ffmpeg_builds.TlsFront(cls.tmp.sub("tls"), cls.ngx.port,
                                                           cls.ca.issue("loopback", "IP:127.0.0.1")).start())
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def relay(self, name, ffmpeg, publisher=Publisher, tls=False, version=None):
        """Runs the whole relay; returns the judged recording's figures."""
        stack = Stack()
        self.addCleanup(stack.close)
        prog = stack.own(Program(self.tmp.sub(name), ffmpeg=ffmpeg,
                                 wrap=self.ca.trusted_alone() if tls else ()).start())
        self.watch(prog, self.ngx, self.tls)
        state = prog.api.state()
        self.assertTrue(state["ffmpeg"], state)
        self.assertEqual(state["ffmpegPath"], ffmpeg)
        if version is not None:
            self.assertEqual(state["ffmpegVersion"], version)
        self.assertFalse(state["ffmpegTooOld"])

        pub = stack.own(publisher(prog.ingest_url, video_kbps=800, audio_kbps=128, seconds=300,
                                  log_path=os.path.join(self.tmp.path, f"{name}-pub.log")))
        self.wait(lambda: tcp_listening(prog.in_port), 10, "the ingest to listen")
        pub.start_when_accepted()
        self.wait(lambda: prog.api.state()["input"], 15, "input from the publisher")

        key = f"{name}-key"
        url = self.tls.url() if tls else self.ngx.url()
        d = prog.api.add_started(name, url, key)
        rec = stack.own(StateRecorder(prog.api, d))
        self.wait(lambda: (prog.api.dest(d) or {}).get("state") == "live", 30, f"{name} to go live")
        relay_cmd = [c for _, _, c in prog.children() if "pipe:0" in c]
        self.assertEqual(len(relay_cmd), 1, prog.children())
        self.assertEqual(relay_cmd[0][0], ffmpeg)
        self.wait(lambda: prog.api.dest(d)["secs"] >= LIVE_SECONDS, LIVE_SECONDS + 10, f"{name} live a while")
        live = prog.api.dest(d)
        self.assertGreater(live["kbps"], 0.5 * pub.kbps, live)
        self.assertLess(live["kbps"], 2.0 * pub.kbps, live)

        # The publisher leaves: the relay child ends its input and writes its
        # trailer (where a 4.x without the AAC filter failed).
        pub.stop()
        self.wait(lambda: prog.api.dest(d)["state"] == "waiting", 20, f"{name} to wait for OBS again")
        self.wait(lambda: self.ngx.stream("live", key) is None, 10, "the receiver to end the stream")
        samples = rec.since(0)
        self.assertNotIn("error", {s for _, s, *_ in samples}, [s for s in samples if s[1] == "error"][:3])
        self.assertEqual([m for _, _, m, *_ in samples if key in m], [])

        [recording] = [p for p in self.ngx.recordings() if os.path.basename(p).startswith(key + "-")]
        figures, faults = ffmpeg_builds.continuity(recording)
        print(f"\n{name}: {figures}", flush=True)
        self.assertEqual(faults, [], figures)
        self.assertGreaterEqual(figures["video"]["span"], LIVE_SECONDS - 1, figures)
        return figures, relay_cmd[0]
