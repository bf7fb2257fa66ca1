"""The Windows program as a user runs it, under wine64.

The zip a user gets is made by scripts/dist-windows in a temp folder and
unpacked into a folder whose name has Vietnamese letters and spaces; its
executable is run in a private wine prefix made once for the run;
the project's fake child, copied in as ffmpeg.exe, plays the ingest child.
Everything listens on 127.0.0.1 on ports picked free at run time. At the end
the prefix's wineserver is killed and no process of the prefix may remain.

    program_test.py --exe varoke-castrel.exe --fake-child fake_child.exe [unittest args]

Standard library only.
"""

import argparse
import base64
import contextlib
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DIST_SCRIPT = os.path.join(ROOT, "scripts", "dist-windows")
GUIDE_SOURCE = os.path.join(ROOT, "docs", "HUONG-DAN.txt")

WINE = "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine64") or "wine"
WINESERVER = (
    "/usr/lib/wine/wineserver" if os.access("/usr/lib/wine/wineserver", os.X_OK) else shutil.which("wineserver")
)

BUILT_EXE = ""
FAKE_CHILD = ""
# Made by setUpModule: the Wine of this run, and the folder a user gets.
W = None
DIST = ""
SHIPPED_EXE = ""

STARTF_USESHOWWINDOW = 0x1
STARTF_USESTDHANDLES = 0x100
SW_HIDE = 0
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_FILE_MACHINE_AMD64 = 0x8664

# What a Windows machine has without installing anything.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll",
    "secur32.dll", "shell32.dll", "shlwapi.dll", "ucrtbase.dll", "user32.dll", "ws2_32.dll",
}

START_LINE = "Dock: http://127.0.0.1:{http}  |  OBS: rtmp://127.0.0.1:{inp}/live"
NO_FFMPEG_LINE = ("CHƯA CÓ ffmpeg: hãy đặt ffmpeg.exe (có trong file zip của Varoke Castrel) cạnh "
                  "varoke-castrel.exe rồi chạy lại app")
ALREADY_RUNNING = "Varoke Castrel đang chạy; mở trang điều khiển"
BIND_FAILED = "Không mở được cổng điều khiển: "
# Makes the fake ffmpeg stay until it is killed (ten minutes at most), as a
# listening ingest child does while no publisher comes.
STAYS = {"FAKE_CHILD_OPTIONS": "--sleep\n600000"}
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


# ---- small helpers ---------------------------------------------------------------

_ports_given = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now, never 5310 or 1935."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in (5310, 1935) and port not in _ports_given:
            _ports_given.add(port)
            return port
    raise RuntimeError("no free port")


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it gives something truthy and returns that;
    exceptions count as "not yet" until the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = predicate()
            if value:
                return value
            last = value
        except Exception as e:  # not up yet, file not there yet ...
            last = e
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}; last: {last!r}")
        time.sleep(interval)


