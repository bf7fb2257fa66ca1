"""The peers the other end-to-end tests stand on: a private nginx receives a
synthetic publisher, shows it on its stat page, lets it be played back and
records it; nothing of it stays behind."""

import os
import unittest

from harness import (Nginx, Publisher, Stack, WaitTimeout, codecs, count_frames, port_accepts,
                     probe, wait_until)


class NginxReceivesPublisher(unittest.TestCase):
    def test_publish_read_back_and_record(self):
        with Stack() as st:
            tmp = st.temp()
            ngx = st.own(Nginx(tmp.sub("nginx"), record=True).start())
            seconds = 4
            pub = st.own(Publisher(ngx.url("live", "peer-check"), video_kbps=800,
                                   seconds=seconds, log_path=os.path.join(tmp.path, "pub.log")))
            pub.start()

            st_entry = wait_until(lambda: ngx.stream("live", "peer-check"), 8,
                                  what="nginx to list the published stream")
            wait_until(lambda: (ngx.stream("live", "peer-check") or {}).get("video"), 5,
                       what="the stream's codec metadata")
            entry = ngx.stream("live", "peer-check")
            self.assertEqual(entry["video"], "H264")
            self.assertEqual(entry["audio"], "AAC")
            self.assertGreater(entry["bytes_in"], 0, st_entry)

            # Played back from nginx while it is being published.
            self.assertEqual(codecs(probe(ngx.url("live", "peer-check"))),
                             ["audio:aac", "video:h264"])

            self.assertEqual(pub.wait(timeout=seconds + 10), 0)
            wait_until(lambda: ngx.stream("live", "peer-check") is None, 5,
                       what="nginx to see the publish end")

            recs = ngx.recordings("live")
            self.assertEqual(len(recs), 1, recs)
            frames = count_frames(recs[0])
            # -re at 30 fps for 4 s: every picture and every AAC frame arrived.
            self.assertGreaterEqual(frames.get("video", 0), seconds * 30 - 2, frames)
            self.assertGreaterEqual(frames.get("audio", 0), int(seconds * 48000 / 1024) - 3, frames)

            port = ngx.port
            ngx.stop()
            self.assertFalse(ngx.running)
            self.assertFalse(port_accepts(port))

    def test_wait_until_names_what_timed_out(self):
        with self.assertRaisesRegex(WaitTimeout, "the impossible"):
            wait_until(lambda: False, 0.2, what="the impossible")


if __name__ == "__main__":
    unittest.main()
