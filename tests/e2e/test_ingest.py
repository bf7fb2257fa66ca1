"""The ingest through the whole program: the state shows the listener and the
input as a publisher comes, goes and comes back, and the log tells why the
ingest child ended without ever holding the input key."""

import os
import time
import unittest

from harness import Case, Program, Publisher, Stack, tcp_listening


class IngestThroughProgram(Case):
    def test_listening_and_input_follow_the_publisher(self):
        with Stack() as st:
            tmp = st.temp()
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api

            state = self.wait(lambda: (s := api.state())["listening"] and s, 5,
                              "the ingest child to run")
            self.assertFalse(state["input"], state)
            self.assertEqual(state["key"], prog.in_key)
            self.assertEqual(state["server"], f"rtmp://127.0.0.1:{prog.in_port}/live")
            self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")

            pub = st.own(Publisher(prog.ingest_url, seconds=3,
                                   log_path=os.path.join(tmp.path, "pub1.log")))
            pub.start_when_accepted()
            t_pub = pub.started_at
            self.wait(lambda: api.state()["input"], 8, "input from the publisher")
            t_input = time.monotonic()
            self.assertEqual(pub.wait(timeout=15), 0)
            t_end = time.monotonic()

            # Live input is data within the last 3 s.
            self.wait(lambda: not api.state()["input"], 5, "input to end")
            t_gone = time.monotonic()
            self.assertLess(t_gone - t_end, 4.5)

            # The child that served it ended as OBS stopped, told as such, not as
            # ffmpeg's read error; the key stays out of the log.
            ended = self.wait(lambda: prog.log_lines("listen ended:"), 5, "the 'listen ended:' line")
            self.assertTrue(ended[0].endswith("listen ended: OBS đã dừng phát"), ended[0])
            self.assertNotIn(prog.in_key, prog.log())

            # A new child listens for the next publisher.
            self.wait(lambda: api.state()["listening"] and tcp_listening(prog.in_port), 5,
                      "the next ingest child")
            pub2 = st.own(Publisher(prog.ingest_url, seconds=2,
                                    log_path=os.path.join(tmp.path, "pub2.log")))
            pub2.start_when_accepted()
            self.wait(lambda: api.state()["input"], 8, "input from the second publisher")
            self.assertEqual(pub2.wait(timeout=15), 0)
            self.wait(lambda: len(prog.log_lines("listen ended:")) >= 2, 8,
                      "the second 'listen ended:' line")
            self.assertNotIn(prog.in_key, prog.log())

            print(f"[ figures ] publisher start -> input in the state {t_input - t_pub:.2f} s; "
                  f"publisher end -> input false {t_gone - t_end:.2f} s")


if __name__ == "__main__":
    unittest.main()