def windows_path(path):
    """The same file as wine names it: the Linux root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def request(port, method, path, body=None, timeout=5):
    """One HTTP exchange with the control server; returns (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Host": f"127.0.0.1:{port}"}
        data = None
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode("utf-8")
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def log_messages(path):
    """The messages of app.log, without their date and time; every line must
    carry them."""
    out = []
    for line in read_text(path).splitlines():
        m = LOG_LINE.match(line)
        if not m:
            raise AssertionError(f"log line without its date and time: {line!r}")
        out.append(m.group(1))
    return out


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


def console_hosts():
    """wine's console hosts in the prefix: one per console child of a case."""
    return [(pid, c) for pid, c in W.processes() if "conhost.exe" in c.lower()]


# ---- the PE file -------------------------------------------------------------------


class PeImage:
    """A PE32+ file's bytes, its headers and the map from addresses to file
    offsets through its sections."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:2] != b"MZ":
            raise AssertionError(f"{path}: not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise AssertionError(f"{path}: no PE signature")
        self.machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise AssertionError(f"{path}: not PE32+")
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        self.directories = opt + 112
        self.table = []
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, s + 8)
            self.table.append((vaddr, max(vsize, raw_size), raw_ptr))

    def directory(self, index):
        """(address, size) of a data directory (1 imports, 2 resources, 13 delay imports)."""
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def offset(self, rva):
        for vaddr, size, raw in self.table:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise AssertionError(f"{self.path}: address {rva:#x} in no section")


def pe_facts(path):
    """Machine, subsystem and the DLLs a PE32+ file imports (also delay-loaded)."""
    image = PeImage(path)
    data, offset = image.data, image.offset

    def cstring(rva):
        at = offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii")

    dlls = []
    for index, entry_size, name_at in ((1, 20, 12), (13, 32, 4)):  # imports, delay imports
        rva, size = image.directory(index)
        if not rva or not size:
            continue
        at = offset(rva)
        while True:
            entry = data[at:at + entry_size]
            if entry == b"\0" * entry_size:
                break
            dlls.append(cstring(struct.unpack_from("<I", entry, name_at)[0]))
            at += entry_size
    return image.machine, image.subsystem, dlls


def dpapi_blob_problem(blob):
    """Why blob is not a DPAPI blob (version, provider, master key, flags,
    description, cipher with salt and keys, data, signature, nothing after),
    or None when it is one."""
    at = 0

    def take(n):
        nonlocal at
        if at + n > len(blob):
            raise ValueError(f"ends inside a field at byte {at}")
        piece = blob[at:at + n]
        at += n
        return piece

    def word():
        return struct.unpack("<I", take(4))[0]

    try:
        if word() != 1:
            return "version is not 1"
        take(16)  # provider
        if word() != 1:
            return "master key version is not 1"
        take(16)  # master key
        word()  # flags
        take(word())  # description
        word(), word()  # cipher algorithm, its key length
        take(word())  # salt
        take(word())  # HMAC key
        word(), word()  # hash algorithm, its length
        take(word())  # second HMAC key
        data = take(word())
        take(word())  # signature
    except ValueError as e:
        return str(e)
    if at != len(blob):
        return f"{len(blob) - at} bytes after the signature"
    if not data:
        return "no encrypted data"
    return None


# ---- wine ----------------------------------------------------------------------


class Wine:
    """A private wine prefix in a temp folder, kept up by one wineserver for
    the whole run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="castrel-wine-")
        self.prefix = os.path.join(self.root, "prefix")
        os.makedirs(self.prefix)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH", "WINEDLLOVERRIDES")
               and not k.startswith("FAKE_CHILD_")}
        env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                   # No offer to install Mono or Gecko into the new prefix.
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env = env
        self.browser_log = os.path.join(self.root, "browser.txt")

    def boot(self):
        started = time.monotonic()
        # One server for every case; wine's own services keep it up anyway,
        # so shut_down ends it.
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True, timeout=60)
        self.run(["wineboot", "-i"], timeout=300)
        # The default browser of the prefix writes what it was asked to open
        # to a file: nothing opens on this machine's desktop.
        browser = os.path.join(self.root, "browser.sh")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.browser_log}'\n")
        os.chmod(browser, 0o755)
        self.run(["reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser, "/f"])
        # Without a display wine has no window driver at all, and the
        # program's windows (the session's, the tray icon's) need one: the
        # null driver, read when the desktop starts, so the server starts again.
        self.run(["reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"])
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True, timeout=60)
        print(f"\nwine prefix ready in {time.monotonic() - started:.1f}s", file=sys.stderr)

    def run(self, args, timeout=120):
        """Runs a wine command to its end. Its output goes through files: the
        wine services it may start keep any pipe open long after it ended."""
        with tempfile.TemporaryFile(dir=self.root) as out, tempfile.TemporaryFile(dir=self.root) as err:
            done = subprocess.run([WINE] + args, env=self.env, cwd=self.root, timeout=timeout,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            out.seek(0)
            err.seek(0)
            done.stdout, done.stderr = out.read(), err.read()
        return done

    def start(self, exe, args, cwd, extra_env=None, name="program"):
        """Starts exe under wine; its stdout and stderr go to files in cwd."""
        env = dict(self.env, **(extra_env or {}))
        out = open(os.path.join(cwd, f"{name}.stdout"), "wb")
        err = open(os.path.join(cwd, f"{name}.stderr"), "wb")
        try:
            proc = subprocess.Popen([WINE, exe] + args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
        finally:
            out.close()
            err.close()
        proc.out_path = out.name
        proc.err_path = err.name
        return proc

    def appdata(self):
        """drive_c/users/<user>/AppData/Roaming of the prefix."""
        found = [p for p in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming"))
                 if os.sep + "Public" + os.sep not in p]
        if len(found) != 1:
            raise AssertionError(f"no single user AppData in the prefix: {found}")
        return found[0]

    def program_folder(self):
        return os.path.join(self.appdata(), "Varoke Castrel")

    def processes(self):
        """(pid, command line) of every live process of this prefix, wine's
        own included, found by the WINEPREFIX in its environment."""
        mark = f"WINEPREFIX={self.prefix}".encode()
        out = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            if alive(int(name)):
                out.append((int(name), cmd))
        return out

    def processes_of(self, windows_prefix):
        """Processes whose command line starts with the given Windows path."""
        want = windows_prefix.lower()
        return [(pid, cmd) for pid, cmd in self.processes() if cmd.lower().startswith(want)]

    def children_of(self, windows_prefix):
        """processes_of without the program's version question, which comes
        before its first child and ends at once: a case that takes it for
        the ingest child may end the program while it makes the real one."""
        return [(pid, cmd) for pid, cmd in self.processes_of(windows_prefix)
                if not cmd.lower().endswith(" -version")]

    def shut_down(self):
        """Kills the prefix's wineserver and every process of the prefix;
        returns those that were still there afterwards."""
        with contextlib.suppress(Exception):
            subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        with contextlib.suppress(Exception):
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)
        with contextlib.suppress(AssertionError):
            wait_until(lambda: not self.processes(), 20, "the prefix's processes to end")
        left = self.processes()
        for pid, _ in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return left

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# Where a user might unzip it: Vietnamese letters and spaces on the way.
RELEASE_FOLDER = os.path.join("Tài liệu của Hương", "Varoke Castrel bản mới")


def make_release(out):
    """Runs scripts/dist-windows on the build under test; the zip's path."""
    done = subprocess.run([DIST_SCRIPT, os.path.dirname(BUILT_EXE), out], check=True, timeout=300,
                          stdout=subprocess.PIPE)
    return done.stdout.decode().strip().splitlines()[-1]


def unzip_release(zip_path, folder):
    """The zip unpacked into folder, as Windows' "Extract All" does; folder."""
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(folder)
    return folder


def setUpModule():
    global W, DIST, SHIPPED_EXE
    if not os.access(WINE, os.X_OK) and not shutil.which(WINE):
        raise RuntimeError(f"wine64 not found ({WINE})")
    if not WINESERVER:
        raise RuntimeError("wineserver not found")
    W = Wine()
    try:
        DIST = unzip_release(make_release(os.path.join(W.root, "dist")), os.path.join(W.root, RELEASE_FOLDER))
        SHIPPED_EXE = os.path.join(DIST, "varoke-castrel.exe")
        W.boot()
    except BaseException:
        W.shut_down()
        W.remove()
        raise


def tearDownModule():
    left = W.shut_down()
    W.remove()
    if left:
        raise AssertionError(f"processes of the wine prefix outlived its wineserver: {left}")


# ---- the cases -------------------------------------------------------------------------


class DistFolder(unittest.TestCase):
    """What `make windows` hands the user: the release zip, unpacked. The other
    cases run the executable of this folder."""

    def setUp(self):
        self.dist = DIST

    def test_holds_the_programs_the_guide_and_the_licences_only(self):
        self.assertEqual(sorted(os.listdir(self.dist)), ["HUONG-DAN.txt", "ffmpeg.exe", "licences",
                                                         "varoke-castrel.exe"])

    def test_executable_is_a_gui_program_that_needs_no_dll_beyond_the_system(self):
        machine, subsystem, dlls = pe_facts(os.path.join(self.dist, "varoke-castrel.exe"))
        self.assertEqual(machine, IMAGE_FILE_MACHINE_AMD64)
        # The GUI subsystem is what keeps Windows from giving it a console window.
        self.assertEqual(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)
        self.assertIn("kernel32.dll", [d.lower() for d in dlls])
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
        self.assertEqual(foreign, [], f"imports {dlls}")

    def guide(self):
        with open(os.path.join(self.dist, "HUONG-DAN.txt"), "rb") as f:
            return f.read()

    def test_guide_is_utf8_with_a_bom_and_crlf(self):
        raw = self.guide()
        self.assertTrue(raw.startswith(b"\xef\xbb\xbf"), "no byte order mark")
        body = raw[3:]
        self.assertNotIn(b"\xef\xbb\xbf", body, "a second byte order mark")
        self.assertEqual(body.count(b"\n"), body.count(b"\r\n"), "a line end without CR")
        self.assertEqual(body.count(b"\r"), body.count(b"\r\n"), "a CR without LF")
        self.assertTrue(body.endswith(b"\r\n"))
        body.decode("utf-8")  # raises on bytes that are not UTF-8

    def test_guide_is_the_docs_text_and_says_what_to_do(self):
        text = self.guide().decode("utf-8-sig")
        with open(GUIDE_SOURCE, "rb") as f:
            source = f.read().decode("utf-8-sig").replace("\r\n", "\n")
        # The one change on the way: the source archive named as the one beside the zip.
        archive = re.compile(r"ffmpeg_\S*-source\.tar")
        self.assertEqual(archive.sub("<source>", text.replace("\r\n", "\n")), archive.sub("<source>", source),
                         "the text changed on the way")
        for needed in ("ffmpeg.exe", "Mở trang điều khiển", "Varoke Castrel đang chạy; mở trang điều khiển",
                       "Cổng 5310 đang bị chương trình khác dùng", "Custom Browser Docks", "http://127.0.0.1:5310",
                       "Thoát", "Khởi động cùng Windows", r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run",
                       "4.0", "Tự chọn...", "Máy chủ", "Khóa luồng",
                       "Windows đã bảo vệ PC của bạn", "Thông tin thêm", "Vẫn chạy", "Trích xuất Tất cả...",
                       "Bắt đầu phát luồng", '"Varoke Castrel"', r"%AppData%\Varoke Castrel",
                       "Giá đỡ trình duyệt tùy chỉnh", "licences", "Không mở được cổng điều khiển"):
            self.assertIn(needed, text)

    def test_executable_is_the_build_stripped(self):
        shipped = os.path.getsize(os.path.join(self.dist, "varoke-castrel.exe"))
        self.assertLess(shipped, os.path.getsize(BUILT_EXE))
        print(f"\nshipped executable: {shipped / 1e6:.1f} MB (build: {os.path.getsize(BUILT_EXE) / 1e6:.1f} MB)",
              file=sys.stderr)


class CaseFolder:
    """A folder under the run's temp folder for what a case makes, a clean
    program folder in AppData, and the processes started through it, each
    ended by end_everything. A ProgramCase has one for each test; a
    SharedProgramCase one for all the tests of its class."""

    counter = 0

    def __init__(self):
        self.dir = None
        self.started = []

    def fresh(self):
        """Ends what the case started so far; a new case folder and a clean
        program folder for what comes next."""
        self.end_everything()
        CaseFolder.counter += 1
        self.dir = os.path.join(W.root, f"case{CaseFolder.counter}")
        os.makedirs(self.dir)
        shutil.rmtree(W.program_folder(), ignore_errors=True)

    def end_everything(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=60)
        self.started = []
        if self.dir is None:
            return
        # Children of the program that outlived it (a failed case) go too.
        mine = windows_path(self.dir)
        for pid, _ in W.processes_of(mine):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not W.processes_of(mine), 20, "the case's processes to end")
        # Console hosts come only from the children of a case; the next case
        # looks at them. A program killed while it was making a child leaves
        # that child's host stuck in wine's start-up for good, outliving even
        # the wineserver (wine's fault); with the case's processes gone it has
        # nothing left to serve, so it goes as they did.
        try:
            wait_until(lambda: not console_hosts(), 10, "the console hosts of the case's children to end")
        except AssertionError:
            stuck = console_hosts()
            for pid, _ in stuck:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            print(f"\nkilled console hosts that wine left without a process: {stuck}", file=sys.stderr)
            wait_until(lambda: not console_hosts(), 20, "the stuck console hosts to end")

    # -- building blocks

    def app_folder(self, name="app", ffmpeg_beside=False):
        """A folder with the shipped program (and the fake ffmpeg.exe beside it)."""
        folder = os.path.join(self.dir, name)
        os.makedirs(folder)
        shutil.copy(SHIPPED_EXE, os.path.join(folder, "varoke-castrel.exe"))
        if ffmpeg_beside:
            shutil.copy(FAKE_CHILD, os.path.join(folder, "ffmpeg.exe"))
        return folder

    def fake_ffmpeg_folder(self, name):
        folder = os.path.join(self.dir, name)
        os.makedirs(folder)
        shutil.copy(FAKE_CHILD, os.path.join(folder, "ffmpeg.exe"))
        return folder

    def start(self, folder, args, extra_env=None, name="program"):
        proc = W.start(os.path.join(folder, "varoke-castrel.exe"), args, cwd=self.dir, extra_env=extra_env,
                       name=name)
        self.started.append(proc)
        return proc

    def wait_state(self, proc, port, timeout=90):
        def answered():
            if proc.poll() is not None:
                raise AssertionError(f"the program ended with status {proc.returncode}")
            status, body = request(port, "GET", "/api/state")
            return json.loads(body) if status == 200 else None

        try:
            return wait_until(answered, timeout, f"GET /api/state on port {port}")
        except AssertionError as e:
            raise AssertionError(f"{e}\nlog:\n{self.log_text()}") from None

    def task_kill(self, prog):
        """Ends the program as Task Manager does (TerminateProcess). wine's
        taskkill may report a failure for an instance that has just ended by
        itself, so the proof is the program's end."""
        said = W.run(["taskkill", "/f", "/im", "varoke-castrel.exe"])
        try:
            prog.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"taskkill did not end the program: status {said.returncode}, "
                                 f"{said.stdout!r} {said.stderr!r}") from None

    def log_text(self):
        with contextlib.suppress(OSError):
            return read_text(os.path.join(W.program_folder(), "app.log"))
        return "(no app.log)"

    def log(self):
        return log_messages(os.path.join(W.program_folder(), "app.log"))

    def config_text(self):
        return read_text(os.path.join(W.program_folder(), "config.json"))


