"""OBS stops and starts again: an enabled destination waits, nginx sees the
publish end, and the destination goes live again without any user action."""

import os
import time
import unittest

from harness import Case, Nginx, Program, Publisher, StateRecorder, Stack, tcp_listening

WAITING = ("OBS đã dừng, chờ phát lại", "Chờ OBS bắt đầu phát")


class PublisherComesAndGoes(Case):
    def test_stop_and_come_back(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx")).start()))
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            d = api.add_started("nginx", ngx.url("live"), "comeback-key")
            rec = st.own(StateRecorder(api, d))
            self.wait(lambda: api.dest(d)["msg"] == "Chờ OBS bắt đầu phát", 5,
                      "the destination to wait for OBS")

            figures = []
            for round_no in (1, 2):
                self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
                pub = st.own(Publisher(prog.ingest_url, seconds=8,
                                       log_path=os.path.join(tmp.path, f"pub{round_no}.log")))
                pub.start_when_accepted()
                t_pub = pub.started_at
                self.wait(lambda: api.dest(d)["state"] == "live", 15, f"live in round {round_no}")
                t_live = time.monotonic()
                self.wait(lambda: ngx.stream("live", "comeback-key"), 5, "nginx to receive")

                self.assertEqual(pub.wait(timeout=20), 0)
                t_end = time.monotonic()
                waiting = self.wait(lambda: (s := api.dest(d))["state"] == "waiting" and s, 8,
                                    f"waiting after round {round_no}")
                t_wait = time.monotonic()
                self.assertIn(waiting["msg"], WAITING)
                self.assertLess(t_wait - t_end, 7.0)
                self.wait(lambda: ngx.stream("live", "comeback-key") is None, 5,
                          "nginx to see the publish end")
                figures.append((t_live - t_pub, t_wait - t_end))

            # Through both rounds it never failed and was never switched off.
            states = {s[1] for s in rec.since(0)}
            self.assertNotIn("error", states)
            self.assertNotIn("off", states)
            self.assertTrue(api.dest(d)["enabled"])
            for i, (live, wait) in enumerate(figures, 1):
                print(f"[ figures ] round {i}: publisher start -> live {live:.2f} s; "
                      f"publisher end -> waiting {wait:.2f} s")


if __name__ == "__main__":
    unittest.main()
