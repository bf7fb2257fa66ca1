"""The whole program under real faults: a destination slower than the stream,
the ingest child killed in mid-stream, the program killed at random moments
while it relays, and the configuration file while the program is killed
during a stream of changes.

CASTREL_SOAK=1 (set by `make soak`) runs the long form: more rounds of the
cases that are made of rounds.

The receiver killed and restarted while live is not repeated here:
test_relay.RelayToNginx.test_receiver_down_then_back covers it, and more
strictly (the back-off between retries is timed there)."""

import json
import os
import random
import signal
import threading
import time
import unittest

import harness
from harness import Case, Nginx, Program, Publisher, Stack, ThrottledProxy, tcp_listening
from system_support import (FilePublisher, adopted, encode_clip, locate, recording_of,
                            set_subreaper, tracks)

SOAK = os.environ.get("CASTREL_SOAK") == "1"
FPS = 30
GOP = 2 * FPS
AUDIO_STEP = 1024 / 48000  # one AAC frame at 48 kHz


def media_path(name):
    """A file beside the built program, kept from run to run: clips are
    encoded once."""
    d = os.path.join(os.path.dirname(harness.EXE), "e2e-media")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name)


def api_up(api):
    try:
        api.state()
        return True
    except Exception:
        return False


class SlowDestination(Case):
    """One destination behind a relay that lets through half the stream's
    bitrate, another straight to the receiver."""

    CLIP_SECONDS = 80
    VIDEO_KBPS = 3800
    AUDIO_KBPS = 128
    THROTTLED_AFTER_SLOW = 15  # seconds the slow state is kept up before the limit is lifted

    def test_slow_destination_loses_video_keeps_audio_and_catches_up(self):
        with Stack() as st:
            tmp = st.temp()
            clip = encode_clip(media_path("slow-clip.mp4"), self.CLIP_SECONDS,
                               video_kbps=self.VIDEO_KBPS, audio_kbps=self.AUDIO_KBPS)
            stream_rate = (self.VIDEO_KBPS + self.AUDIO_KBPS) * 1000 / 8
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx"), record=True).start()))
            relay = st.own(ThrottledProxy(ngx.port, rate=stream_rate / 2))
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            direct = api.add_started("direct", ngx.url("live"), "direct")
            slow = api.add_started("slow", f"rtmp://127.0.0.1:{relay.port}/live", "slow")
            self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
            pub = st.own(FilePublisher(prog.ingest_url, clip,
                                       log_path=os.path.join(tmp.path, "pub.log")))
            pub.start_when_accepted()
            flags = st.own(SlowFlags(api, slow))

            for d in (direct, slow):
                self.wait(lambda: api.dest(d)["state"] == "live", 15, f"{d} live")
            self.wait(lambda: api.dest(slow)["slow"], 50, "the throttled destination to be slow")
            t_slow = time.monotonic()
            self.assertFalse(api.dest(direct)["slow"], "the direct destination reported slow")
            time.sleep(self.THROTTLED_AFTER_SLOW)  # the scenario: stay throttled a while
            behind_throttled = api.dest(slow)["behind"]
            relay.set_rate(None)
            t_lift = time.monotonic()
            # Its viewers wait no more than the direct one's once it has caught up.
            self.wait(lambda: api.dest(slow)["behind"] < 1, 15, "the lag to come back under 1 s")
            t_caught_up = time.monotonic()
            self.wait(lambda: not api.dest(slow)["slow"], 20, "slow to clear after the limit is lifted")
            t_clear = time.monotonic()

            # The warning holds steadily while the destination is held back, and
            # lasts no more than the window plus catching up once it no longer is.
            held = flags.between(t_slow, t_lift)
            self.assertTrue(held and all(held), f"slow flickered while throttled: {held}")
            self.assertLess(t_clear - t_lift, 14)
            for d in (direct, slow):
                self.assertEqual(api.dest(d)["state"], "live")

            self.assertEqual(pub.wait(timeout=self.CLIP_SECONDS + 30), 0)
            t_end = time.monotonic()
            self.assertFalse(any(flags.between(t_clear + 0.5, t_end)), "slow came back after clearing")
            self.wait(lambda: not ngx.streams(), 15, "nginx to see both publishes end")
            ngx.stop()  # the recordings are complete

            src = tracks(clip)
            got = {n: tracks(recording_of(ngx, "live", n)) for n in ("direct", "slow")}
            v_pub, a_pub = len(src["video"]), len(src["audio"])

            # The direct receiver: every video frame, in one unbroken run that
            # misses at most a GOP at each end (the relay joins at a key frame).
            dv, da = got["direct"]["video"], got["direct"]["audio"]
            self.assertEqual(dv.gaps(1 / FPS), [], "the direct receiver lost video frames")
            self.assertEqual(da.gaps(AUDIO_STEP), [], "the direct receiver lost audio frames")
            where = locate(dv, src["video"])
            self.assertIsNotNone(where, "the direct receiver's video is not the published one")
            self.assertLessEqual(where[0], GOP, f"frames missed at the start, at the end: {where}")
            self.assertLessEqual(where[1], GOP, f"frames missed at the start, at the end: {where}")
            self.assertTrue(dv.key[0])

            # The slow receiver: audio unbroken and nearly whole; video lost in
            # runs, each resumed at a key frame, none after it caught up.
            sv, sa = got["slow"]["video"], got["slow"]["audio"]
            self.assertEqual(sa.gaps(AUDIO_STEP), [], "the slow receiver's audio has gaps")
            self.assertGreaterEqual(len(sa), 0.95 * len(src["audio"]))
            gaps = sv.gaps(1 / FPS)
            self.assertTrue(gaps, "the slow receiver lost no video although it was reported slow")
            self.assertTrue(sv.key[0])
            self.assertEqual([i for i in gaps if not sv.key[i]], [],
                             "video resumed on a picture that is not a key frame")
            # Recording time of the moment the limit was lifted, counted back from the end.
            lifted_at = sv.dts[-1] - (t_end - t_lift)
            late = [sv.dts[i] for i in gaps if sv.dts[i] > lifted_at + 2 + 1]
            self.assertEqual(late, [], f"video still lost after catching up (lifted at {lifted_at:.1f} s)")
            resumed_while_slow = [i for i in gaps if sv.dts[i] < lifted_at]
            self.assertTrue(resumed_while_slow, "video never resumed while throttled")

            print(f"[ figures ] behind {behind_throttled:.1f} s while throttled, under 1 s "
                  f"{t_caught_up - t_lift:.1f} s after the limit was lifted")
            print(f"[ figures ] slow after {t_slow - pub.started_at:.1f} s of stream; "
                  f"cleared {t_clear - t_lift:.1f} s after the limit was lifted; "
                  f"direct got {len(dv)}/{v_pub} video (missed {where[0]} at the start, {where[1]} at "
                  f"the end) and {len(da)}/{a_pub} audio frames; "
                  f"slow got {len(sv)}/{v_pub} video in {len(gaps)} runs "
                  f"({sv.missing(1 / FPS)} frames lost inside) and {len(sa)}/{a_pub} audio frames")


