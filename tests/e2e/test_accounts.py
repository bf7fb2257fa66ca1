"""Another local account on the same machine: it can reach 127.0.0.1 as any
program can, and must get nothing from the control server, neither the state
(which holds the key OBS publishes with) nor any change."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import unittest

from harness import Program, TempDir

REFUSED = "Trang điều khiển chỉ dùng được từ tài khoản đang chạy Varoke Castrel.\n"
LOGGED = "Từ chối kết nối tới trang điều khiển từ tài khoản khác"

# Run as the other account: each request as a program would forge it (the
# right Host, the page's own Origin), answers printed as JSON.
CLIENT = r"""
import http.client, json, sys
port, dest = int(sys.argv[1]), sys.argv[2]
save = json.dumps({"id": dest, "name": "x", "url": "rtmp://127.0.0.1:9/other", "key": ""})
requests = [("GET", "/api/state", None), ("GET", "/", None), ("HEAD", "/", None),
            ("GET", "/favicon.ico", None), ("POST", "/api/dest", save),
            ("POST", f"/api/dest/{dest}/start", None), ("POST", f"/api/dest/{dest}/stop", None),
            ("POST", f"/api/dest/{dest}/delete", None), ("POST", f"/api/retry/{dest}", None),
            ("POST", "/api/all/start", None), ("POST", "/api/all/stop", None),
            ("POST", "/api/autostart/on", None), ("POST", "/api/quit", None)]
out = []
for method, path, body in requests:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Origin": f"http://127.0.0.1:{port}"} if method == "POST" else {}
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        out.append([method, path, r.status, r.read().decode("utf-8", "replace"), dict(r.getheaders())])
    except Exception as e:
        out.append([method, path, 0, repr(e), {}])
    finally:
        conn.close()
print(json.dumps(out))
"""


def unused_uid():
    for uid in range(54321, 60000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    return None


class AnotherAccount(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another account needs root (setpriv --reuid); not root here")
        if not shutil.which("setpriv"):
            self.skipTest("no setpriv on this machine to act as another account")
        self.uid = unused_uid()
        if self.uid is None:
            self.skipTest("no unused uid found")
        self.tmp = TempDir()
        self.addCleanup(self.tmp.close)
        self.dest_key = "destsecret" + os.urandom(4).hex()
        self.prog = Program(self.tmp.path, dests=[{
            "id": "d1", "name": "Kênh chính", "url": "rtmp://127.0.0.1:9/live",
            "key": self.dest_key, "enabled": False}])
        self.addCleanup(self.prog.close)
        self.prog.start()

    def as_other_account(self):
        out = subprocess.run(
            ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--",
             sys.executable, "-I", "-c", CLIENT, str(self.prog.http_port), "d1"],
            cwd="/", env={"PATH": "/usr/bin:/bin", "HOME": "/"}, capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        return json.loads(out.stdout)

    def test_every_request_refused_and_nothing_changed(self):
        with open(self.prog.config_path, "rb") as f:
            config_before = f.read()
        state_before = self.prog.api.state()
        self.assertEqual(state_before["key"], self.prog.in_key, "the own account sees its key")

        answers = self.as_other_account()

        for method, path, status, body, headers in answers:
            with self.subTest(request=f"{method} {path}"):
                self.assertEqual(status, 403, body)
                if method != "HEAD":
                    self.assertEqual(body, REFUSED)
                self.assertNotIn(self.prog.in_key, body)
                self.assertNotIn(self.dest_key, body)
                self.assertNotIn(self.prog.in_key, json.dumps(headers))
        with open(self.prog.config_path, "rb") as f:
            self.assertEqual(f.read(), config_before, "config.json as it was")
        self.assertIsNone(self.prog.proc.poll(), "the quit was refused: the program runs on")

        # The own account is served as before, with nothing changed.
        state_after = self.prog.api.state()
        self.assertEqual(state_after["key"], self.prog.in_key)
        self.assertEqual([(d["id"], d["enabled"], d["url"]) for d in state_after["dests"]],
                         [(d["id"], d["enabled"], d["url"]) for d in state_before["dests"]])
        self.assertFalse(state_after["autostart"])

        # One line for the streak, naming the account and nothing else, and its
        # count once the own account's connection ended it.
        lines = [l.split(" ", 2)[2] for l in self.prog.log_lines(LOGGED)]
        self.assertEqual(lines, [f"{LOGGED} (uid {self.uid})",
                                 f"{LOGGED} (uid {self.uid}) (lặp lại {len(answers) - 1} lần)"], self.prog.log())
        self.assertNotIn(self.prog.in_key, self.prog.log())


if __name__ == "__main__":
    unittest.main()