class SealedKeys:
    """The check of a key sealed by DPAPI, for either kind of case."""

    def assert_protected(self, stored, clear):
        """stored is clear sealed by DPAPI, in the file's text form."""
        self.assertIsInstance(stored, str)
        self.assertNotIn(clear, stored)
        form = re.fullmatch(r"protected:v1:([A-Za-z0-9+/]+={0,2})", stored)
        self.assertIsNotNone(form, f"not in protected form: {stored!r}")
        blob = base64.b64decode(form.group(1))
        self.assertIsNone(dpapi_blob_problem(blob), f"not a DPAPI blob: {blob.hex()}")
        self.assertNotIn(clear.encode(), blob)


class ProgramCase(CaseFolder, SealedKeys, unittest.TestCase):
    """A case folder of its own for each test, its processes ended after it."""

    def __init__(self, methodName="runTest"):
        unittest.TestCase.__init__(self, methodName)
        CaseFolder.__init__(self)

    def setUp(self):
        self.addCleanup(self.end_everything)
        self.fresh()


class SharedProgramCase(SealedKeys, unittest.TestCase):
    """One case folder for all the tests of the class, as cls.case: a start
    of the program under wine costs seconds, so the class starts what its
    tests look at once, in set_up_class, and each test checks one thing of
    it. Everything started ends after the last test, or when the set-up fails."""

    case = None

    @classmethod
    def setUpClass(cls):
        cls.case = CaseFolder()
        cls.addClassCleanup(cls.case.end_everything)
        cls.case.fresh()
        cls.set_up_class(cls.case)

    @classmethod
    def set_up_class(cls, case):
        """What the tests of the class share, started in case."""


