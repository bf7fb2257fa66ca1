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
        # No page opened at start: under wine, a start that opened it and then
        # restarted a failing ingest child every 700 ms was seen to hang at
        # quit now and then (cause not found yet); these cases test the log.
        self.http_port, self.in_port = pt.free_port(), pt.free_port()
        prog = self.start(folder, ["-http", str(self.http_port), "-in", str(self.in_port), "-open=false"], extra_env=env)
        state = self.wait_state(prog, self.http_port)
        return prog, state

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


class UnusableFFmpeg:
    """An ffmpeg.exe found but not fit to run: said once in the log, shown on
    the page and on every destination, and nothing is started with it. One
    program for each kind of unfit ffmpeg.exe (a SharedProgramCase below), a
    destination switched on, watched a while, then quit."""

    EXE = None  # a function giving the ffmpeg.exe: the paths are known once main has run
    STATE_HAS = {}  # what the state says
    LINE_START = LINE_END = ""  # the log line's beginning and end
    DEST_MSG = ""

    @classmethod
    def set_up_class(cls, case):
        folder = case.app_folder()
        shutil.copy(cls.EXE(), os.path.join(folder, "ffmpeg.exe"))
        cls.ffmpeg = pt.windows_path(os.path.join(folder, "ffmpeg.exe"))
        cls.http_port, cls.in_port = pt.free_port(), pt.free_port()
        prog = case.start(folder, ["-http", str(cls.http_port), "-in", str(cls.in_port)])
        cls.state = case.wait_state(prog, cls.http_port)
        status, body = pt.request(cls.http_port, "POST", "/api/dest",
                                  {"name": "Kênh", "url": "rtmp://127.0.0.1:9/app", "key": "unusablekey-1"})
        cls.added = (status, body)
        dest_id = json.loads(body)["id"]
        cls.switched_on = pt.post_as(cls.http_port, f"/api/dest/{dest_id}/start")
        view = lambda: {d["id"]: d for d in case.wait_state(prog, cls.http_port)["dests"]}[dest_id]  # noqa: E731
        cls.view = pt.wait_until(lambda: (lambda d: d["state"] == "error" and d)(view()), 30,
                                 "the destination to show why")
        # Watched a while: not one ingest or relay child comes (the version
        # question at start-up was over before the state answered).
        cls.seen = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            cls.seen += pt.W.processes_of(cls.ffmpeg)
            time.sleep(0.05)
        cls.listening = case.wait_state(prog, cls.http_port)["listening"]
        cls.log, cls.log_text = case.log(), case.log_text()
        cls.quit_answer = pt.post_as(cls.http_port, "/api/quit", f"http://127.0.0.1:{cls.http_port}")
        cls.exit_status = prog.wait(timeout=60)

    def test_the_state_names_it_and_says_why_it_is_unfit(self):
        state = self.state
        self.assertEqual((state["ffmpeg"], state["ffmpegPath"].lower()), (True, self.ffmpeg.lower()))
        self.assertEqual({k: state[k] for k in self.STATE_HAS}, self.STATE_HAS)
        if not self.STATE_HAS["ffmpegTooOld"]:
            self.assertTrue(state["ffmpegError"].startswith(UNUSABLE_SHORT + ": hãy "), state["ffmpegError"])

    def test_a_destination_switched_on_says_why(self):
        self.assertEqual([s for s, _ in (self.added, self.switched_on)], [200, 200], (self.added, self.switched_on))
        self.assertEqual(self.view["msg"], self.DEST_MSG)

    def test_nothing_is_started_with_it_and_nothing_listens(self):
        self.assertEqual(self.seen, [])
        self.assertFalse(self.listening)
        self.assertEqual([m for m in self.log if m.startswith("listen")], [])

    def test_the_log_says_it_once_with_its_path(self):
        said = [m for m in self.log if m.startswith(self.LINE_START)]
        self.assertEqual(len(said), 1, self.log_text)
        self.assertTrue(said[0].endswith(self.LINE_END), said[0])
        self.assertIn(self.ffmpeg.lower(), said[0].lower())

    def test_the_log_ends_with_the_start_line(self):
        self.assertEqual(self.log[-1], pt.START_LINE.format(http=self.http_port, inp=self.in_port))

    def test_it_quits_as_asked(self):
        self.assertEqual((self.quit_answer[0], self.exit_status), (200, 0))


class SharedBuildWithoutItsDlls(UnusableFFmpeg, pt.SharedProgramCase):
    EXE = staticmethod(lambda: NEEDS_MISSING_DLL)
    STATE_HAS = {"ffmpegTooOld": False, "ffmpegVersion": ""}
    LINE_START, LINE_END = UNUSABLE_SHORT + ": hãy ", "(exit status 0xc0000135)"
    DEST_MSG = UNUSABLE_SHORT


