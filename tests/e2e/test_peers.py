"""The peers the other end-to-end tests stand on: a private nginx receives a
synthetic publisher, shows it on its stat page, lets it be played back and
records it; nothing of it stays behind."""

import os
import socket
import threading
import time
import unittest

from harness import (Nginx, Publisher, Stack, ThrottledProxy, WaitTimeout, codecs, count_frames,
                     port_accepts, probe, wait_until)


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

    def test_throttled_proxy_limits_then_lifts(self):
        with Stack() as st:
            sink = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            st.callback(sink.close)
            sink.bind(("127.0.0.1", 0))
            sink.listen(1)
            proxy = st.own(ThrottledProxy(sink.getsockname()[1], rate=100_000))
            client = socket.create_connection(("127.0.0.1", proxy.port))
            st.callback(client.close)
            conn, _ = sink.accept()
            st.callback(conn.close)

            got = bytearray()
            arrived = []  # (total bytes, time)

            def receive():
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    got.extend(data)
                    arrived.append((len(got), time.monotonic()))
            reader = threading.Thread(target=receive)
            reader.start()
            st.callback(reader.join)
            st.callback(lambda: client.shutdown(socket.SHUT_WR))

            t0 = time.monotonic()
            client.sendall(b"x" * 250_000)
            wait_until(lambda: len(got) >= 250_000, 10, what="the throttled bytes")
            throttled = time.monotonic() - t0
            proxy.set_rate(None)
            t1 = time.monotonic()
            client.sendall(b"y" * 2_000_000)
            wait_until(lambda: len(got) >= 2_250_000, 10, what="the unthrottled bytes")
            lifted = time.monotonic() - t1
            self.assertEqual(bytes(got), b"x" * 250_000 + b"y" * 2_000_000)
            # 250 kB at 100 kB/s; then 2 MB with no limit.
            self.assertGreater(throttled, 1.8)
            self.assertLess(lifted, 1.0)

    def test_wait_until_names_what_timed_out(self):
        with self.assertRaisesRegex(WaitTimeout, "the impossible"):
            wait_until(lambda: False, 0.2, what="the impossible")


if __name__ == "__main__":
    unittest.main()