class FirstStartAndRestart(SharedProgramCase):
    """A first start with no ffmpeg anywhere, a destination added through the
    API, a second instance on the same port, the first ended as Task Manager
    ends it and started again from its file alone: run once by the class,
    what each step left behind kept for the tests."""

    DEST_KEY = "live_8f3k2-Zq9wXy"
    DEST = {"name": "Kênh chính", "preset": "YouTube", "url": "rtmp://127.0.0.1:9/app?x=1&y=2", "key": DEST_KEY}

    @classmethod
    def set_up_class(cls, case):
        cls.http_port, cls.in_port = free_port(), free_port()
        cls.start_line = START_LINE.format(http=cls.http_port, inp=cls.in_port)
        folder = case.app_folder()
        prog = case.start(folder, ["-http", str(cls.http_port), "-in", str(cls.in_port)])
        cls.first = case.wait_state(prog, cls.http_port)
        cls.folder_made = os.path.isdir(W.program_folder())
        cls.first_log = case.log()
        cls.first_config = case.config_text()
        cls.first_hosts = console_hosts()
        cls.standard_streams = {}
        for path in (prog.out_path, prog.err_path):
            with open(path, "rb") as f:
                cls.standard_streams[path] = f.read()

        cls.added = request(cls.http_port, "POST", "/api/dest", cls.DEST)
        cls.dest_id = json.loads(cls.added[1]).get("id") if cls.added[0] == 200 else None
        cls.shown = cls.wait_state_of(prog)["dests"]
        cls.saved_text = case.config_text()

        second = case.start(folder, ["-http", str(cls.http_port), "-in", str(cls.in_port)], name="second")
        cls.second_status = second.wait(timeout=90)
        cls.log_after_second = case.log()
        cls.config_after_second = case.config_text()
        cls.key_after_second = cls.wait_state_of(prog)["key"]

        case.task_kill(prog)
        again = case.start(folder, [], name="restart")
        cls.restarted = case.wait_state(again, cls.http_port)
        cls.final_config = case.config_text()
        cls.final_log = case.log()

    @classmethod
    def wait_state_of(cls, prog):
        return cls.case.wait_state(prog, cls.http_port)

    def test_the_first_start_makes_its_folder_and_logs_the_missing_ffmpeg_then_its_start(self):
        self.assertTrue(self.folder_made)
        self.assertEqual(self.first_log, [NO_FFMPEG_LINE, self.start_line])

    def test_the_first_start_makes_an_input_key_and_serves_without_ffmpeg(self):
        self.assertRegex(self.first["key"], r"^[0-9a-f]{10}$")
        self.assertEqual(self.first["server"], f"rtmp://127.0.0.1:{self.in_port}/live")
        self.assertFalse(self.first["ffmpeg"])

    def test_the_first_config_json_has_its_fields_in_order_and_the_input_key_sealed(self):
        cfg = json.loads(self.first_config)
        self.assertEqual(list(cfg), ["http", "inPort", "inKey", "ffmpeg", "dests"])
        self.assertEqual((cfg["http"], cfg["inPort"], cfg["ffmpeg"], cfg["dests"]),
                         (self.http_port, self.in_port, "", None))
        self.assert_protected(cfg["inKey"], self.first["key"])

    def test_no_console_and_nothing_on_the_standard_streams(self):
        # No console host made for it.
        self.assertEqual(self.first_hosts, [])
        for path, written in self.standard_streams.items():
            self.assertEqual(written, b"", path)

    def test_a_destination_added_through_the_api_is_shown_with_a_hint_of_its_key(self):
        status, body = self.added
        self.assertEqual(status, 200, body)
        self.assertRegex(self.dest_id, r"^[0-9a-f]{10}$")
        (shown,) = self.shown
        self.assertEqual((shown["id"], shown["name"], shown["url"], shown["enabled"]),
                         (self.dest_id, self.DEST["name"], self.DEST["url"], False))
        hint, key = shown["keyHint"], self.DEST_KEY
        self.assertTrue(hint.startswith(key[:3]) and hint.endswith(key[-2:]) and key not in hint, hint)

    def test_a_destination_added_through_the_api_is_saved_with_its_key_sealed(self):
        saved_text = self.saved_text
        self.assertIn("Kênh chính", saved_text)
        self.assertIn("\\u0026", saved_text)
        (saved,) = json.loads(saved_text)["dests"]
        self.assertEqual((saved["id"], saved["name"], saved["preset"], saved["url"], saved["enabled"]),
                         (self.dest_id, self.DEST["name"], self.DEST["preset"], self.DEST["url"], False))
        self.assert_protected(saved["key"], self.DEST_KEY)
        self.assertNotIn(self.DEST_KEY, saved_text)
        self.assertNotIn(self.first["key"], saved_text)

    def test_a_second_start_finds_the_first_exits_0_and_touches_nothing(self):
        self.assertEqual(self.second_status, 0)
        before = self.first_log
        self.assertEqual(self.log_after_second[:len(before)], before)
        (found,) = self.log_after_second[len(before):]
        self.assertEqual(found, ALREADY_RUNNING)
        self.assertEqual(self.config_after_second, self.saved_text)
        self.assertEqual(self.key_after_second, self.first["key"], "the first instance still serves")

    def test_started_again_after_an_abrupt_end_it_serves_what_its_file_holds(self):
        self.assertEqual(self.restarted["key"], self.first["key"])
        self.assertEqual(self.restarted["server"], f"rtmp://127.0.0.1:{self.in_port}/live")
        (shown_again,) = self.restarted["dests"]
        self.assertEqual(shown_again, dict(self.shown[0], state="off"))

    def test_started_again_after_an_abrupt_end_its_keys_stay_sealed(self):
        final = json.loads(self.final_config)
        self.assert_protected(final["inKey"], self.first["key"])
        self.assert_protected(final["dests"][0]["key"], self.DEST_KEY)

    def test_started_again_after_an_abrupt_end_it_logs_its_start(self):
        self.assertEqual(self.final_log[-1], self.start_line)