class FFmpeg301(UnusableFFmpeg, pt.SharedProgramCase):
    EXE = staticmethod(lambda: FFMPEG_301)
    STATE_HAS = {"ffmpegTooOld": True, "ffmpegVersion": "3.0.1", "ffmpegError": ""}
    LINE_START, LINE_END = "ffmpeg quá cũ (3.0.1), cần bản 4.0", "ffmpeg.exe"
    DEST_MSG = TOO_OLD_SHORT


class CommandLine(Case):
    """A mistyped option and -h: told on standard error, in app.log, and in
    the console of a parent that has one."""

    CASES = [("--opne", 2, "flag provided but not defined: -opne"), ("-h", 0, None)]

    def setUp(self):
        super().setUp()
        self.folder = self.app_folder()
        self.exe = pt.windows_path(os.path.join(self.folder, "varoke-castrel.exe"))

    def told(self, first):
        """The lines every telling begins with."""
        return ([first] if first else []) + [f"Usage of {self.exe}:"]

    def test_told_on_stderr_and_in_the_log_and_nothing_saved(self):
        for arg, status, first in self.CASES:
            with self.subTest(arg):
                shutil.rmtree(pt.W.program_folder(), ignore_errors=True)
                prog = self.start(self.folder, [arg], name=f"cmd{status}")
                self.assertEqual(prog.wait(timeout=90), status)
                with open(prog.err_path, "rb") as f:
                    err = f.read().decode("utf-8").splitlines()
                want = self.told(first)
                self.assertEqual(err[:len(want)], want)
                self.assertIn("    \tmở trang điều khiển trong trình duyệt", err)
                # The log has every line, each with its date and time.
                self.assertEqual(self.log(), err)
                self.assertFalse(os.path.exists(os.path.join(pt.W.program_folder(), "config.json")))

    def test_told_in_the_console_of_a_parent_that_has_one(self):
        for arg, status, first in self.CASES:
            with self.subTest(arg):
                shown = self.helper(["console-parent", self.exe, arg], name=f"console{status}")
                self.assertEqual(shown.wait(timeout=90), 0)
                out = read_lines(shown.out_path)
                self.assertEqual(out[0], f"exit={status}", out)
                screen = "".join(line[2:] for line in out[1:])
                for line in self.told(first):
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


class SessionEnd(pt.SharedProgramCase):
    """The end of the session (log-off or shut-down) sent to the program's
    hidden window while its ingest child runs and a destination is saved.
    Sent once by the class; the tests look at how it ended."""

    @classmethod
    def set_up_class(cls, case):
        folder = case.app_folder(ffmpeg_beside=True)
        http_port = pt.free_port()
        prog = case.start(folder, ["-http", str(http_port), "-in", str(pt.free_port())], extra_env=dict(pt.STAYS))
        case.wait_state(prog, http_port)
        status, body = pt.request(http_port, "POST", "/api/dest",
                                  {"name": "Kênh", "url": "rtmp://127.0.0.1:9/app", "key": "sessionkey-77"})
        cls.added = (status, body)
        cls.switched_on = pt.post_as(http_port, f"/api/dest/{json.loads(body)['id']}/start")
        ffmpeg = pt.windows_path(os.path.join(folder, "ffmpeg.exe"))
        cls.children = pt.wait_until(lambda: pt.W.children_of(ffmpeg), 60, "the ingest child")
        # As in the quit test: wine's console host must be there first.
        pt.wait_until(pt.console_hosts, 30,
                      "the ingest child's console host")
        cls.saved = case.config_text()
        sent = time.monotonic()
        helper = pt.W.start(HELPER, ["end-session"], cwd=case.dir, name="end-session")
        case.started.append(helper)
        try:
            cls.exit_status = prog.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.exit_status = f"still running: {read_lines(helper.out_path)}\n{case.log_text()}"
        ended = time.monotonic() - sent
        cls.helper_status = helper.wait(timeout=60)
        cls.helper_said = read_lines(helper.out_path)
        cls.children_left = []
        for pid, _ in cls.children:
            try:
                pt.wait_until(lambda: not pt.alive(pid), 30, f"the child {pid} to end")
            except AssertionError:
                cls.children_left.append(pid)
        cls.log = case.log()
        cls.config_after = case.config_text()
        print(f"\nlog-off: program ended {ended:.2f}s after the messages were sent", file=sys.stderr)

    def test_the_destination_was_saved_and_switched_on(self):
        self.assertEqual([s for s, _ in (self.added, self.switched_on)], [200, 200], (self.added, self.switched_on))

    def test_the_program_ends_with_status_0(self):
        self.assertEqual(self.exit_status, 0, "the program did not end")

    def test_it_was_asked_whether_the_session_may_end_then_told_it_ended(self):
        self.assertEqual(self.helper_status, 0)
        self.assertEqual(self.helper_said, ["query=1", "ended"])

    def test_its_children_end_with_it(self):
        self.assertEqual(self.children_left, [])

    def test_the_log_says_why_it_ended(self):
        self.assertIn(SESSION_END_LINE, self.log)

    def test_the_settings_stay_as_they_were_with_the_key_sealed(self):
        self.assertEqual(self.config_after, self.saved)
        self.assertNotIn("sessionkey-77", self.saved)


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
