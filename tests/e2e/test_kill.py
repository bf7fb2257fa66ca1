"""The program killed outright (SIGKILL: no shutdown step runs) while it
relays: none of its ffmpeg children outlives it."""

import os
import signal
import time
import unittest

from harness import (Case, Nginx, Program, Publisher, Stack, process_start_time, tcp_listening)


class KilledProgramLeavesNoChild(Case):
    def test_sigkill_while_relaying_to_two_destinations(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = self.watch(st.own(Nginx(tmp.sub("nginx")).start()))
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            a = api.add_started("A", ngx.url("live"), "kill-a")
            b = api.add_started("B", ngx.url("live"), "kill-b")
            self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
            pub = st.own(Publisher(prog.ingest_url, seconds=60,
                                   log_path=os.path.join(tmp.path, "pub.log")))
            pub.start_when_accepted()
            for d in (a, b):
                self.wait(lambda: api.dest(d)["state"] == "live", 15, f"destination {d} live")

            # One ingest child and one relay child per destination, all ffmpeg.
            kids = self.wait(lambda: len(k := prog.children()) >= 3 and k, 5,
                             "three ffmpeg children")
            self.assertEqual(len(kids), 3, kids)
            for pid, _, cmd in kids:
                self.assertTrue(os.path.basename(cmd[0]).startswith("ffmpeg"), cmd)
            ids = [(pid, start) for pid, start, _ in kids]

            prog.kill()
            t_kill = time.monotonic()
            self.assertEqual(prog.proc.returncode, -signal.SIGKILL)

            # Each child by its pid and its start time, so a reused pid is no false alarm.
            def survivors():
                return [p for p, start in ids if process_start_time(p) == start]
            self.wait(lambda: not survivors(), 3, "every ffmpeg child to end")
            gone_after = time.monotonic() - t_kill

            # With the relays gone, the receiver sees both publishes end.
            self.wait(lambda: ngx.stream("live", "kill-a") is None
                      and ngx.stream("live", "kill-b") is None, 10,
                      "nginx to see both publishes end")
            print(f"[ figures ] SIGKILL -> every child gone within {gone_after:.2f} s")


if __name__ == "__main__":
    unittest.main()