class FFmpegLookup(ProgramCase):
    """Which ffmpeg the program picks, seen in the state and in the ingest
    child it starts."""

    # name, ffmpeg.exe beside the program, one on PATH, one in the working
    # folder, the configured value, the one expected
    CASES = [
        ("beside wins over PATH", True, True, False, None, "beside"),
        ("PATH when none is beside", False, True, False, None, "path"),
        ("a configured path wins over both", True, True, False, "configured", "configured"),
        ("a configured path that does not resolve is passed over", True, True, False, "missing", "beside"),
        ("the working folder alone is not used", False, False, True, None, None),
    ]

    def test_lookup_order(self):
        for name, beside, on_path, in_cwd, configured, expected in self.CASES:
            with self.subTest(name):
                self.fresh()
                self.check_one(beside, on_path, in_cwd, configured, expected)

    def check_one(self, beside, on_path, in_cwd, configured, expected):
        folder = self.app_folder(ffmpeg_beside=beside)
        places = {"beside": os.path.join(folder, "ffmpeg.exe")}
        env = dict(STAYS)
        if on_path:
            places["path"] = os.path.join(self.fake_ffmpeg_folder("onpath"), "ffmpeg.exe")
            env["WINEPATH"] = windows_path(os.path.dirname(places["path"]))
        if in_cwd:
            shutil.copy(FAKE_CHILD, os.path.join(self.dir, "ffmpeg.exe"))
        places["configured"] = os.path.join(self.fake_ffmpeg_folder("configured"), "ffmpeg.exe")
        places["missing"] = os.path.join(self.dir, "nowhere", "ffmpeg.exe")
        if configured:
            os.makedirs(W.program_folder(), exist_ok=True)
            with open(os.path.join(W.program_folder(), "config.json"), "w") as f:
                json.dump({"ffmpeg": windows_path(places[configured])}, f)

        http_port, in_port = free_port(), free_port()
        prog = self.start(folder, ["-http", str(http_port), "-in", str(in_port)], extra_env=env)
        state = self.wait_state(prog, http_port)
        if expected is None:
            self.assertEqual((state["ffmpeg"], state["ffmpegPath"]), (False, ""))
            self.assertIn(NO_FFMPEG_LINE, self.log())
            return
        want = windows_path(places[expected])
        self.assertEqual(state["ffmpegPath"].lower(), want.lower())
        running = wait_until(lambda: W.children_of(windows_path(self.dir)), 60, "the ingest child")
        # Which one runs is the point here, not how many entries wine shows
        # for it at one moment (once, two for one path were seen).
        self.assertEqual({c.split(" ", 1)[0].lower() for _, c in running}, {want.lower()},
                         f"{running}\n{self.log_text()}")