class SlowFlags:
    """The slow flag of one destination, sampled 10 times a second."""

    def __init__(self, api, dest_id):
        self.api, self.dest_id = api, dest_id
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            try:
                d = self.api.dest(self.dest_id)
            except Exception:
                continue
            self.samples.append((time.monotonic(), d["slow"]))

    def between(self, t0, t1):
        return [s for t, s in list(self.samples) if t0 <= t <= t1]

    def close(self):
        self._stop.set()
        self._thread.join()


class IngestChildKilled(Case):
    ROUNDS = 4 if SOAK else 1

    def test_ingest_child_killed_mid_stream(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx")).start()))
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            keys = ("ingest-a", "ingest-b")
            dests = [api.add_started(k, ngx.url("live"), k) for k in keys]
            figures = []
            for n in range(self.ROUNDS):
                self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
                pub = st.own(Publisher(prog.ingest_url, seconds=120,
                                       log_path=os.path.join(tmp.path, f"pub{n}.log")))
                pub.start_when_accepted()
                for d in dests:
                    self.wait(lambda: api.dest(d)["state"] == "live", 15, f"{d} live")

                ingest = [pid for pid, _, cmd in prog.children() if "-listen" in cmd]
                self.assertEqual(len(ingest), 1, prog.children())
                os.kill(ingest[0], signal.SIGKILL)
                t_kill = time.monotonic()
                t_down = self.wait(lambda: not api.state()["listening"] and time.monotonic(), 3,
                                   "listening to go false", interval=0.01)
                t_up = self.wait(lambda: api.state()["listening"] and time.monotonic(), 5,
                                 "listening to come back", interval=0.01)
                self.assertLess(t_up - t_kill, 1.5)

                # The publisher loses its connection and, like OBS, connects again.
                self.assertNotEqual(pub.wait(timeout=15), 0)
                pub.stop()
                before = {k: (ngx.stream("live", k) or {}).get("bytes_in", 0) for k in keys}
                t_pub = time.monotonic()
                pub = st.own(Publisher(prog.ingest_url, seconds=120,
                                       log_path=os.path.join(tmp.path, f"pub{n}b.log")))
                pub.start_when_accepted()
                for d in dests:
                    self.wait(lambda: api.dest(d)["state"] == "live", 20, f"{d} live again")
                t_live = time.monotonic()
                # Live again means the stream is really flowing to each receiver.
                for k in keys:
                    self.wait(lambda: (ngx.stream("live", k) or {}).get("bytes_in", 0)
                              > before[k] + 200_000, 15, f"{k} receiving again")
                pub.stop()
                figures.append(f"listening false {t_down - t_kill:.2f} s and true again "
                               f"{t_up - t_kill:.2f} s after the kill; live again "
                               f"{t_live - t_pub:.2f} s after the publisher came back")
            for f in figures:
                print(f"[ figures ] {f}")


class JoiningMidStream(Case):
    """A destination switched on while the stream runs must go live on its
    first attempt, whatever the moment. The relay child's probe stops after
    1.5 s of stream: were its input to start wherever the stream is, a key
    frame interval longer than that would leave it without the picture's
    parameter sets ("Error initializing output stream 0:1 --"), and the
    retries keep the same phase against the key frames, so one unlucky
    destination could fail for minutes. A 4 s interval makes that likely."""

    GOP_SECONDS = 4
    TRIALS = 8

    def test_switched_on_mid_stream_goes_live_at_once(self):
        rng = random.Random(os.environ.get("CASTREL_SEED"))
        with Stack() as st:
            tmp = st.temp()
            clip = encode_clip(media_path("gop4-clip.mp4"), 120, video_kbps=1000,
                               gop_seconds=self.GOP_SECONDS, noise=False)
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx")).start()))
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            d = api.save("late", ngx.url("live"), "late")
            self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
            pub = st.own(FilePublisher(prog.ingest_url, clip,
                                       log_path=os.path.join(tmp.path, "pub.log")))
            pub.start_when_accepted()
            self.wait(lambda: api.state()["input"], 10, "input")
            failures = []
            for _ in range(self.TRIALS):
                time.sleep(rng.uniform(0.5, 0.5 + self.GOP_SECONDS))  # a moment at random
                api.act(d, "start")
                end = self.wait(lambda: (s := api.dest(d))["state"] in ("live", "error") and s, 10,
                                "live or error", interval=0.02)
                if end["state"] == "error":
                    failures.append(end["msg"])
                api.act(d, "stop")
            self.assertEqual(failures, [], f"{len(failures)} of {self.TRIALS} starts failed first")


class KilledProgramLeavesNoChild(Case):
    """The program SIGKILLed at random moments of its life: the ingest child
    waiting for a publisher, the publisher connecting, relay children
    starting, relaying, one of them stuck writing to a receiver that takes
    almost nothing. Children that read from or write to the program end by
    themselves once their pipes break; these two do not, so only the kill
    that comes with the program's end can end them. Its orphans would come to
    this test process, which adopts them, so none can escape notice, not even
    a child that was being started at the moment of the kill."""

    ROUNDS = 30 if SOAK else 8

    def setUp(self):
        set_subreaper(True)
        self.addCleanup(set_subreaper, False)

    def test_sigkill_at_random_moments_leaves_no_ffmpeg_child(self):
        rng = random.Random(os.environ.get("CASTREL_SEED"))
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx"), apps=("a", "b", "c")).start()))
            relay = st.own(ThrottledProxy(ngx.port, rate=2_000))
            prog = self.watch(st.own(Program(tmp.sub("prog"))))
            api = prog.api
            prog.start()
            for app in ("a", "b", "c"):
                api.add_started(app, ngx.url(app), "kill")
            api.add_started("slow", f"rtmp://127.0.0.1:{relay.port}/a", "slow")
            prog.stop()

            seen = []
            for n in range(self.ROUNDS):
                prog.start()  # the four destinations start with it
                self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
                mine = {ngx.proc.pid, prog.proc.pid}
                pub = None
                if n % 3:
                    pub = st.own(Publisher(prog.ingest_url, seconds=60,
                                           log_path=os.path.join(tmp.path, f"pub{n}.log")))
                    pub.start_when_accepted()
                    mine.add(pub.proc.pid)
                    time.sleep(rng.uniform(0, 5))  # the random moment
                else:
                    time.sleep(rng.uniform(0, 1))  # no publisher: the ingest child only listens
                kids = len(prog.children())
                prog.kill()
                t_kill = time.monotonic()
                try:
                    self.wait(lambda: not adopted(mine), 2, "every child of the killed program to end")
                except AssertionError:
                    survivors = adopted(mine)
                    for pid, _ in survivors:  # nothing may be left running
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    raise AssertionError(f"round {n}: survivors {survivors}") from None
                seen.append((kids, time.monotonic() - t_kill))
                if pub:
                    pub.stop()
            self.assertTrue(any(k >= 5 for k, _ in seen), f"never killed while relaying to all: {seen}")
            print(f"[ figures ] {self.ROUNDS} kills; children at the kill {[k for k, _ in seen]}; "
                  f"all gone within {max(t for _, t in seen):.2f} s")


class FiredProgram(Program):
    """The program started without waiting for its control API."""

    def launch(self):
        self._out = open(self.out_path, "ab")
        self.proc = harness.subprocess.Popen(
            [harness.EXE, "-config", self.config_path, "-http", str(self.http_port),
             "-in", str(self.in_port)],
            env=self.env(), cwd=self.root, stdin=harness.subprocess.DEVNULL,
            stdout=self._out, stderr=harness.subprocess.STDOUT)


def key_hint(key):
    b = key.encode()
    if not b:
        return ""
    if len(b) <= 6:
        return "••••"
    return (b[:3] + "••••".encode() + b[-2:]).decode()


class Model:
    """What the client believes the destination list is, one change at a time."""

    def __init__(self):
        self.dests = []  # dicts: id, name, preset, url, key, enabled

    def copy(self):
        m = Model()
        m.dests = [dict(d) for d in self.dests]
        return m

    def image(self):
        return [(d["id"], d["name"], d["preset"], d["url"], bool(d["key"]), d["enabled"])
                for d in self.dests]

    def apply(self, op, new_id=None):
        kind = op["kind"]
        if kind == "create":
            self.dests.append(dict(id=new_id, name=op["name"], preset=op["preset"],
                                   url=op["url"], key=op["key"], enabled=False))
            return
        if kind in ("all-start", "all-stop"):
            for d in self.dests:
                d["enabled"] = kind == "all-start"
            return
        i = next(i for i, d in enumerate(self.dests) if d["id"] == op["id"])
        d = self.dests[i]
        if kind == "edit":
            d.update(name=op["name"], preset=op["preset"], url=op["url"])
            if op["key"]:
                d["key"] = op["key"]
        elif kind in ("start", "stop"):
            d["enabled"] = kind == "start"
        elif kind == "delete":
            del self.dests[i]


class Client(threading.Thread):
    """Sends changes one after another as fast as the program answers, until
    the program is gone. `pending` is the change sent and not yet answered."""

    PRESETS = ("youtube", "facebook", "twitch", "custom", "")

    def __init__(self, api, model, rng, counter):
        super().__init__()
        self.api, self.model, self.rng = api, model, rng
        self.counter = counter
        self.pending = None
        self.done = 0
        self.error = None

    def next_key(self):
        self.counter[0] += 1
        c = self.counter[0]
        return f"{c // 100:03d}-khóa-{c % 100:02d}"

    def next_op(self):
        rng, ds = self.rng, self.model.dests
        kinds = ["create"] * (4 if len(ds) < 6 else 1)
        if ds:
            kinds += ["edit"] * 4 + ["start", "stop"] * 2 + ["delete"] * (1 if len(ds) < 6 else 4)
            kinds += ["all-start", "all-stop"]
        kind = rng.choice(kinds)
        n = self.counter[0]
        if kind in ("create", "edit"):
            op = dict(kind=kind, name=rng.choice(["Kênh", "Đích số", "YouTube", "Bạn bè"]) + f" {n}",
                      preset=rng.choice(self.PRESETS),
                      url=f"rtmp://127.0.0.1:9/app{n}/" + rng.choice(["", "x/"]),
                      key=self.next_key() if kind == "create" or rng.random() < 0.5 else "")
            op["id"] = rng.choice(ds)["id"] if kind == "edit" else ""
            return op
        if kind.startswith("all-"):
            return dict(kind=kind)
        return dict(kind=kind, id=rng.choice(ds)["id"])

    def send(self, op):
        kind = op["kind"]
        if kind in ("create", "edit"):
            return self.api.save(op["name"], op["url"], op["key"], op["preset"], op["id"])
        if kind.startswith("all-"):
            self.api.all(kind[4:])
        else:
            self.api.act(op["id"], kind)
        return None

    def run(self):
        while True:
            op = self.next_op()
            self.pending = op
            try:
                new_id = self.send(op)
            except harness.ApiError as e:
                self.error = f"{op} refused: {e}"
                return
            except Exception:
                return  # the program is gone; the change may or may not have been made
            self.model.apply(op, new_id)
            self.pending = None
            self.done += 1


class ConfigurationUnderFire(Case):
    """The program killed at random moments, its start-up included, while a
    client changes the destinations as fast as it can. Each time the file
    must read back whole and be exactly the list after the changes the client
    saw accepted, or after those and the one it had sent but not yet seen
    answered. The next start shows that list, keys included (by their hints)."""

    ROUNDS = 100 if SOAK else 25

    def file_image(self, prog):
        with open(prog.config_path, "rb") as f:
            text = f.read().decode("utf-8")
        doc = json.loads(text)  # complete and well-formed, or this raises
        self.assertEqual(list(doc), ["http", "inPort", "inKey", "ffmpeg", "dests"], text)
        self.assertEqual((doc["http"], doc["inPort"]), (prog.http_port, prog.in_port))
        self.assertTrue(doc["inKey"])
        out = []
        for d in doc["dests"] or []:
            self.assertEqual(list(d), ["id", "name", "preset", "url", "key", "enabled"], text)
            out.append((d["id"], d["name"], d["preset"], d["url"], bool(d["key"]), d["enabled"]))
        return out

    def test_killed_while_changing_destinations(self):
        rng = random.Random(os.environ.get("CASTREL_SEED"))
        with Stack() as st:
            tmp = st.temp()
            prog = self.watch(st.own(FiredProgram(tmp.sub("prog"))))
            model, counter = Model(), [0]
            total, applied_pending, folder = 0, 0, os.path.dirname(prog.config_path)
            for n in range(self.ROUNDS):
                prog.launch()
                t0 = time.monotonic()
                if n:
                    # What this start shows is what the file held.
                    self.wait(lambda: api_up(prog.api), 10, "the control API")
                    shown = [(d["id"], d["name"], d["preset"], d["url"], d["keyHint"], d["enabled"],
                              d["state"] != "off") for d in prog.api.state()["dests"]]
                    want = [(d["id"], d["name"], d["preset"], d["url"], key_hint(d["key"]),
                             d["enabled"], d["enabled"]) for d in model.dests]
                    self.assertEqual(shown, want, f"round {n}: the start shows another list")
                client = Client(prog.api, model, rng, counter)
                waiter = threading.Thread(target=lambda: harness.wait_until(
                    lambda: api_up(prog.api) or prog.proc.poll() is not None, 10) and client.start())
                waiter.start()
                time.sleep(max(0.0, rng.uniform(0, 0.8) - (time.monotonic() - t0)))  # the random moment
                prog.kill()
                waiter.join()
                if client.is_alive() or client.ident:
                    client.join()
                self.assertIsNone(client.error)
                total += client.done

                image = self.file_image(prog)
                confirmed = model.image()
                if image != confirmed:
                    op = client.pending
                    self.assertIsNotNone(op, f"round {n}: the file is no accepted change\n"
                                             f"file  {image}\nmodel {confirmed}")
                    after = model.copy()
                    new_id = None
                    if op["kind"] == "create" and len(image) == len(confirmed) + 1:
                        new_id = image[-1][0]
                        self.assertRegex(new_id, r"^[0-9a-f]{10}$")
                        self.assertNotIn(new_id, [d["id"] for d in model.dests])
                    after.apply(op, new_id)
                    self.assertEqual(image, after.image(),
                                     f"round {n}: the file is neither the accepted list nor that "
                                     f"list with the change in flight ({op})")
                    model.apply(op, new_id)
                    applied_pending += 1
                self.assertEqual([f for f in os.listdir(folder) if ".bad-" in f], [])
            self.assertNotIn("Không đọc được file cấu hình", prog.log())
            self.assertGreater(total, self.ROUNDS, "the client hardly got a change through")
            print(f"[ figures ] {self.ROUNDS} kills during {total} accepted changes; "
                  f"{applied_pending} times the change in flight was already in the file; "
                  f"{len(model.dests)} destinations at the end")


if __name__ == "__main__":
    unittest.main()
