"""What the shipped Windows program tells, under wine64, when something goes
wrong, and how it ends at log-off: an ffmpeg.exe that cannot run (built to
import a DLL that is not there) and one too old (the real ffmpeg.exe 3.0.1
of npm), a mistyped option and -h, the log's folding of repeats, its
rename at start-up and its deletion while the program runs, the end of the
session sent to its hidden window, a save while another program holds
config.json a moment. The prefix, the dist folder and
the case folders are program_test.py's; win_helper.exe does inside wine what
a Linux process cannot (hold a file the Windows way, send window messages,
be a console parent).

    diagnostics_test.py --exe varoke-castrel.exe --fake-child fake_child.exe
                        --needs-missing-dll needs_missing_dll.exe --helper win_helper.exe
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import program_test as pt  # noqa: E402

NEEDS_MISSING_DLL = ""
HELPER = ""
FFMPEG_301 = os.path.join(ROOT, "tests", "ffmpeg-builds", "node_modules", "ffmpeg-win32-x64-3.0.1", "ffmpeg.exe")

UNUSABLE_SHORT = "ffmpeg.exe không chạy được (thiếu DLL?)"
TOO_OLD_SHORT = "ffmpeg quá cũ, cần bản 4.0 trở lên"
SESSION_END_LINE = "Phiên Windows kết thúc (đăng xuất hoặc tắt máy): Varoke Castrel thoát"
SAVE_FAILED = "Không lưu được cấu hình: "
MIB = 1024 * 1024


def setUpModule():
    if not os.path.isfile(FFMPEG_301):
        raise AssertionError(f"{FFMPEG_301} is missing: scripts/deps installs it (npm ci in tests/ffmpeg-builds)")
    pt.setUpModule()
    # Without a display wine has no window driver at all; the null one lets
    # the program make its hidden window. Read when the desktop starts.
    pt.W.run(["reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"])
    subprocess.run([pt.WINESERVER, "-k"], env=pt.W.env, timeout=60)
    subprocess.run([pt.WINESERVER, "-w"], env=pt.W.env, timeout=60)
    subprocess.run([pt.WINESERVER, "-p"], env=pt.W.env, check=True, timeout=60)


def tearDownModule():
    pt.tearDownModule()


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8").splitlines()


class Case(pt.ProgramCase):

    def serve(self, folder, env=None):
        self.http_port, self.in_port = pt.free_port(), pt.free_port()
        prog = self.start(folder, ["-http", str(self.http_port), "-in", str(self.in_port)], extra_env=env)
        state = self.wait_state(prog, self.http_port)
        return prog, state

    def add_started(self, name, key):
        status, body = pt.request(self.http_port, "POST", "/api/dest",
                                  {"name": name, "url": "rtmp://127.0.0.1:9/app", "key": key})
        self.assertEqual(status, 200, body)
        dest_id = json.loads(body)["id"]
        status, body = pt.post_as(self.http_port, f"/api/dest/{dest_id}/start")
        self.assertEqual(status, 200, body)
        return dest_id

    def dest(self, prog, dest_id):
        return {d["id"]: d for d in self.wait_state(prog, self.http_port)["dests"]}[dest_id]

    def helper(self, args, name):
        """Starts win_helper.exe; its output goes to a file of the case."""
        return self.started_with(pt.W.start(HELPER, args, cwd=self.dir, name=name))

    def started_with(self, proc):
        self.started.append(proc)
        return proc

    def quit(self, prog):
        status, _ = pt.post_as(self.http_port, "/api/quit", f"http://127.0.0.1:{self.http_port}")
        self.assertEqual(status, 200)
        self.assertEqual(prog.wait(timeout=60), 0)


class UnusableFFmpeg(Case):
    """An ffmpeg.exe found but not fit to run: said once in the log, shown on
    the page and on every destination, and nothing is started with it."""

    CASES = [
        # name, the ffmpeg.exe, what the state says, the log line's beginning and end
        ("a shared build without its DLLs", lambda: NEEDS_MISSING_DLL,
         {"ffmpegTooOld": False, "ffmpegVersion": ""}, UNUSABLE_SHORT + ": hãy ", "(exit status 0xc0000135)",
         UNUSABLE_SHORT),
        ("ffmpeg 3.0.1", lambda: FFMPEG_301,
         {"ffmpegTooOld": True, "ffmpegVersion": "3.0.1", "ffmpegError": ""}, "ffmpeg quá cũ (3.0.1), cần bản 4.0",
         "ffmpeg.exe", TOO_OLD_SHORT),
    ]

    def test_said_once_shown_and_never_started(self):
        for name, exe, state_has, line_start, line_end, dest_msg in self.CASES:
            with self.subTest(name):
                self.fresh()
                self.check_one(exe(), state_has, line_start, line_end, dest_msg)

    def check_one(self, exe, state_has, line_start, line_end, dest_msg):
        folder = self.app_folder()
        shutil.copy(exe, os.path.join(folder, "ffmpeg.exe"))
        ffmpeg = pt.windows_path(os.path.join(folder, "ffmpeg.exe"))
        prog, state = self.serve(folder)
        self.assertEqual((state["ffmpeg"], state["ffmpegPath"].lower()), (True, ffmpeg.lower()))
        self.assertEqual({k: state[k] for k in state_has}, state_has)
        if not state_has["ffmpegTooOld"]:
            self.assertTrue(state["ffmpegError"].startswith(UNUSABLE_SHORT + ": hãy "), state["ffmpegError"])
        dest_id = self.add_started("Kênh", "unusablekey-1")
        d = pt.wait_until(lambda: (lambda d: d["state"] == "error" and d)(self.dest(prog, dest_id)), 30,
                          "the destination to show why")
        self.assertEqual(d["msg"], dest_msg)
        # Watched a while: not one ingest or relay child comes (the version
        # question at start-up was over before the state answered).
        seen = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            seen += pt.W.processes_of(ffmpeg)
            time.sleep(0.05)
        self.assertEqual(seen, [])
        self.assertFalse(self.wait_state(prog, self.http_port)["listening"])
        said = [m for m in self.log() if m.startswith(line_start)]
        self.assertEqual(len(said), 1, self.log_text())
        self.assertTrue(said[0].endswith(line_end), said[0])
        self.assertIn(ffmpeg.lower(), said[0].lower())
        self.assertEqual([m for m in self.log() if m.startswith("listen")], [])
        self.assertEqual(self.log()[-1], pt.START_LINE.format(http=self.http_port, inp=self.in_port))
        self.quit(prog)


class CommandLine(Case):
    """A mistyped option and -h: told on standard error, in app.log, and in
    the console of a parent that has one."""

    CASES = [("--opne", 2, "flag provided but not defined: -opne"), ("-h", 0, None)]

    def test_told_on_stderr_in_the_log_and_in_the_parents_console(self):
        folder = self.app_folder()
        exe = pt.windows_path(os.path.join(folder, "varoke-castrel.exe"))
        for arg, status, first in self.CASES:
            with self.subTest(arg):
                shutil.rmtree(pt.W.program_folder(), ignore_errors=True)
                prog = self.start(folder, [arg], name=f"cmd{status}")
                self.assertEqual(prog.wait(timeout=90), status)
                with open(prog.err_path, "rb") as f:
                    err = f.read().decode("utf-8").splitlines()
                usage = f"Usage of {exe}:"
                want = ([first] if first else []) + [usage]
                self.assertEqual(err[:len(want)], want)
                self.assertIn("    \tmở trang điều khiển trong trình duyệt", err)
                # The log has every line, each with its date and time.
                self.assertEqual(self.log(), err)
                self.assertFalse(os.path.exists(os.path.join(pt.W.program_folder(), "config.json")))

                shown = self.helper(["console-parent", exe, arg], name=f"console{status}")
                self.assertEqual(shown.wait(timeout=90), 0)
                out = read_lines(shown.out_path)
                self.assertEqual(out[0], f"exit={status}", out)
                screen = "".join(line[2:] for line in out[1:])
                for line in want:
                    self.assertIn(line.replace(" ", ""), screen.replace(" ", ""), out)


class LogFile(Case):

    def test_a_log_over_a_mebibyte_is_renamed_at_start_up(self):
        for size, renamed in ((MIB, False), (MIB + 1, True)):
            with self.subTest(size=size):
                self.fresh()
                os.makedirs(pt.W.program_folder())
                old = (b"2026/01/01 00:00:00 x\n" * (size // 22 + 1))[:size]
                log = os.path.join(pt.W.program_folder(), "app.log")
                with open(log, "wb") as f:
                    f.write(old)
                with open(log + ".1", "wb") as f:
                    f.write(b"older\n")
                prog, _ = self.serve(self.app_folder())
                with open(log + ".1", "rb") as f:
                    self.assertEqual(f.read(), old if renamed else b"older\n")
                with open(log, "rb") as f:
                    now = f.read()
                self.assertEqual(now.startswith(old), not renamed)
                self.assertIn(pt.START_LINE.format(http=self.http_port, inp=self.in_port).encode(), now)
                self.quit(prog)

    def test_the_log_can_be_deleted_while_the_program_runs(self):
        prog, _ = self.serve(self.app_folder())
        log = os.path.join(pt.W.program_folder(), "app.log")
        deleter = self.helper(["delete", pt.windows_path(log)], name="delete")
        self.assertEqual(deleter.wait(timeout=60), 0, read_lines(deleter.out_path))
        self.assertEqual(read_lines(deleter.out_path), ["deleted"])
        self.wait_state(prog, self.http_port)
        self.quit(prog)
        # wine deletes a file still open once its last handle closes.
        self.assertFalse(os.path.exists(log))

    def test_an_ingest_that_fails_again_and_again_is_logged_once_with_its_repeats(self):
        env = {"FAKE_CHILD_OPTIONS": "--stderr\nboom\n--exit\n1"}
        prog, _ = self.serve(self.app_folder(ffmpeg_beside=True), env)
        pt.wait_until(lambda: "listen ended: boom" in self.log(), 60, "the first ingest end")
        # Restarted every 700 ms meanwhile: a few repeats, none of them logged.
        time.sleep(3)
        self.assertEqual([m for m in self.log() if m.startswith("listen")], ["listen ended: boom"])
        self.quit(prog)
        lines = [m for m in self.log() if m.startswith("listen")]
        self.assertEqual(len(lines), 2, self.log_text())
        self.assertRegex(lines[1], r"^listen ended: boom \(lặp lại \d+ lần\)$")
        self.assertGreaterEqual(int(lines[1].split("(lặp lại ")[1].split()[0]), 2)


class SessionEnd(Case):

    def test_log_off_ends_the_program_in_order(self):
        folder = self.app_folder(ffmpeg_beside=True)
        prog, _ = self.serve(folder, dict(pt.STAYS))
        self.add_started("Kênh", "sessionkey-77")
        ffmpeg = pt.windows_path(os.path.join(folder, "ffmpeg.exe"))
        children = pt.wait_until(lambda: pt.W.children_of(ffmpeg), 60, "the ingest child")
        # As in the quit test: wine's console host must be there first.
        pt.wait_until(pt.console_hosts, 30,
                      "the ingest child's console host")
        saved = self.config_text()
        sent = time.monotonic()
        helper = self.helper(["end-session"], name="end-session")
        try:
            self.assertEqual(prog.wait(timeout=30), 0)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end: {read_lines(helper.out_path)}\n{self.log_text()}") from None
        ended = time.monotonic() - sent
        self.assertEqual(helper.wait(timeout=60), 0)
        self.assertEqual(read_lines(helper.out_path), ["query=1", "ended"])
        for pid, _ in children:
            pt.wait_until(lambda: not pt.alive(pid), 30, f"the child {pid} to end")
        self.assertIn(SESSION_END_LINE, self.log())
        self.assertEqual(self.config_text(), saved)
        self.assertNotIn("sessionkey-77", saved)
        print(f"\nlog-off: program ended {ended:.2f}s after the messages were sent", file=sys.stderr)


class SaveWhileHeld(Case):

    def test_a_save_waits_for_config_json_held_open_a_moment(self):
        prog, _ = self.serve(self.app_folder())
        config = os.path.join(pt.W.program_folder(), "config.json")
        holder = self.helper(["hold", pt.windows_path(config), "600"], name="hold")
        pt.wait_until(lambda: read_lines(holder.out_path)[:1] == ["held"], 60, "config.json to be held")
        status, body = pt.request(self.http_port, "POST", "/api/dest",
                                  {"name": "Giữ", "url": "rtmp://127.0.0.1:9/app", "key": "heldkey-5"})
        self.assertEqual(status, 200, body)
        self.assertEqual(holder.wait(timeout=60), 0)
        self.assertEqual(read_lines(holder.out_path), ["held", "released"])
        self.assertEqual(self.wait_state(prog, self.http_port)["saveError"], "")
        self.assertEqual([d["name"] for d in json.loads(self.config_text())["dests"]], ["Giữ"])
        self.assertEqual([m for m in self.log() if m.startswith(SAVE_FAILED)], [])
        self.quit(prog)


def main():
    global NEEDS_MISSING_DLL, HELPER
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fake-child", required=True)
    parser.add_argument("--needs-missing-dll", required=True)
    parser.add_argument("--helper", required=True)
    opts, rest = parser.parse_known_args()
    pt.BUILT_EXE = os.path.abspath(opts.exe)
    pt.FAKE_CHILD = os.path.abspath(opts.fake_child)
    NEEDS_MISSING_DLL = os.path.abspath(opts.needs_missing_dll)
    HELPER = os.path.abspath(opts.helper)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
