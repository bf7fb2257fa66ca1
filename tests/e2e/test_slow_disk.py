"""A disk that takes its time (antivirus scanning the folder, a busy or
failing drive): while a save waits for its fsync, the page and the state are
still answered, and the change is answered once it is on the disk."""

import http.client
import json
import os
import threading
import unittest

from harness import Program, TempDir

SHIM = os.environ.get("CASTREL_FSYNC_GATE", "")


class GatedProgram(Program):
    """Every fsync of the program waits at a gate while the test holds it."""

    def __init__(self, root, gate):
        super().__init__(root, ffmpeg=os.path.join(root, "no-ffmpeg"))
        self.gate = gate

    def env(self):
        env = super().env()
        env["LD_PRELOAD"] = SHIM
        env["FSYNC_GATE"] = self.gate
        return env


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class SlowDisk(unittest.TestCase):
    def setUp(self):
        if not SHIM or not os.path.exists(SHIM):
            self.skipTest("the fsync gate (CASTREL_FSYNC_GATE) is not built")
        self.tmp = TempDir("castrel-slow-disk-")
        self.addCleanup(self.tmp.close)
        self.gate = self.tmp.sub("gate")
        os.mkfifo(os.path.join(self.gate, "gate"))
        self.hold = os.path.join(self.gate, "hold")
        self.prog = GatedProgram(self.tmp.sub("prog"), self.gate)
        self.addCleanup(self.prog.close)
        self.prog.start()

    def hold_syncs(self):
        """From now on an fsync waits at the gate (see reached_gate)."""
        open(self.hold, "w").close()

    def reached_gate(self):
        """The gate, once an fsync waits at it."""
        opened = []
        opener = threading.Thread(target=lambda: opened.append(open(os.path.join(self.gate, "gate"), "wb")))
        opener.start()
        opener.join(10)
        if not opened:
            # Nothing reached the gate: open it from the other side so the opener ends.
            os.close(os.open(os.path.join(self.gate, "gate"), os.O_RDONLY | os.O_NONBLOCK))
            opener.join()
            self.fail("no save reached the disk")
        return opened[0]

    def release(self, gate):
        os.remove(self.hold)
        gate.write(b"x")
        gate.close()

    def test_reads_are_answered_while_a_save_waits_for_the_disk(self):
        api = self.prog.api
        dest = api.save("Kênh chính", "rtmp://127.0.0.1:9/live", "k3y")
        answers = []
        # Held before the change is sent: its fsync may come at once.
        self.hold_syncs()
        saver = threading.Thread(target=lambda: answers.append(api.request("POST", f"/api/dest/{dest}/start")))
        saver.start()
        gate = self.reached_gate()
        try:
            # The change is between its snapshot and its answer, its file not yet
            # synced: the reads of the page go on all the same.
            self.assertEqual(get(self.prog.http_port, "/api/state")[0], 200)
            self.assertEqual(get(self.prog.http_port, "/")[0], 200)
            self.assertTrue(saver.is_alive(), "the change is answered only once it is on the disk")
        finally:
            self.release(gate)
        saver.join(10)
        self.assertEqual([status for status, _ in answers], [200])
        self.assertTrue(api.dest(dest)["enabled"])
        with open(self.prog.config_path, encoding="utf-8") as f:
            self.assertEqual([d["enabled"] for d in json.load(f)["dests"]], [True])


if __name__ == "__main__":
    unittest.main()
