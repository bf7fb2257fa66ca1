"""What the picture of the publisher does to a destination switched on late,
and to the lag its card tells: x264's intra refresh (one IDR, then recovery
points without parameter sets), and quick reconnects of the publisher that
the relay lives through. Each case: a real ffmpeg publisher, the program, a
recording nginx, one destination on from the start and one switched on
later; the later one is the reference of what is true."""

import os
import subprocess
import time
import unittest

import harness
from harness import Case, Nginx, Program, Publisher, Stack, tcp_listening
from system_support import recording_of, tracks


class CasePublisher(Publisher):
    """The usual pattern and tone, with x264 options of the case's own."""

    def __init__(self, url, x264, **kw):
        super().__init__(url, **kw)
        self.x264 = x264

    def args(self):
        a = super().args()
        a[a.index("-x264-params") + 1] = self.x264
        if "intra-refresh=1" in self.x264:
            # Intra refresh has no IDR after the first: no minimum key interval.
            i = a.index("-keyint_min")
            del a[i:i + 2]
        return a


def decode_errors(path):
    """What a decoder says of a recording from its first picture on."""
    out = subprocess.run([harness.FFMPEG, "-hide_banner", "-nostdin", "-v", "error", "-i", path,
                          "-f", "null", "-"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return out.stderr.decode(errors="replace")


# name, x264 options, publishes before the last (each this long)
CASES = [
    ("intra refresh", "nal-hrd=cbr:intra-refresh=1", 0, 0),
    ("quick reconnects", "nal-hrd=cbr", 3, 5),
]
LATER = 6  # seconds into the last publish the second destination is switched on
LAST = LATER + 12  # seconds of the last publish
GAP = 2.2  # seconds added to the ingest's own restart between publishes


class PictureAndLag(Case):
    def test_a_destination_switched_on_later_starts_and_the_lag_is_true(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx"), record=True).start()))
            figures = []
            for i, (name, x264, before, each) in enumerate(CASES):
                with self.subTest(name):
                    prog = self.watch(st.own(Program(tmp.sub(f"prog{i}")).start()))
                    api = prog.api
                    first_key, later_key = f"first{i}", f"later{i}"
                    first = api.add_started("first", ngx.url("live"), first_key)
                    gaps = []
                    t_end = None
                    for n in range(before + 1):
                        seconds = each if n < before else LAST
                        self.wait(lambda: tcp_listening(prog.in_port), 10, "the ingest to listen")
                        pub = st.own(CasePublisher(prog.ingest_url, x264, seconds=seconds,
                                                   log_path=os.path.join(tmp.path, f"pub{i}-{n}.log")))
                        pub.start_when_accepted()
                        if t_end is not None:
                            gaps.append(pub.started_at - t_end)
                        self.wait(lambda: api.dest(first)["state"] == "live", 15, f"{name}: live")
                        if n < before:
                            self.assertEqual(pub.wait(timeout=seconds + 20), 0)
                            t_end = time.monotonic()
                            time.sleep(GAP)  # the scenario: OBS back within ~3 s
                    time.sleep(LATER)  # the scenario: well after the last IDR
                    later = api.add_started("later", ngx.url("live"), later_key)
                    t_on = time.monotonic()
                    self.wait(lambda: api.dest(later)["state"] == "live", 10, f"{name}: later live")
                    t_live = time.monotonic() - t_on
                    # Long enough for the floor of the lag (media/lag.hpp) to be read.
                    lag = []
                    try:
                        self.wait(lambda: lag.append(api.dest(first)["behind"]) or lag[-1] < 1,
                                  LAST - LATER - 2, f"{name}: the first destination's lag under 1 s")
                    except harness.WaitTimeout as e:
                        raise AssertionError(f"{name}: the first destination stayed {lag[-1]} s behind") from e
                    behind = {d: api.dest(d)["behind"] for d in (first, later)}
                    stream = api.state()["stream"]
                    self.assertEqual(pub.wait(timeout=LAST + 20), 0)
                    self.wait(lambda: api.dest(later)["state"] == "waiting", 20, f"{name}: waiting")
                    for d in (first, later):
                        self.assertEqual(api.dest(d)["failures"], 0, f"{name}: {d} failed")
                    self.wait(lambda: ngx.stream("live", later_key) is None, 10, f"{name}: receiver ends")
                    prog.stop()

                    self.assertLess(abs(behind[first] - behind[later]), 0.6, behind)
                    if "intra-refresh" in x264:
                        self.assertTrue(stream["intraRefresh"], stream)
                        self.assertIsNone(stream["keyframeInterval"], stream)
                    else:
                        self.assertFalse(stream["intraRefresh"], stream)
                        self.assertEqual(stream["keyframeInterval"], 2, stream)
                    # One recording: the first destination's relay lived through every
                    # reconnect, with the pictures of every publish in it.
                    through = tracks(recording_of(ngx, "live", first_key))
                    self.assertGreater(len(through["video"]), 30 * (before * (each - 2) + LAST - 4), name)
                    rec = recording_of(ngx, "live", later_key)
                    got = tracks(rec)
                    self.assertGreater(len(got["video"]), 30 * (LAST - LATER - 4), name)
                    self.assertGreater(len(got["audio"]), 0, name)
                    self.assertNotIn("non-existing PPS", decode_errors(rec))
                    figures.append(f"{name}: later destination live {t_live:.2f} s after switched on; "
                                   f"behind first {behind[first]:.1f} s, later {behind[later]:.1f} s"
                                   + (f"; publisher gaps {', '.join(f'{g:.1f}' for g in gaps)} s"
                                      if gaps else ""))
            for f in figures:
                print(f"[ figures ] {f}")


if __name__ == "__main__":
    unittest.main()