class MissingFFmpeg(ProgramCase):
    """No ffmpeg at all: what the page and the log tell, by where the program is."""

    def test_the_advice_fits_the_folder(self):
        cases = [
            # name, a release's folder (its licences name ffmpeg), what the advice holds
            ("a folder of the user's", False, "cạnh varoke-castrel.exe"),
            ("the release's ffmpeg.exe gone", True, "phần mềm diệt virus"),
        ]
        for name, release, holds in cases:
            with self.subTest(name):
                self.fresh()
                folder = self.app_folder()
                if release:
                    os.makedirs(os.path.join(folder, "licences", "ffmpeg"))
                http_port, in_port = free_port(), free_port()
                prog = self.start(folder, ["-http", str(http_port), "-in", str(in_port)])
                state = self.wait_state(prog, http_port)
                self.assertFalse(state["ffmpeg"])
                self.assertIn(holds, state["ffmpegMissing"])
                self.assertNotIn("PATH", state["ffmpegMissing"])
                self.assertIn("CHƯA CÓ ffmpeg: " + state["ffmpegMissing"], self.log())


def start_with_ingest(case, env):
    """The program in case with the fake ffmpeg beside it and another one on
    PATH; the program, its first state, its ingest port and the Windows path
    of the ffmpeg.exe beside it."""
    folder = case.app_folder(ffmpeg_beside=True)
    case.fake_ffmpeg_folder("onpath")
    env = dict(env, WINEPATH=windows_path(os.path.join(case.dir, "onpath")))
    http_port, in_port = free_port(), free_port()
    prog = case.start(folder, ["-http", str(http_port), "-in", str(in_port)], extra_env=env)
    state = case.wait_state(prog, http_port)
    return prog, state, in_port, windows_path(os.path.join(folder, "ffmpeg.exe"))


class IngestChild(ProgramCase):
    """The fake ffmpeg beside the program (another one on PATH), started as
    the ingest child and ended with the program through the kill-on-close job."""

    def start_with_ingest(self, env):
        prog, state, self.in_port, self.ffmpeg = start_with_ingest(self, env)
        self.assertEqual(state["ffmpegPath"].lower(), self.ffmpeg.lower())
        return prog, state

    def test_started_with_the_twenty_arguments(self):
        # The fake child writes what its C runtime made of the command line
        # and exits; the supervisor starts it again and again meanwhile.
        record = os.path.join(self.dir, "args")
        prog, state = self.start_with_ingest({"FAKE_CHILD_RECORD": windows_path(record)})
        wait_until(lambda: os.path.exists(record), 60, "the ingest child's arguments")
        with open(record, "rb") as f:
            args = f.read().decode("utf-8").split("\0")
        self.assertEqual(args, [
            "-hide_banner", "-loglevel", "warning", "-analyzeduration", "500000", "-probesize", "1000000",
            "-listen", "1", "-i", f"rtmp://127.0.0.1:{self.in_port}/live/{state['key']}",
            "-c", "copy", "-f", "mpegts", "-mpegts_flags", "+resend_headers", "-flush_packets", "1", "pipe:1",
            "",
        ])

    def test_child_ends_when_the_program_is_ended_abruptly(self):
        for how, end in (("taskkill /f", self.task_kill), ("SIGKILL of its Linux process", lambda p: p.kill())):
            with self.subTest(how):
                self.fresh()
                prog, _ = self.start_with_ingest(STAYS)
                [(child, _)] = wait_until(lambda: W.children_of(self.ffmpeg), 60, "the ingest child")
                killed = time.monotonic()
                end(prog)
                prog.wait(timeout=60)
                program_gone = time.monotonic() - killed
                wait_until(lambda: not alive(child), 30, f"the ingest child {child} to end")
                print(f"\n{how}: program gone {program_gone:.2f}s, ingest child "
                      f"{time.monotonic() - killed:.2f}s after the kill", file=sys.stderr)


class HiddenIngestChild(SharedProgramCase):
    """The ingest child as it runs (told to stay): how it was started, and
    which one runs. One start for the class."""

    @classmethod
    def set_up_class(cls, case):
        startup_file = os.path.join(case.dir, "startup")
        _, cls.state, _, cls.ffmpeg = start_with_ingest(case, dict(STAYS, FAKE_CHILD_STARTUP=windows_path(startup_file)))
        # What the child was told about its window.
        wait_until(lambda: os.path.exists(startup_file), 60, "the ingest child's start-up record")
        with open(startup_file) as f:
            cls.startup = dict(line.split("=", 1) for line in f.read().split())
        cls.hosts = wait_until(lambda: [c for _, c in console_hosts()], 30,
                               "the child's console host")
        cls.beside = W.children_of(cls.ffmpeg)
        cls.on_path = W.processes_of(windows_path(os.path.join(case.dir, "onpath")))

    def test_the_one_beside_is_picked(self):
        self.assertEqual(self.state["ffmpegPath"].lower(), self.ffmpeg.lower())

    def test_it_is_told_to_hide_its_window(self):
        startup = self.startup
        flags = int(startup["flags"], 16)
        self.assertTrue(flags & STARTF_USESHOWWINDOW, startup)
        self.assertTrue(flags & STARTF_USESTDHANDLES, startup)
        self.assertEqual(int(startup["show"]), SW_HIDE)
        self.assertEqual(startup["consoleWindow"], "0")

    def test_its_console_host_has_no_window(self):
        # CREATE_NO_WINDOW: wine gives the console child a console host
        # without a window (a console child created without the flag gets none
        # here at all), and only that kind.
        self.assertTrue(all("--headless" in c for c in self.hosts), self.hosts)

    def test_only_the_one_beside_runs_and_once(self):
        self.assertEqual(len(self.beside), 1)
        self.assertEqual(self.on_path, [])


