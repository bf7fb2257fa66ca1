"""The program's start-up, options, files and shutdown, seen from outside."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

import harness
from harness import TempDir, free_port, wait_until

START_LINE = "Dock: http://127.0.0.1:{http}  |  OBS: rtmp://127.0.0.1:{inp}/live"
NO_FFMPEG = "CHƯA CÓ ffmpeg: hãy để ffmpeg cạnh file này hoặc cài vào PATH"
BIND_FAILED = "Không mở được cổng điều khiển: "
ALREADY_RUNNING = "Varoke Castrel đang chạy; mở trang điều khiển"
PORT_TAKEN = "Cổng {port} đang bị chương trình khác dùng. "
PORT_OURS = "Cổng {port} đang được một Varoke Castrel khác dùng (với file cấu hình khác)"
KEY_UNPROTECTED = "Không bảo vệ được khoá luồng, cấu hình chưa được lưu"
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


class Sandbox:
    """A temp folder with the program's own configuration folders and a PATH
    without ffmpeg, so nothing of the user's is read and no child starts."""

    def __init__(self):
        self.tmp = TempDir("castrel-startup-")
        self.root = self.tmp.path
        self.config_home = self.tmp.sub("xdg-config")
        self.data_home = self.tmp.sub("xdg-data")
        self.bin = self.tmp.sub("bin")  # empty: no ffmpeg on PATH
        self.folder = os.path.join(self.config_home, "Varoke Castrel")
        self.config = os.path.join(self.folder, "config.json")
        self.log = os.path.join(self.folder, "app.log")

    def env(self, **over):
        env = dict(os.environ, XDG_CONFIG_HOME=self.config_home, XDG_DATA_HOME=self.data_home,
                   HOME=self.root, PATH=self.bin)
        env.update(over)
        return env

    def run(self, *args, timeout=20, **env):
        return subprocess.run([harness.EXE, *args], env=self.env(**env), cwd=self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def start(self, *args, **env):
        return subprocess.Popen([harness.EXE, *args], env=self.env(**env), cwd=self.root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8")

    def log_text(self):
        try:
            return self.read(self.log)
        except OSError:
            return ""

    def wait_for_log(self, needle, timeout=10):
        return wait_until(lambda: needle in self.log_text(), timeout, what=f"{needle!r} in app.log")

    def close(self):
        self.tmp.close()


def stop(proc, sig=signal.SIGINT, timeout=10):
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("the program did not end after the interrupt")
    return proc.returncode, err.decode("utf-8", "replace")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def serving(self, *args, http=None, inp=None, **env):
        """Starts the program and waits for its start line."""
        http = http or free_port()
        inp = inp or free_port()
        proc = self.box.start("-http", str(http), "-in", str(inp), *args, **env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.box.wait_for_log(START_LINE.format(http=http, inp=inp))
        return proc, http, inp

    def test_bad_command_lines_exit_2_with_the_message_and_read_no_configuration(self):
        cases = [
            (["-port", "1"], "flag provided but not defined: -port"),
            (["-http"], "flag needs an argument: -http"),
            (["-http", "abc"], 'invalid value "abc" for flag -http: parse error'),
            (["-in", "99999999999999999999"],
             'invalid value "99999999999999999999" for flag -in: value out of range'),
            (["-open=maybe"], 'invalid boolean value "maybe" for -open: parse error'),
            (["-=1"], "bad flag syntax: -=1"),
            (["---x"], "bad flag syntax: ---x"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 2)
                lines = r.stderr.decode("utf-8").splitlines()
                self.assertEqual(lines[0], first)
                self.assertEqual(lines[1], f"Usage of {harness.EXE}:")
                self.assertFalse(os.path.exists(self.box.config), "configuration was written")
                # A GUI program has no standard error: the log keeps the same lines.
                logged = self.box.log_text().splitlines()[-len(lines):]
                self.assertEqual([LOG_PREFIX.sub("", l) for l in logged], lines)
                for line in logged:
                    self.assertRegex(line, LOG_PREFIX)

    def test_help_prints_the_listing_and_exits_0_after_making_the_folder(self):
        r = self.box.run("-h")
        self.assertEqual(r.returncode, 0)
        expected = (
            f"Usage of {harness.EXE}:\n"
            "  -config string\n"
            f"    \tđường dẫn file cấu hình (default {json.dumps(self.box.config)})\n"
            "  -http int\n"
            "    \tcổng trang điều khiển (mặc định 5310)\n"
            "  -in int\n"
            "    \tcổng RTMP nhận từ OBS (mặc định 1935)\n"
            "  -open\n"
            "    \tmở trang điều khiển trong trình duyệt\n")
        self.assertEqual(r.stderr.decode("utf-8"), expected)
        logged = self.box.log_text().splitlines()
        self.assertEqual([LOG_PREFIX.sub("", l) for l in logged], expected.splitlines())
        for line in logged:
            self.assertRegex(line, LOG_PREFIX)
        self.assertFalse(os.path.exists(self.box.config))

    def test_first_start_writes_the_whole_file_with_a_protected_generated_key(self):
        proc, http, inp = self.serving()
        text = self.box.read(self.box.config)
        lines = text.split("\n")
        self.assertEqual(lines[:3], ["{", f'  "http": {http},', f'  "inPort": {inp},'])
        self.assertRegex(lines[3], r'^  "inKey": "protected:[^"]+",$')
        self.assertEqual(lines[4:], ['  "ffmpeg": "",', '  "dests": null', "}"])
        key = harness.Api(http).state()["key"]
        self.assertRegex(key, r"^[0-9a-f]{10}$")
        self.assertNotIn(key, text)
        self.assertEqual(stop(proc)[0], 0)
        if os.name == "posix":
            self.assertEqual(os.stat(self.box.config).st_mode & 0o777, 0o600)

    def test_port_options_are_saved_and_used_by_the_next_start(self):
        proc, http, inp = self.serving()
        key = harness.Api(http).state()["key"]
        self.assertEqual(stop(proc)[0], 0)
        cfg = json.loads(self.box.read(self.box.config))
        self.assertEqual((cfg["http"], cfg["inPort"]), (http, inp))

        again = self.box.start()  # no options: the saved ports, the same input key
        self.addCleanup(lambda: again.poll() is None and (again.kill(), again.wait()))
        wait_until(lambda: self.box.log_text().count(START_LINE.format(http=http, inp=inp)) == 2,
                   10, what="the second start line")
        self.assertEqual(harness.Api(http).state()["key"], key)
        self.assertEqual(stop(again)[0], 0)

    def test_arguments_after_the_first_positional_one_are_ignored(self):
        http = free_port()
        proc, http, _ = self.serving("extra", "-in", "1", http=http)
        self.assertEqual(stop(proc)[0], 0)
        self.assertNotEqual(json.loads(self.box.read(self.box.config))["inPort"], 1)

    def test_a_second_start_on_the_same_configuration_finds_the_first_and_exits_0_whatever_its_port(self):
        proc, http, inp = self.serving()
        before = self.box.read(self.box.config)
        other_http = free_port()
        for args in (["-http", str(http), "-in", str(inp)], ["-http", str(other_http)], []):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                said = [LOG_PREFIX.sub("", l) for l in self.box.log_text().splitlines()]
                self.assertEqual(said[-1], ALREADY_RUNNING)
                self.assertNotIn(BIND_FAILED, self.box.log_text())
        # The copy given another port never served on it.
        self.assertNotIn(f"Dock: http://127.0.0.1:{other_http}", self.box.log_text())
        self.assertFalse(harness.port_accepts(other_http))
        self.assertEqual(self.box.read(self.box.config), before)
        self.assertIsNone(proc.poll())
        harness.Api(http).state()  # the first one still answers
        self.assertEqual(stop(proc)[0], 0)
        # Gone with the first: the next start is a copy of its own.
        proc, _, _ = self.serving(http=other_http)
        self.assertEqual(stop(proc)[0], 0)

    def test_a_start_on_another_configuration_is_another_copy(self):
        proc, http, _ = self.serving()
        other = os.path.join(self.box.root, "khác.json")
        second, http2, _ = self.serving("-config", other)
        harness.Api(http).state()
        harness.Api(http2).state()
        self.assertEqual(stop(second)[0], 0)
        self.assertEqual(stop(proc)[0], 0)

    def test_without_a_configuration_folder_the_working_directory_and_stderr_are_used(self):
        http, inp = free_port(), free_port()
        proc = self.box.start("-http", str(http), "-in", str(inp), XDG_CONFIG_HOME="", HOME="")
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        local = os.path.join(self.box.root, "config.json")
        wait_until(lambda: os.path.exists(local) and harness.Api(http).state(), 10,
                   what="config.json in the working directory")
        code, err = stop(proc)
        self.assertEqual(code, 0)
        self.assertIn(START_LINE.format(http=http, inp=inp), err)
        self.assertFalse(os.path.exists(self.box.folder))

    def test_a_program_folder_that_cannot_be_made_sends_the_log_to_the_temp_folder(self):
        # The configuration folder is a file: the program's folder cannot be made in it.
        blocked = os.path.join(self.box.root, "not-a-folder")
        with open(blocked, "w") as f:
            f.write("x")
        temp = self.box.tmp.sub("temp")
        http, inp = free_port(), free_port()
        proc = self.box.start("-http", str(http), "-in", str(inp), XDG_CONFIG_HOME=blocked, TMPDIR=temp)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        fallback = os.path.join(temp, "Varoke Castrel", "app.log")
        wait_until(lambda: os.path.exists(fallback) and START_LINE.format(http=http, inp=inp) in self.box.read(fallback),
                   10, what="the start line in the temp folder's app.log")
        state = harness.Api(http).state()
        self.assertTrue(state["logElsewhere"])
        self.assertEqual(state["logFile"], fallback)
        self.assertNotEqual(state["saveError"], "", "the configuration cannot be saved there either")
        self.assertEqual(stop(proc)[0], 0)

    def test_without_ffmpeg_the_warning_comes_before_the_start_line(self):
        proc, http, inp = self.serving()
        lines = [LOG_PREFIX.sub("", l) for l in self.box.log_text().splitlines()]
        self.assertEqual(lines, [NO_FFMPEG, START_LINE.format(http=http, inp=inp)])
        for line in self.box.log_text().splitlines():
            self.assertRegex(line, LOG_PREFIX)
        self.assertFalse(harness.Api(http).state()["ffmpeg"])
        self.assertEqual(stop(proc)[0], 0)

    def test_an_interrupt_ends_the_program_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                proc, http, _ = self.serving()
                self.assertEqual(stop(proc, sig)[0], 0)
                self.assertFalse(harness.port_accepts(http))

    # name, what the ffmpeg on PATH does for -version, what the state says,
    # the log line's beginning, what a destination shows
    FFMPEGS = [
        ("a shared library missing",
         'echo "ffmpeg: error while loading shared libraries: libavdevice.so.59" >&2; exit 127',
         {"ffmpegTooOld": False, "ffmpegVersion": ""},
         "ffmpeg không chạy được (thiếu DLL?): hãy ", "ffmpeg không chạy được (thiếu DLL?)"),
        ("too old", 'echo "ffmpeg version 3.4.11-0ubuntu0.1 Copyright"',
         {"ffmpegTooOld": True, "ffmpegVersion": "3.4.11", "ffmpegError": ""},
         "ffmpeg quá cũ (3.4.11), cần bản 4.0 trở lên: ", "ffmpeg quá cũ, cần bản 4.0 trở lên"),
        ("fine", 'echo "ffmpeg version 5.1.6 Copyright"',
         {"ffmpegTooOld": False, "ffmpegVersion": "5.1.6", "ffmpegError": ""}, "Dùng ffmpeg 5.1.6: ", None),
    ]

    def test_the_ffmpeg_in_use_or_why_none_is_logged_once_and_an_unusable_one_never_started(self):
        for name, version_call, state_has, line_start, dest_msg in self.FFMPEGS:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                calls = os.path.join(self.box.root, "calls")
                script = os.path.join(self.box.bin, "ffmpeg")
                with open(script, "w") as f:
                    # Notes every call; anything but -version waits to be ended.
                    f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{calls}"\n'
                            f'if [ "$1" = "-version" ]; then {version_call}; exit 0; fi\nexec /bin/sleep 600\n')
                os.chmod(script, 0o755)
                proc, http, _ = self.serving()
                api = harness.Api(http)
                state = api.state()
                self.assertEqual({k: state[k] for k in state_has}, state_has)
                self.assertEqual(state["ffmpegPath"], script)
                if dest_msg:
                    d = api.add_started("Kênh", "rtmp://127.0.0.1:9/live", "unusable-key-1")
                    wait_until(lambda: {x["id"]: x for x in api.state()["dests"]}[d]["msg"] == dest_msg, 10,
                               what="the destination to show why")
                    # Watched a while: nothing but the version question ever ran.
                    deadline = time.monotonic() + 2
                    while time.monotonic() < deadline:
                        self.assertEqual(self.box.read(calls).splitlines(), ["-version"])
                        time.sleep(0.05)
                    self.assertFalse(api.state()["listening"])
                else:
                    wait_until(lambda: len(self.box.read(calls).splitlines()) == 2, 10, what="the ingest child")
                said = [LOG_PREFIX.sub("", l) for l in self.box.log_text().splitlines()]
                self.assertEqual(len([l for l in said if l.startswith(line_start)]), 1, said)
                self.assertEqual(stop(proc)[0], 0)

    def opener(self):
        """An xdg-open of our own on PATH that notes every address it is given."""
        noted = os.path.join(self.box.root, "opened")
        script = os.path.join(self.box.bin, "xdg-open")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{noted}"\n')
        os.chmod(script, 0o755)
        return lambda: open(noted).read().splitlines() if os.path.exists(noted) else []

    def test_open_starts_the_browser_once_with_the_page_address(self):
        opened = self.opener()
        proc, http, _ = self.serving("-open")
        wait_until(lambda: opened(), 10, what="the browser opener to run")
        self.assertEqual(opened(), [f"http://127.0.0.1:{http}"])
        self.assertEqual(stop(proc)[0], 0)

    def test_a_second_start_with_open_shows_the_running_ones_page_on_its_port(self):
        proc, http, inp = self.serving()
        opened = self.opener()
        r = self.box.run("-http", str(free_port()), "-open")
        self.assertEqual(r.returncode, 0)
        wait_until(lambda: opened(), 10, what="the browser opener to run")
        self.assertEqual(opened(), [f"http://127.0.0.1:{http}"])
        self.assertEqual(stop(proc)[0], 0)

    def test_without_open_a_second_start_on_linux_opens_nothing(self):
        proc, http, _ = self.serving()
        opened = self.opener()
        self.assertEqual(self.box.run().returncode, 0)
        self.assertEqual(opened(), [])
        self.assertEqual(stop(proc)[0], 0)

    def test_a_port_another_program_holds_is_told_as_such_and_its_page_never_opened(self):
        """An HTTP server that is not this program (it answers every request
        with a page of its own) on the control port."""
        import http.server
        import threading

        class Other(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<html>another program</html>"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Other)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(lambda: (server.shutdown(), server.server_close()))
        port = server.server_address[1]
        opened = self.opener()
        before = os.path.exists(self.box.config)
        r = self.box.run("-http", str(port), "-open")
        self.assertEqual(r.returncode, 1)
        said = [LOG_PREFIX.sub("", l) for l in self.box.log_text().splitlines()]
        self.assertTrue(said[-1].startswith(PORT_TAKEN.format(port=port)), said)
        self.assertIn(f"-http {port + 10}", said[-1], "what to do")
        self.assertNotIn(BIND_FAILED, self.box.log_text())
        self.assertEqual(opened(), [], "another program's page was opened")
        self.assertEqual(os.path.exists(self.box.config), before)

    def test_a_port_held_by_this_program_on_another_configuration_shows_that_ones_page(self):
        proc, http, _ = self.serving("-config", os.path.join(self.box.root, "khác.json"))
        opened = self.opener()
        r = self.box.run("-http", str(http), "-open")
        self.assertEqual(r.returncode, 1)
        said = [LOG_PREFIX.sub("", l) for l in self.box.log_text().splitlines()]
        self.assertTrue(said[-1].startswith(PORT_OURS.format(port=http)), said)
        wait_until(lambda: opened(), 10, what="the browser opener to run")
        self.assertEqual(opened(), [f"http://127.0.0.1:{http}"])
        self.assertEqual(stop(proc)[0], 0)

    def test_an_unreadable_configuration_is_kept_aside_not_lost(self):
        os.makedirs(self.box.folder, exist_ok=True)
        broken = '{"http": 5310, "dests": [{"id": "a", "name": "Kênh"'  # cut short
        with open(self.box.config, "w", encoding="utf-8") as f:
            f.write(broken)
        proc, http, _ = self.serving()
        kept = [n for n in os.listdir(self.box.folder) if n.startswith("config.json.bad-")]
        self.assertEqual(len(kept), 1)
        self.assertRegex(kept[0], r"^config\.json\.bad-\d{8}-\d{6}$")
        self.assertEqual(self.box.read(os.path.join(self.box.folder, kept[0])), broken)
        self.assertEqual(len([l for l in self.box.log_text().splitlines() if kept[0] in l]), 1)
        self.assertIsNone(json.loads(self.box.read(self.box.config))["dests"])
        self.assertEqual(stop(proc)[0], 0)

    def test_without_key_protection_no_key_is_written_in_clear(self):
        # The per-user key's folder cannot be made under a plain file.
        blocked = os.path.join(self.box.root, "not-a-folder")
        with open(blocked, "w") as f:
            f.write("x")
        proc, http, _ = self.serving(XDG_DATA_HOME=os.path.join(blocked, "data"))
        api = harness.Api(http)
        key = api.state()["key"]
        api.save("Kênh", "rtmp://127.0.0.1/live", "dest-key-123")
        self.assertEqual(stop(proc)[0], 0)
        self.assertFalse(os.path.exists(self.box.config))
        self.assertEqual(self.box.log_text().count(KEY_UNPROTECTED), 1, self.box.log_text())
        for name in os.listdir(self.box.folder):
            text = self.box.read(os.path.join(self.box.folder, name))
            self.assertNotIn(key, text, name)
            self.assertNotIn("dest-key-123", text, name)


if __name__ == "__main__":
    unittest.main()
