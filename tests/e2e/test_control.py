"""The control server of the real program under many idle and slow clients, at
a low descriptor limit: the page stays reachable, and what the clients held is
given back when they go."""

import http.client
import json
import os
import resource
import socket
import threading
import time
import unittest

from harness import Nginx, Program, Publisher, TempDir, wait_until


CONNECTION_BOUND = 128  # HttpLimits::maxConnections


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            inodes.update(line.split()[9] for line in f)
    return inodes


def socket_count(pid):
    """The program's TCP sockets (its netlink socket for the account check is
    not one)."""
    tcp, n = tcp_inodes(), 0
    for f in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{f}")
        except OSError:
            continue  # closed meanwhile
        n += link.startswith("socket:[") and link[8:-1] in tcp
    return n


class QuietProgram(Program):
    """No ffmpeg on PATH: no child comes and goes, so the descriptor count is
    the control server's alone to change."""

    def __init__(self, root):
        super().__init__(root)
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin, exist_ok=True)

    def env(self):
        env = super().env()
        env["PATH"] = self.bin
        return env


class Dribbler:
    """Clients that send a request head one byte a second and never finish."""

    def __init__(self, port, count):
        head = (f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "X-Pad: " + "p" * 200 + "\r\n\r\n").encode()
        self.head = head
        self.socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        i = 0
        while not self.stop.wait(1.0 if i else 0):
            for s in self.socks:
                try:
                    s.send(self.head[i:i + 1])
                except OSError:
                    pass  # closed by the server: its head took too long
            i = min(i + 1, len(self.head) - 3)  # never the final CRLF

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class ControlServerUnderLoad(unittest.TestCase):
    IDLE, SLOW = 300, 50

    def setUp(self):
        self.tmp = TempDir("castrel-control-")
        self.addCleanup(self.tmp.close)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.IDLE + self.SLOW + 100
        if soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def state_answer_seconds(self, port):
        t0 = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/api/state")
            resp = conn.getresponse()
            body = resp.read()
        finally:
            conn.close()
        self.assertEqual(resp.status, 200)
        self.assertIn("dests", json.loads(body))
        return time.monotonic() - t0

    def test_idle_and_slow_clients_do_not_lock_the_page_out(self):
        # 256: the connection bound is reached first; 64: descriptors run out first.
        for limit in (256, 64):
            with self.subTest(nofile=limit):
                self.run_at_limit(limit)

    def run_at_limit(self, limit):
        prog = QuietProgram(self.tmp.sub(f"nofile-{limit}"))
        prog.start()
        self.addCleanup(prog.close)
        _, hard = resource.prlimit(prog.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(prog.pid, resource.RLIMIT_NOFILE, (limit, hard))
        port = prog.http_port
        self.state_answer_seconds(port)
        # The listener alone, once the answered connection has gone.
        wait_until(lambda: socket_count(prog.pid) == 1, 10, what="the listener as the only socket")
        baseline = fd_count(prog.pid)

        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(self.IDLE)]
        slow = Dribbler(port, self.SLOW)
        try:
            times = [self.state_answer_seconds(port) for _ in range(5)]
            held = fd_count(prog.pid)
            print(f"\n  nofile {limit}: baseline {baseline} descriptors, {held} with "
                  f"{self.IDLE} idle + {self.SLOW} slow clients; GET /api/state answered in "
                  + ", ".join(f"{t * 1000:.0f} ms" for t in times), flush=True)
            self.assertLessEqual(held, baseline + CONNECTION_BOUND)
        finally:
            slow.close()
            for s in idle:
                s.close()

        # No new connection arrives: the closed ones alone must give back
        # every descriptor.
        try:
            wait_until(lambda: fd_count(prog.pid) == baseline, 15,
                       what=f"the descriptor count back at {baseline}")
        except AssertionError:
            fds = sorted(os.listdir(f"/proc/{prog.pid}/fd"), key=int)
            raise AssertionError("still open: " + ", ".join(
                f"{f} {os.readlink(f'/proc/{prog.pid}/fd/{f}')}" for f in fds[baseline - 3:]))
        errors = prog.log_lines("http: Accept error")
        print(f"  nofile {limit}: {len(errors)} accept error line(s) in app.log", flush=True)
        # once per streak of failed accepts, not once per failure (hundreds here)
        self.assertLessEqual(len(errors), 10, "\n".join(errors))
        self.assertIsNone(prog.proc.poll(), "the program is still running")
        self.state_answer_seconds(port)


class ControlServerStartedAtALowLimit(unittest.TestCase):
    """Started with 64 descriptors, soft and hard: however many clients
    connect and stay, a save and a relay child still find the descriptors
    they need."""

    LIMIT, IDLE = 64, 80

    def test_idle_clients_leave_room_for_a_save_and_a_relay_child(self):
        tmp = TempDir("castrel-control-low-")
        self.addCleanup(tmp.close)
        ngx = Nginx(tmp.sub("nginx")).start()
        self.addCleanup(ngx.close)
        prog = Program(tmp.sub("prog"))
        limit = self.LIMIT
        prog.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        prog.start()
        self.addCleanup(prog.close)
        pub = Publisher(prog.ingest_url, seconds=60, log_path=os.path.join(tmp.path, "publisher.log"))
        self.addCleanup(pub.close)
        pub.start_when_accepted(20)
        wait_until(lambda: prog.api.state()["input"], 20, what="the input live")

        idle = [socket.create_connection(("127.0.0.1", prog.http_port)) for _ in range(self.IDLE)]
        self.addCleanup(lambda: [s.close() for s in idle])
        dest_id = prog.api.save("Kênh chính", ngx.url(), key="mainkey123")
        state = prog.api.state()
        self.assertEqual(state["saveError"], "", "the save reached the file")
        with open(prog.config_path, encoding="utf-8") as f:
            self.assertIn(dest_id, f.read())
        prog.api.act(dest_id, "start")
        wait_until(lambda: prog.api.dest(dest_id)["state"] == "live", 30,
                   what="the destination live: " + repr(prog.api.dest(dest_id)["msg"]))
        held = fd_count(prog.pid)
        print(f"\n  nofile {limit}: {held} descriptors with {self.IDLE} idle clients, "
              "the save written and the relay live", flush=True)
        self.assertIsNone(prog.proc.poll(), "the program is still running")


if __name__ == "__main__":
    unittest.main()