class OpenFlag(ProgramCase):

    def opened(self, http_port, args, fresh=True):
        """Starts the program with args on http_port and returns the addresses
        the browser was asked for once it was (since this start when fresh)."""
        if fresh:
            with contextlib.suppress(FileNotFoundError):
                os.remove(W.browser_log)
        prog = self.start(self.app_folder(f"app-{http_port}"), ["-http", str(http_port), "-in", str(free_port())] + args)
        self.wait_state(prog, http_port)
        # rundll32 url.dll,FileProtocolHandler hands the address to wine's
        # browser launcher, which adds a slash.
        return self.asked_for(http_port)

    @staticmethod
    def asked_for(http_port):
        """The addresses of http_port the browser was asked for, once it was.
        Every start of the other cases asks for its own page too, and a
        launcher's record may come late, so only this port's count."""
        def mine():
            if not os.path.exists(W.browser_log):
                return None
            return [u.rstrip("/") for u in read_text(W.browser_log).split() if f":{http_port}/" in u + "/"]
        return wait_until(mine, 60, "the browser to be asked")

    def test_open_shows_the_control_page_in_the_default_browser(self):
        http_port = free_port()
        self.assertEqual(self.opened(http_port, ["-open"]), [f"http://127.0.0.1:{http_port}"])

    def test_a_start_by_the_user_shows_the_control_page_too(self):
        http_port = free_port()
        self.assertEqual(self.opened(http_port, []), [f"http://127.0.0.1:{http_port}"])

    def test_the_sign_in_start_shows_no_page_and_a_users_start_then_shows_its_page(self):
        """What the Run value starts, then a double-click: the second start
        finds the first, opens its page and ends. Had the first asked for a
        page too, the browser's record would hold two."""
        http_port = free_port()
        with contextlib.suppress(FileNotFoundError):
            os.remove(W.browser_log)
        folder = self.app_folder("sign-in")
        first = self.start(folder, ["-http", str(http_port), "-in", str(free_port()), "-open=false"])
        self.wait_state(first, http_port)
        second = self.start(folder, [], name="double-click")
        self.assertEqual(second.wait(timeout=90), 0)
        self.assertEqual(self.log()[-1], ALREADY_RUNNING)
        self.asked_for(http_port)
        # Every launcher gone, so a late record of the first start would be in.
        wait_until(lambda: not [c for _, c in W.processes() if "rundll32" in c.lower() or "winebrowser" in c.lower()],
                   60, "the browser launchers to end")
        self.assertEqual(self.asked_for(http_port), [f"http://127.0.0.1:{http_port}"])
        self.assertIsNone(first.poll())


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_VALUE = "Varoke Castrel"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"


