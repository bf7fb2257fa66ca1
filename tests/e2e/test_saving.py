"""Saves that cannot reach the disk, seen from outside: a full disk, a
read-only folder and a -config in a missing folder. The program keeps
answering, the state says why, app.log says it once, no temporary stays.

The full and the read-only disk are real: a tiny tmpfs in a mount namespace
of the program's own (unshare -m), so the test needs the right to make one;
without it those two cases are skipped."""

import os
import shutil
import signal
import subprocess
import unittest

import harness
from harness import TempDir, free_port, wait_until

FAILED = "Không lưu được cấu hình: "
LOG_PREFIX_LEN = len("2026/01/01 00:00:00 ")


def can_unshare():
    unshare = shutil.which("unshare")
    if not unshare:
        return False
    r = subprocess.run([unshare, "-m", "--propagation", "private", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


class SavingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir("castrel-saving-")
        self.addCleanup(self.tmp.close)
        self.config_home = self.tmp.sub("xdg-config")
        self.log = os.path.join(self.config_home, "Varoke Castrel", "app.log")
        self.http = free_port()

    def start(self, config, prelude=None):
        """The program with -config; prelude, a shell script, runs first in a
        mount namespace of the program's own."""
        env = dict(os.environ, XDG_CONFIG_HOME=self.config_home,
                   XDG_DATA_HOME=self.tmp.sub("xdg-data"), HOME=self.tmp.path,
                   PATH=self.tmp.sub("bin"))
        cmd = [harness.EXE, "-config", config, "-http", str(self.http), "-in", str(free_port())]
        if prelude:
            script = ('program_path=$PATH; PATH=/usr/sbin:/usr/bin:/sbin:/bin\n' + prelude +
                      '\nPATH=$program_path; exec "$@"')
            cmd = [shutil.which("unshare"), "-m", "--propagation", "private", "/bin/sh", "-ec",
                   script, "sh", *cmd]
        proc = subprocess.Popen(cmd, env=env, cwd=self.tmp.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def end():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            proc.stderr.close()
        self.addCleanup(end)
        api = harness.Api(self.http)
        wait_until(lambda: proc.poll() is not None or self.answers(api), 15, what="the control API")
        if proc.poll() is not None:
            self.fail("the program ended: " + proc.stderr.read().decode("utf-8", "replace"))
        return proc, api

    @staticmethod
    def answers(api):
        try:
            return isinstance(api.state()["dests"], list)
        except OSError:
            return False

    def failures_logged(self):
        with open(self.log, encoding="utf-8") as f:
            return [line[LOG_PREFIX_LEN:] for line in f.read().splitlines() if FAILED in line]

    def exercise(self, api, reason):
        """Changes through the API: each answered, each kept in memory, the
        failure shown all along and logged once."""
        created = api.save("Kênh chính", "rtmp://127.0.0.1/live", "dest-key-123")
        api.act(created, "start")
        api.act(created, "stop")
        state = api.state()
        self.assertEqual(state["saveError"], reason)
        self.assertEqual([d["name"] for d in state["dests"]], ["Kênh chính"])
        self.assertEqual(self.failures_logged(), [FAILED + reason])
        with open(self.log, encoding="utf-8") as f:
            self.assertNotIn("dest-key-123", f.read())

    def in_namespace(self, proc, path):
        """A path as the program, in its own mount namespace, sees it."""
        return f"/proc/{proc.pid}/root{path}"

    def test_missing_folder(self):
        config = os.path.join(self.tmp.path, "missing", "config.json")
        _, api = self.start(config)
        self.exercise(api, "No such file or directory")
        self.assertFalse(os.path.exists(os.path.dirname(config)))

    @unittest.skipUnless(can_unshare(), "no mount namespace can be made here")
    def test_full_disk(self):
        folder = self.tmp.sub("small")
        config = os.path.join(folder, "config.json")
        # Three pages: the one-copy lock's record of the port takes the second,
        # the start-up save the third, so no later save fits.
        proc, api = self.start(config, prelude=(
            f"mount -t tmpfs -o size=12k tmpfs '{folder}'\n"
            f"head -c 4096 /dev/zero > '{folder}/filler'"))
        first = open(self.in_namespace(proc, config), encoding="utf-8").read()
        self.assertIn('"dests": null', first)
        self.exercise(api, "No space left on device")
        self.assertEqual(open(self.in_namespace(proc, config), encoding="utf-8").read(), first)
        self.assertFalse(os.path.exists(self.in_namespace(proc, config + ".tmp")))

        # Room again: the next save writes everything that waited.
        os.remove(self.in_namespace(proc, os.path.join(folder, "filler")))
        api.all("stop")
        self.assertEqual(api.state()["saveError"], "")
        self.assertIn("Kênh chính", open(self.in_namespace(proc, config), encoding="utf-8").read())
        self.assertEqual(len(self.failures_logged()), 1)

    @unittest.skipUnless(can_unshare(), "no mount namespace can be made here")
    def test_read_only_folder(self):
        folder = self.tmp.sub("ro")
        config = os.path.join(folder, "config.json")
        proc, api = self.start(config, prelude=(
            f"mount -t tmpfs -o size=64k tmpfs '{folder}'\n"
            f"echo '{{\"http\": {self.http}}}' > '{config}'\n"
            f"mount -o remount,ro '{folder}'"))
        # Already the start-up save fails.
        self.assertEqual(api.state()["saveError"], "Read-only file system")
        self.exercise(api, "Read-only file system")
        self.assertEqual(open(self.in_namespace(proc, config), encoding="utf-8").read().strip(),
                         f'{{"http": {self.http}}}')
        self.assertFalse(os.path.exists(self.in_namespace(proc, config + ".tmp")))


if __name__ == "__main__":
    unittest.main()
