"""Quitting through the control API while the program relays, and the
start-at-sign-in entry it keeps in its private XDG_CONFIG_HOME, seen from
outside as a user's page would cause them."""

import json
import os
import time
import unittest

from harness import Case, Program, Stack


class QuitEndsTheProgramAsAnInterruptDoes(Case):
    def test_quit_while_relaying_to_two_destinations(self):
        with Stack() as st:
            ngx, prog, kids = self.relay_to_two(st, ("quit-a", "quit-b"))
            api = prog.api
            with open(prog.config_path, "rb") as f:
                saved = f.read()

            # Refused unless it comes from the page's own origin on this machine's name.
            refused = [
                {"Origin": "http://evil.example"},
                {"Origin": "null"},
                {"Origin": f"http://localhost:{prog.http_port}"},  # Host says 127.0.0.1
                {"Host": f"evil.example:{prog.http_port}", "Origin": f"http://evil.example:{prog.http_port}"},
            ]
            for headers in refused:
                status, body = api.request("POST", "/api/quit", headers=headers)
                self.assertEqual(status, 403, headers)
                self.assertEqual(json.loads(body), {"error": "Nguồn không hợp lệ"})
            self.assertIsNone(prog.proc.poll(), "a refused quit ended the program")
            self.assertEqual(api.request("GET", "/api/quit")[0], 405)

            status, body = api.request("POST", "/api/quit")
            answered = time.monotonic()
            self.assertEqual((status, body), (200, b'{"ok":true}\n'))
            self.assertEqual(prog.proc.wait(timeout=10), 0)
            ended = time.monotonic() - answered

            self.wait_children_gone(kids, 3)
            self.wait(lambda: ngx.stream("live", "quit-a") is None
                      and ngx.stream("live", "quit-b") is None, 10,
                      "nginx to see both publishes end")
            with open(prog.config_path, "rb") as f:
                self.assertEqual(f.read(), saved, "the settings are as they were")
            enabled = [d["enabled"] for d in json.loads(saved)["dests"]]
            self.assertEqual(enabled, [True, True], "both start again with the program")
            print(f"[ figures ] quit answered -> program exited 0 after {ended:.2f} s")


class StartAtSignIn(Case):
    def entry(self, prog):
        return os.path.join(prog.config_home, "autostart", "varoke-castrel.desktop")

    def test_entry_written_replaced_and_removed_and_another_programs_untouched(self):
        with Stack() as st:
            tmp = st.temp()
            prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
            api = prog.api
            exe = os.path.realpath(prog.proc.args[0])
            entry = self.entry(prog)
            other = os.path.join(os.path.dirname(entry), "other.desktop")
            self.assertFalse(api.state()["autostart"])
            self.assertFalse(os.path.exists(entry))

            self.assertEqual(api.request("POST", "/api/autostart/on",
                                         headers={"Origin": "http://evil.example"})[0], 403)
            self.assertFalse(os.path.exists(entry))

            self.assertEqual(api._json("POST", "/api/autostart/on"), {"ok": True})
            with open(entry, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(f'\nExec="{exe}"\n', text)
            self.assertTrue(text.startswith("[Desktop Entry]\n"))
            self.assertTrue(api.state()["autostart"])

            foreign = '[Desktop Entry]\nType=Application\nExec="/old/copy/varoke-castrel"\n'
            with open(entry, "w") as f:
                f.write(foreign)
            with open(other, "w") as f:
                f.write(f'[Desktop Entry]\nExec="{exe}"\n')
            self.assertFalse(api.state()["autostart"], "an entry for another path is off")
            api._json("POST", "/api/autostart/off")
            with open(entry) as f:
                self.assertEqual(f.read(), foreign, "off leaves what it did not write")
            api._json("POST", "/api/autostart/on")
            with open(entry) as f:
                self.assertIn(f'Exec="{exe}"', f.read())

            api._json("POST", "/api/autostart/off")
            self.assertFalse(os.path.exists(entry))
            self.assertFalse(api.state()["autostart"])
            with open(other) as f:
                self.assertEqual(f.read(), f'[Desktop Entry]\nExec="{exe}"\n')
            with open(prog.config_path) as f:
                self.assertNotIn("autostart", json.load(f))


if __name__ == "__main__":
    unittest.main()
