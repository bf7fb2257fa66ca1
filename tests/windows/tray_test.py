"""The notification-area icon of the shipped Windows program under wine64.
win_helper.exe stands in for Explorer's notification area (a window
"Shell_TrayWnd" that reads what the program's Shell_NotifyIconW sends it,
as wine's shell32 sends it) and sends the icon's window what a user's clicks
and a restarted Explorer send. What the program meant to show (tooltip,
look, balloons) is also written, by the tray itself, to the file that
CASTREL_TRAY_RECORD names. The prefix, the dist folder and the case folders
are program_test.py's.

    tray_test.py --exe varoke-castrel.exe --fake-child fake_child.exe --helper win_helper.exe
"""

import argparse
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import program_test as pt  # noqa: E402

HELPER = ""
# Every child of the program (the ingest and the relays) fails as ffmpeg
# does when another program holds its port.
PORT_HELD = {"FAKE_CHILD_OPTIONS": "--stderr\nbind failed: Address already in use\n--exit\n1"}


def setUpModule():
    pt.setUpModule()


def tearDownModule():
    pt.tearDownModule()


def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8").splitlines()
    except FileNotFoundError:
        return []


class Tray(pt.SharedProgramCase):
    """One program with its fake ffmpeg.exe unable to bind OBS's port, and a
    stand-in notification area, taken step by step: started, a destination
    switched on (it waits for OBS), "Tắt tất cả đích", Explorer restarted, a
    double-click, "Thoát". Each step's outcome is kept for the tests."""

    @classmethod
    def set_up_class(cls, case):
        cls.host = pt.W.start(HELPER, ["tray-host", "600000"], cwd=case.dir, name="tray-host")
        case.started.append(cls.host)
        host_out = os.path.join(case.dir, "tray-host.stdout")
        pt.wait_until(lambda: "host" in lines(host_out), 60, "the stand-in notification area")
        cls.host_lines = lambda: lines(host_out)[1:]  # noqa: E731
        record = os.path.join(case.dir, "tray.txt")
        cls.record = lambda: lines(record)  # noqa: E731
        env = dict(PORT_HELD, CASTREL_TRAY_RECORD=pt.windows_path(record))

        folder = case.app_folder(ffmpeg_beside=True)
        cls.http_port, cls.in_port = pt.free_port(), pt.free_port()
        prog = case.start(folder, ["-http", str(cls.http_port), "-in", str(cls.in_port), "-open=false"],
                          extra_env=env)
        state = lambda: case.wait_state(prog, cls.http_port)  # noqa: E731
        pt.wait_until(lambda: state()["inPortTaken"], 60, "OBS's port to be seen taken")
        cls.port_tip = f"Varoke Castrel · 0 đang phát · Cổng {cls.in_port} đang bị chương trình khác dùng"
        pt.wait_until(lambda: f"tip {cls.port_tip}" in cls.record(), 30, "the tooltip of the taken port")
        cls.at_start = (cls.record(), cls.host_lines())

        status, body = pt.request(cls.http_port, "POST", "/api/dest",
                                  {"name": "Kênh chính", "url": "rtmp://127.0.0.1:9/app", "key": "traykey-1"})
        dest_id = json.loads(body)["id"]
        pt.post_as(cls.http_port, f"/api/dest/{dest_id}/start", f"http://127.0.0.1:{cls.http_port}")
        # It waits for OBS, which cannot reach the program.
        pt.wait_until(lambda: [d["state"] for d in state()["dests"]] == ["waiting"], 30, "the destination to wait")
        cls.failing = cls.record()

        cls.sent = {}
        cls.sent["stop"] = cls.send(case, "stop")
        pt.wait_until(lambda: not state()["dests"][0]["enabled"], 30, "every destination to be switched off")
        cls.after_stop = (state(), case.config_text())

        adds = len([l for l in cls.host_lines() if l.startswith("add ")])
        cls.sent["explorer-restarted"] = cls.send(case, "explorer-restarted")
        pt.wait_until(lambda: len([l for l in cls.host_lines() if l.startswith("add ")]) > adds, 30,
                      "the icon to be added again")
        cls.added_again = cls.host_lines()[-1]

        with open(pt.W.browser_log, "w"):
            pass
        cls.sent["open"] = cls.send(case, "open")
        cls.opened = pt.wait_until(lambda: pt.read_text(pt.W.browser_log).split(), 60, "the browser to be asked")

        cls.sent["quit"] = cls.send(case, "quit")
        asked = time.monotonic()
        cls.exit_status = prog.wait(timeout=60)
        print(f"\ntray: the program ended {time.monotonic() - asked:.2f}s after Thoát", file=sys.stderr)
        cls.at_end = cls.host_lines()

    @classmethod
    def send(cls, case, what):
        helper = pt.W.start(HELPER, ["tray-send", what], cwd=case.dir, name=f"tray-send-{what}")
        helper.wait(timeout=60)
        return lines(os.path.join(case.dir, f"tray-send-{what}.stdout"))

    def test_every_message_reached_the_icons_window(self):
        self.assertEqual(self.sent, {w: ["sent"] for w in ("stop", "explorer-restarted", "open", "quit")})

    def test_the_icon_is_added_with_the_programs_tooltip(self):
        record, host = self.at_start
        self.assertIn("icon added", record)
        self.assertTrue(host and host[0].startswith("add tip=Varoke Castrel · 0 đang phát"), host)
        self.assertIn(f"modify tip={self.port_tip}", host, "what the notification area was given")

    def test_obs_port_taken_is_a_problem_with_a_balloon_naming_the_port(self):
        record, host = self.at_start
        self.assertIn("look problem", record)
        balloons = [l for l in record if l.startswith("balloon ")]
        self.assertEqual(len(balloons), 1, record)
        self.assertTrue(balloons[0].startswith(f"balloon Cổng {self.in_port} đang bị chương trình khác dùng|"
                                               "OBS không gửi vào app được."), balloons)
        self.assertTrue(any(f"balloon=Cổng {self.in_port} đang bị chương trình khác dùng|" in l for l in host), host)

    def test_a_destination_waiting_for_obs_changes_nothing_and_gets_no_balloon(self):
        self.assertEqual(self.failing[len(self.at_start[0]):], [], "a waiting destination is neither live nor failing")

    def test_stop_all_switches_every_destination_off_and_saves_it(self):
        state, config = self.after_stop
        self.assertEqual([(d["enabled"], d["state"]) for d in state["dests"]], [(False, "off")])
        self.assertEqual([d["enabled"] for d in json.loads(config)["dests"]], [False])

    def test_after_explorer_restarts_the_icon_is_added_again_as_it_was(self):
        self.assertEqual(self.added_again, f"add tip={self.port_tip}")

    def test_a_double_click_opens_the_control_page(self):
        self.assertEqual([u.rstrip("/") for u in self.opened], [f"http://127.0.0.1:{self.http_port}"])

    def test_quit_with_nothing_live_ends_the_program_at_once_and_removes_the_icon(self):
        self.assertEqual(self.exit_status, 0)
        self.assertEqual(self.at_end[-1], "delete")


def main():
    global HELPER
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fake-child", required=True)
    parser.add_argument("--helper", required=True)
    opts, rest = parser.parse_known_args()
    pt.BUILT_EXE = os.path.abspath(opts.exe)
    pt.FAKE_CHILD = os.path.abspath(opts.fake_child)
    HELPER = os.path.abspath(opts.helper)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