def post_as(port, path, origin=None, host=None, timeout=5):
    """A POST as a page of origin would send it (Origin None: no header)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Host": host or f"127.0.0.1:{port}", "Content-Length": "0"}
        if origin is not None:
            headers["Origin"] = origin
        conn.request("POST", path, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def run_value(name=RUN_VALUE):
    """The data of a value of the user's Run key as `wine reg query` shows it,
    or None when the query finds none."""
    done = W.run(["reg", "query", RUN_KEY, "/v", name])
    if done.returncode != 0:
        return None
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
        if len(parts) == 3 and parts[0] == name:
            return parts[1], parts[2]
    raise AssertionError(f"reg query found {name!r} but printed no such value: {done.stdout!r}")


class Quit(SharedProgramCase):
    """"Thoát" of the page, through the API the page calls, with the shipped
    executable, its ingest child running and a destination saved: refused
    from other sites' pages, then asked for by the page's own. Run once by
    the class; the tests look at what it left."""

    @classmethod
    def set_up_class(cls, case):
        folder = case.app_folder(ffmpeg_beside=True)
        cls.http_port = http_port = free_port()
        prog = case.start(folder, ["-http", str(http_port), "-in", str(free_port())], extra_env=STAYS)
        case.wait_state(prog, http_port)
        cls.added = request(http_port, "POST", "/api/dest",
                            {"name": "Kênh", "url": "rtmp://127.0.0.1:9/app", "key": "quitkey-123"})
        ffmpeg = windows_path(os.path.join(folder, "ffmpeg.exe"))
        [(cls.child, _)] = wait_until(lambda: W.children_of(ffmpeg), 60, "the ingest child")
        # A child that wine ends while it is still making the child's console
        # host leaves that host behind holding the child's pipes, and the
        # program's reader waits on them for good (wine's fault: Windows makes
        # console hosts without the child's handles). So the quit comes once
        # the host is there.
        wait_until(console_hosts, 30,
                   "the ingest child's console host")
        cls.saved = case.config_text()

        # Neither another site's page nor another name for this machine may end it.
        cls.refused = [((origin, host), post_as(http_port, "/api/quit", origin, host))
                       for origin, host in (("http://evil.example", None), ("null", None),
                                            (f"http://evil.example:{http_port}", f"evil.example:{http_port}"))]
        cls.running_after_refusals = prog.poll() is None

        cls.answer = post_as(http_port, "/api/quit", f"http://127.0.0.1:{http_port}")
        asked = time.monotonic()
        try:
            cls.exit_status = prog.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cls.exit_status = f"still running\nlog:\n{case.log_text()}\nprocesses of the prefix: {W.processes()}"
        ended = time.monotonic() - asked
        try:
            wait_until(lambda: not alive(cls.child), 30, f"the ingest child {cls.child} to end")
            cls.child_left = None
        except AssertionError as e:
            cls.child_left = str(e)
        cls.config_after = case.config_text()
        print(f"\nquit: program ended {ended:.2f}s after its answer", file=sys.stderr)

    def test_the_destination_was_added(self):
        status, body = self.added
        self.assertEqual(status, 200, body)

    def test_neither_another_sites_page_nor_another_name_of_this_machine_ends_it(self):
        for asker, (status, body) in self.refused:
            with self.subTest(asker):
                self.assertEqual(status, 403, body)
        self.assertTrue(self.running_after_refusals, "a refused quit ended the program")

    def test_the_pages_own_quit_is_answered(self):
        self.assertEqual(self.answer, (200, b'{"ok":true}\n'))

    def test_after_its_answer_the_program_ends_with_status_0(self):
        self.assertEqual(self.exit_status, 0, "the program did not end after its answer")

    def test_its_ingest_child_ends_with_it(self):
        self.assertIsNone(self.child_left)

    def test_the_settings_stay_as_they_were_with_the_key_sealed(self):
        self.assertEqual(self.config_after, self.saved)
        self.assertNotIn("quitkey-123", self.saved)


class OlderRunValue(ProgramCase):
    """The Run value as an earlier version wrote it, the bare quoted path,
    opened the page at every sign-in once a start opens it by default: a
    start writes it again with -open=false. One with arguments stays."""

    def started_with_value(self, data):
        folder = self.app_folder()
        mine = windows_path(os.path.join(folder, "varoke-castrel.exe"))
        W.run(["reg", "add", RUN_KEY, "/v", RUN_VALUE, "/d", data.format(exe=mine), "/f"])
        self.addCleanup(lambda: W.run(["reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f"]))
        http_port = free_port()
        state = self.wait_state(self.start(folder, ["-http", str(http_port), "-in", str(free_port())]), http_port)
        return mine, state

    def test_the_bare_path_is_written_again_so_that_sign_in_opens_no_page(self):
        mine, state = self.started_with_value('"{exe}"')
        self.assertEqual(run_value(), ("REG_SZ", f'"{mine}" -open=false'))
        self.assertTrue(state["autostart"])

    def test_a_value_with_arguments_is_left_as_it_is(self):
        mine, state = self.started_with_value('"{exe}" -http 5320')
        self.assertEqual(run_value(), ("REG_SZ", f'"{mine}" -http 5320'))
        self.assertTrue(state["autostart"])


class StartWithWindows(SharedProgramCase):
    """"Khởi động cùng Windows" of the page, through the API the page calls:
    the user's Run value of this executable. One program for the class; each
    test starts with no Run value of ours and leaves another program's alone."""

    @classmethod
    def set_up_class(cls, case):
        folder = case.app_folder()
        cls.mine = windows_path(os.path.join(folder, "varoke-castrel.exe"))
        W.run(["reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f"])
        W.run(["reg", "add", RUN_KEY, "/v", "Other App", "/d", r"C:\other\app.exe", "/f"])
        cls.addClassCleanup(lambda: W.run(["reg", "delete", RUN_KEY, "/v", "Other App", "/f"]))
        cls.addClassCleanup(lambda: W.run(["reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f"]))
        cls.http_port = free_port()
        cls.prog = case.start(folder, ["-http", str(cls.http_port), "-in", str(free_port())])
        cls.first_state = case.wait_state(cls.prog, cls.http_port)
        cls.value_at_start = run_value()

    def setUp(self):
        W.run(["reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f"])

    def autostart(self):
        return self.case.wait_state(self.prog, self.http_port)["autostart"]

    def switch(self, how, origin="own"):
        if origin == "own":
            origin = f"http://127.0.0.1:{self.http_port}"
        return post_as(self.http_port, f"/api/autostart/{how}", origin)

    def assert_mine(self):
        self.assertEqual(run_value()[1].lower(), f'"{self.mine}" -open=false'.lower())

    def test_off_at_the_first_start(self):
        self.assertFalse(self.first_state["autostart"])
        self.assertIsNone(self.value_at_start)

    def test_another_sites_page_cannot_switch_it_on(self):
        status, body = self.switch("on", "http://evil.example")
        self.assertEqual(status, 403, body)
        self.assertIsNone(run_value())

    def test_on_writes_the_quoted_path_of_this_executable_that_opens_no_page(self):
        status, body = self.switch("on")
        self.assertEqual(status, 200, body)
        kind, data = run_value()
        self.assertEqual(kind, "REG_SZ")
        self.assertEqual(data.lower(), f'"{self.mine}" -open=false'.lower(), "the quoted path, and no page at sign-in")
        self.assertTrue(self.autostart())

    def test_another_copys_value_counts_as_off_is_left_by_off_and_replaced_by_on(self):
        other_copy = r'"C:\Old Copy\varoke-castrel.exe"'
        W.run(["reg", "add", RUN_KEY, "/v", RUN_VALUE, "/d", other_copy, "/f"])
        self.assertFalse(self.autostart())
        status, _ = post_as(self.http_port, "/api/autostart/off")
        self.assertEqual(status, 200)
        self.assertEqual(run_value(), ("REG_SZ", other_copy))
        post_as(self.http_port, "/api/autostart/on")
        self.assert_mine()

    def test_disabled_in_task_managers_startup_tab_it_is_off_and_on_enables_it_again(self):
        self.switch("on")
        W.run(["reg", "add", APPROVED_KEY, "/v", RUN_VALUE, "/t", "REG_BINARY", "/d", "030000000000000000000000",
               "/f"])
        self.addCleanup(lambda: W.run(["reg", "delete", APPROVED_KEY, "/v", RUN_VALUE, "/f"]))
        self.assertFalse(self.autostart())
        post_as(self.http_port, "/api/autostart/on")
        self.assertTrue(self.autostart())

    def test_off_removes_the_value_and_leaves_another_programs_and_config_json_alone(self):
        self.switch("on")
        self.assert_mine()
        status, _ = post_as(self.http_port, "/api/autostart/off")
        self.assertEqual(status, 200)
        self.assertIsNone(run_value(), "off removes the value")
        self.assertFalse(self.autostart())
        self.assertEqual(run_value("Other App"), ("REG_SZ", r"C:\other\app.exe"))
        self.assertNotIn("autostart", json.loads(self.case.config_text()))


def main():
    global BUILT_EXE, FAKE_CHILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the built varoke-castrel.exe")
    parser.add_argument("--fake-child", required=True, help="the built fake_child.exe")
    opts, rest = parser.parse_known_args()
    BUILT_EXE = os.path.abspath(opts.exe)
    FAKE_CHILD = os.path.abspath(opts.fake_child)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
