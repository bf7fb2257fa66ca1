"""The program killed outright (SIGKILL: no shutdown step runs) while it
relays: none of its ffmpeg children outlives it."""

import os
import signal
import time
import unittest

from harness import Case, Stack


class KilledProgramLeavesNoChild(Case):
    def test_sigkill_while_relaying_to_two_destinations(self):
        with Stack() as st:
            ngx, prog, kids = self.relay_to_two(st, ("kill-a", "kill-b"))
            # One ingest child and one relay child per destination, all ffmpeg.
            self.assertEqual(len(kids), 3, kids)
            for pid, _, cmd in kids:
                self.assertTrue(os.path.basename(cmd[0]).startswith("ffmpeg"), cmd)

            prog.kill()
            t_kill = time.monotonic()
            self.assertEqual(prog.proc.returncode, -signal.SIGKILL)

            self.wait_children_gone(kids, 3)
            gone_after = time.monotonic() - t_kill

            # With the relays gone, the receiver sees both publishes end.
            self.wait(lambda: ngx.stream("live", "kill-a") is None
                      and ngx.stream("live", "kill-b") is None, 10,
                      "nginx to see both publishes end")
            print(f"[ figures ] SIGKILL -> every child gone within {gone_after:.2f} s")


if __name__ == "__main__":
    unittest.main()
