"""Peers and helpers for the end-to-end tests, standard library only.

Everything runs on 127.0.0.1, on ports picked free at run time, inside a temp
folder of its own; every process started here is ended and reaped by the
object that started it.
"""

import contextlib
import http.client
import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

# Set by run.py from the command line (CTest passes the built program).
EXE = os.environ.get("CASTREL_EXE", "")
FFMPEG = shutil.which("ffmpeg") or "ffmpeg"
FFPROBE = shutil.which("ffprobe") or "ffprobe"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"

_RESERVED = {5310, 1935}
_ports_lock = threading.Lock()
_ports_given = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with _ports_lock:
        for _ in range(100):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in _RESERVED and port not in _ports_given:
                _ports_given.add(port)
                return port
    raise RuntimeError("no free port")


class WaitTimeout(AssertionError):
    pass


def wait_until(predicate, timeout, interval=0.05, what=None):
    """Polls predicate until it returns something truthy; returns that value.

    Raises WaitTimeout (an AssertionError) naming what was awaited and the
    last value seen. Exceptions from the predicate count as "not yet" until
    the deadline, and the last one is reported.
    """
    deadline = time.monotonic() + timeout
    last, last_exc = None, None
    while True:
        try:
            last = predicate()
            last_exc = None
            if last:
                return last
        except Exception as e:  # a peer not up yet, a connection refused ...
            last_exc = e
        if time.monotonic() >= deadline:
            name = what or getattr(predicate, "__name__", "condition")
            detail = f"last error {last_exc!r}" if last_exc else f"last value {last!r}"
            raise WaitTimeout(f"timed out after {timeout:.1f}s waiting for {name}; {detail}")
        time.sleep(interval)


def port_accepts(port, host="127.0.0.1"):
    """True when a TCP connection to the port succeeds. Never use it on the
    program's ingest port: its listener takes one connection and then ends."""
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def tcp_listening(port):
    """True when some socket on this machine is listening on 127.0.0.1:port,
    read from /proc so that no connection is made."""
    want = f"0100007F:{port:04X}"
    for name in ("/proc/net/tcp",):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[1] == want and parts[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def _stop_process(proc, sig=signal.SIGTERM, grace=5.0):
    """Ends proc (signal, then SIGKILL after grace) and reaps it."""
    if proc is None:
        return
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.send_signal(sig)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            stream.close()


def tail_of(path, lines=30):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


class TempDir:
    """A temp folder removed at close."""

    def __init__(self, prefix="castrel-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def sub(self, *names):
        p = os.path.join(self.path, *names)
        os.makedirs(p, exist_ok=True)
        return p

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


# ---- the receiving RTMP service ------------------------------------------------


class Nginx:
    """A private nginx with its RTMP module: one server on a free port, one
    application per name that accepts publishers from 127.0.0.1, lets
    127.0.0.1 play, and optionally records every stream as FLV. Its stat page
    (rtmp_stat) tells what is being published."""

    def __init__(self, root, apps=("live",), record=False, play=True, port=None):
        self.root = root
        self.apps = tuple(apps)
        self.record = record
        self.play = play
        self.port = port or free_port()
        self.stat_port = free_port()
        self.proc = None
        self.conf = os.path.join(root, "nginx.conf")
        self.error_log = os.path.join(root, "error.log")
        self.rec_dir = os.path.join(root, "rec")
        for d in ("rec", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

    def url(self, app="live", key=None):
        base = f"rtmp://127.0.0.1:{self.port}/{app}"
        return f"{base}/{key}" if key else base

    def _config(self):
        apps = []
        for app in self.apps:
            rec = ""
            if self.record:
                path = os.path.join(self.rec_dir, app)
                os.makedirs(path, exist_ok=True)
                rec = f"record all; record_path {path}; record_unique on;"
            play = "allow play 127.0.0.1; deny play all;" if self.play else "deny play all;"
            apps.append(
                f"""    application {app} {{
      live on;
      {rec}
      allow publish 127.0.0.1; deny publish all;
      {play}
    }}""")
        tmp = os.path.join(self.root, "tmp")
        apps_text = "\n".join(apps)
        return f"""load_module {RTMP_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {self.root}/nginx.pid;
lock_file {self.root}/nginx.lock;
error_log {self.error_log} info;
events {{ worker_connections 256; }}
rtmp {{
  server {{
    listen 127.0.0.1:{self.port};
    chunk_size 4096;
{apps_text}
  }}
}}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{self.stat_port};
    location /stat {{ rtmp_stat all; }}
  }}
}}
"""

    def start(self, timeout=10):
        with open(self.conf, "w") as f:
            f.write(self._config())
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.root, "-c", self.conf, "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.proc.returncode}: "
                                   + tail_of(self.error_log))
            return port_accepts(self.port) and port_accepts(self.stat_port)
        wait_until(up, timeout, what="nginx to listen")
        return self

    def kill(self):
        """Ends nginx at once: every connection drops as if the service died."""
        _stop_process(self.proc, signal.SIGKILL)
        self.proc = None

    def stop(self):
        _stop_process(self.proc, signal.SIGTERM)
        self.proc = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def streams(self):
        """What the stat page lists: {(app, name): {...}} for every stream."""
        conn = http.client.HTTPConnection("127.0.0.1", self.stat_port, timeout=3)
        try:
            conn.request("GET", "/stat")
            body = conn.getresponse().read()
        finally:
            conn.close()
        out = {}
        root = ET.fromstring(body)
        for app in root.iter("application"):
            app_name = app.findtext("name")
            for st in app.iter("stream"):
                meta = st.find("meta")
                video = meta.find("video") if meta is not None else None
                audio = meta.find("audio") if meta is not None else None
                out[(app_name, st.findtext("name"))] = {
                    "bytes_in": int(st.findtext("bytes_in") or 0),
                    "bw_in": int(st.findtext("bw_in") or 0),
                    "publishing": st.find("publishing") is not None,
                    "video": video.findtext("codec") if video is not None else None,
                    "audio": audio.findtext("codec") if audio is not None else None,
                    "clients": int(st.findtext("nclients") or 0),
                }
        return out

    def stream(self, app, name):
        """The stat entry of one stream while it is being published, else None."""
        st = self.streams().get((app, name))
        return st if st and st["publishing"] else None

    def recordings(self, app="live"):
        d = os.path.join(self.rec_dir, app)
        return sorted(os.path.join(d, n) for n in os.listdir(d)) if os.path.isdir(d) else []

    def close(self):
        self.stop()

    def diagnostics(self):
        return f"--- nginx error.log\n{tail_of(self.error_log, 15)}"


class RefusingReceiver:
    """Stands on a port where a receiver was, records when each connection
    attempt arrives and closes it at once: a service that is down but whose
    retries we can count."""

    def __init__(self, port):
        self.port = port
        self.times = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=False)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.times.append(time.monotonic())
            conn.close()

    def attempts(self):
        with self._lock:
            return list(self.times)

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


class ThrottledProxy:
    """A TCP relay of our own between a client and a server port, passing the
    client's bytes on at most `rate` bytes per second (None: no limit). The
    rate can be changed while connections run, e.g. to lift the throttle."""

    def __init__(self, target_port, rate=None, port=None, rcvbuf=None):
        self.target_port = target_port
        self.port = port or free_port()
        self._rate = rate
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._socks = []
        self.forwarded = 0  # client -> server bytes
        self._srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            # A link's own small queue: without it the system's receive
            # buffer here grows to megabytes and hides the backlog from the sender.
            self._srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self._srv.bind(("127.0.0.1", self.port))
        self._srv.listen(16)
        self._srv.settimeout(0.1)
        self._spawn(self._accept)

    def set_rate(self, rate):
        with self._lock:
            self._rate = rate

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args)
        t.start()
        self._threads.append(t)

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=3)
            except OSError:
                client.close()
                continue
            for s_ in (client, server):
                s_.settimeout(None)
            with self._lock:
                self._socks += [client, server]
            self._spawn(self._pump, client, server, True)
            self._spawn(self._pump, server, client, False)

    def _pump(self, src, dst, throttled):
        budget, last = 0.0, time.monotonic()
        try:
            while not self._stop.is_set():
                with self._lock:
                    rate = self._rate if throttled else None
                want = 65536
                if rate is not None:
                    now = time.monotonic()
                    budget = min(budget + (now - last) * rate, max(rate / 10, 1500))
                    last = now
                    if budget < 1:
                        time.sleep(0.005)
                        continue
                    want = int(min(want, budget))
                if not select.select([src], [], [], 0.1)[0]:
                    continue
                data = src.recv(want)
                if not data:
                    break
                if rate is not None:
                    budget -= len(data)
                dst.sendall(data)
                if throttled:
                    with self._lock:
                        self.forwarded += len(data)
        except OSError:
            pass
        finally:
            for s_ in (src, dst):
                with contextlib.suppress(OSError):
                    s_.shutdown(socket.SHUT_RDWR)

    def close(self):
        self._stop.set()
        with self._lock:
            socks = list(self._socks)
        for s_ in socks:  # wakes a pump blocked in a send
            with contextlib.suppress(OSError):
                s_.shutdown(socket.SHUT_RDWR)
        for t in self._threads:
            t.join()
        self._srv.close()
        for s_ in socks:
            s_.close()


# ---- the synthetic publisher ---------------------------------------------------


class Publisher:
    """ffmpeg sending a lavfi test pattern and a tone, libx264 veryfast + AAC,
    at real time (-re), to an RTMP URL, like OBS would."""

    def __init__(self, url, video_kbps=1000, audio_kbps=128, seconds=10,
                 size="640x360", fps=30, gop_seconds=2, log_path=None):
        self.url = url
        self.video_kbps = video_kbps
        self.audio_kbps = audio_kbps
        self.seconds = seconds
        self.size = size
        self.fps = fps
        self.gop = fps * gop_seconds
        self.log_path = log_path
        self.proc = None
        self.started_at = None
        self._log = None

    @property
    def kbps(self):
        return self.video_kbps + self.audio_kbps

    def args(self):
        v = self.video_kbps
        return [
            FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error",
            "-re", "-f", "lavfi", "-i", f"testsrc2=size={self.size}:rate={self.fps}",
            "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(self.seconds),
            "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-pix_fmt", "yuv420p", "-g", str(self.gop), "-keyint_min", str(self.gop),
            "-b:v", f"{v}k", "-maxrate", f"{v}k", "-bufsize", f"{v}k",
            "-x264-params", "nal-hrd=cbr",
            "-c:a", "aac", "-b:a", f"{self.audio_kbps}k", "-ac", "2",
            "-f", "flv", self.url,
        ]

    def start(self):
        self._log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        return self

    def start_when_accepted(self, timeout=10):
        """Starts, and starts again while the server is not accepting yet
        (the ingest child binds its port a moment after it was started)."""
        deadline = time.monotonic() + timeout
        while True:
            self.start()
            try:
                self.proc.wait(timeout=1.0)
            except subprocess.TimeoutExpired:
                return self  # still sending: it got in
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"publisher to {self.url} kept failing "
                                  f"(exit {self.proc.returncode}): {tail_of(self.log_path or '')}")
            self._close_log()
            time.sleep(0.1)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Stops sending now (the stream ends as when OBS stops)."""
        _stop_process(self.proc, signal.SIGTERM)
        self._close_log()

    def _close_log(self):
        if self._log not in (None, subprocess.DEVNULL):
            self._log.close()
        self._log = None

    def close(self):
        self.stop()


def probe(url_or_path, timeout=10):
    """ffprobe's view of a stream or file: {"streams": [...], "format": {...}}."""
    args = [FFPROBE, "-v", "error", "-show_entries",
            "stream=codec_type,codec_name,nb_read_frames:format=duration",
            "-of", "json"]
    if url_or_path.startswith("rtmp"):
        args += ["-rw_timeout", str(int(timeout * 1e6))]
    out = subprocess.run(args + [url_or_path], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=timeout + 5)
    if out.returncode != 0:
        raise RuntimeError(f"ffprobe {url_or_path}: {out.stderr.decode(errors='replace')}")
    return json.loads(out.stdout)


def codecs(probed):
    return sorted(f"{s.get('codec_type')}:{s.get('codec_name')}" for s in probed.get("streams", []))


def count_frames(path, timeout=60):
    """Frames per stream type in a recorded file: {"video": n, "audio": m}."""
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,nb_read_frames", "-of", "json", path],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"ffprobe {path}: {out.stderr.decode(errors='replace')}")
    counts = {}
    for s in json.loads(out.stdout).get("streams", []):
        counts[s["codec_type"]] = counts.get(s["codec_type"], 0) + int(s.get("nb_read_frames") or 0)
    return counts


# ---- our program ---------------------------------------------------------------


def process_start_time(pid):
    """The kernel's start time of a process (clock ticks since boot), or None
    when no such process exists; with the pid it names one process for good."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None  # a zombie no longer runs
    return int(fields[19])


def children_of(pid):
    """[(pid, start time, command line)] of the live children of a process."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                data = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        fields = data[data.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append((int(name), int(fields[19]), [c.decode(errors="replace") for c in cmd if c]))
    return out


class Program:
    """The built varoke-castrel with its own configuration, folders and free
    ports. XDG_CONFIG_HOME and XDG_DATA_HOME point into the temp folder, so
    the user's own settings, log and secret key are never touched."""

    def __init__(self, root, in_key=None, http_port=None, in_port=None,
                 dests=None, ffmpeg="", wrap=()):
        if not EXE:
            raise RuntimeError("the program's path is not set (run through run.py or CTest)")
        self.root = root
        self.http_port = http_port or free_port()
        self.in_port = in_port or free_port()
        self.in_key = in_key if in_key is not None else "k3y" + secrets.token_hex(6)
        self.config_path = os.path.join(root, "config.json")
        self.config_home = os.path.join(root, "xdg-config")
        self.data_home = os.path.join(root, "xdg-data")
        self.log_path = os.path.join(self.config_home, "Varoke Castrel", "app.log")
        self.out_path = os.path.join(root, "program.out")
        self.proc = None
        self._out = None
        self.preexec = None  # run in the child before the program starts
        # A command the program is started through (it must exec it, so the
        # pid stays the program's), e.g. a mount namespace of its own.
        self.wrap = list(wrap)
        os.makedirs(self.config_home, exist_ok=True)
        os.makedirs(self.data_home, exist_ok=True)
        with open(self.config_path, "w") as f:
            json.dump({"http": self.http_port, "inPort": self.in_port, "inKey": self.in_key,
                       "ffmpeg": ffmpeg, "dests": dests}, f, ensure_ascii=False, indent=2)
        self.api = Api(self.http_port)

    @property
    def ingest_url(self):
        return f"rtmp://127.0.0.1:{self.in_port}/live/{self.in_key}"

    def env(self):
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = self.config_home
        env["XDG_DATA_HOME"] = self.data_home
        env["HOME"] = self.root
        return env

    def start(self, timeout=10):
        self._out = open(self.out_path, "ab")
        self.proc = subprocess.Popen(
            self.wrap + [EXE, "-config", self.config_path, "-http", str(self.http_port),
                         "-in", str(self.in_port)],
            env=self.env(), cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=self._out, stderr=subprocess.STDOUT, preexec_fn=self.preexec)

        def serving():
            if self.proc.poll() is not None:
                raise RuntimeError(f"the program exited with {self.proc.returncode}: "
                                   + tail_of(self.out_path) + tail_of(self.log_path))
            return self.api.state()
        wait_until(serving, timeout, what="the control API to answer")
        return self

    @property
    def pid(self):
        return self.proc.pid

    def children(self):
        return children_of(self.proc.pid)

    def ingest_child(self):
        """The pid of the running ingest child (the ffmpeg that listens), or None."""
        for pid, _, cmd in self.children():
            if "-listen" in cmd:
                return pid
        return None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self, containing):
        return [l for l in self.log().splitlines() if containing in l]

    def kill(self):
        """SIGKILL, as when the user ends the process: no shutdown step runs."""
        _stop_process(self.proc, signal.SIGKILL)
        self._close()

    def stop(self):
        _stop_process(self.proc, signal.SIGTERM, grace=10)
        self._close()

    def _close(self):
        if self._out:
            self._out.close()
            self._out = None

    def close(self):
        self.stop()

    def diagnostics(self):
        return (f"--- app.log\n{tail_of(self.log_path)}\n"
                f"--- program output\n{tail_of(self.out_path)}")


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body!r}")
        self.status = status
        self.body = body


class Api:
    """A tiny client of the control API. http.client sends Host as
    127.0.0.1:<port>; POSTs carry the page's own Origin."""

    def __init__(self, port):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            hdrs = dict(headers or {})
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                hdrs.setdefault("Content-Type", "application/json")
            if method != "GET":
                hdrs.setdefault("Origin", self.origin)
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def _json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        if status != 200:
            raise ApiError(status, data)
        return json.loads(data)

    def state(self):
        return self._json("GET", "/api/state")

    def dest(self, dest_id):
        for d in self.state()["dests"]:
            if d["id"] == dest_id:
                return d
        return None

    def save(self, name, url, key="", preset="", dest_id=""):
        body = {"id": dest_id, "name": name, "preset": preset, "url": url, "key": key}
        return self._json("POST", "/api/dest", body)["id"]

    def act(self, dest_id, act):
        return self._json("POST", f"/api/dest/{dest_id}/{act}")

    def all(self, act):
        return self._json("POST", f"/api/all/{act}")

    def add_started(self, name, url, key=""):
        dest_id = self.save(name, url, key)
        self.act(dest_id, "start")
        return dest_id


class StateRecorder:
    """Samples one destination's state in the background, so that a test can
    ask afterwards which states it went through and when."""

    def __init__(self, api, dest_id, interval=0.1):
        self.api = api
        self.dest_id = dest_id
        self.interval = interval
        self.samples = []  # (monotonic time, state, msg, bytes, kbps, failures)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                d = self.api.dest(self.dest_id)
            except Exception:
                d = None
            if d is not None:
                with self._lock:
                    self.samples.append((time.monotonic(), d["state"], d["msg"], d["bytes"], d["kbps"],
                                         d.get("failures", 0)))
            self._stop.wait(self.interval)

    def since(self, t0):
        with self._lock:
            return [s for s in self.samples if s[0] >= t0]

    def periods(self, t0=0, by_failure=False):
        """The states seen since t0 as [(state, first seen, first seen after it)],
        the last one open-ended (None). by_failure: a new failure begins a new
        period even when the attempt between two errors was too short to be
        sampled."""
        out, last = [], None
        for t, state, _msg, _bytes, _kbps, failures in self.since(t0):
            key = (state, failures) if by_failure else state
            if out and key == last:
                continue
            if out:
                out[-1] = (out[-1][0], out[-1][1], t)
            out.append((state, t, None))
            last = key
        return out

    def close(self):
        self._stop.set()
        self._thread.join()


class Stack(contextlib.ExitStack):
    """Owns whatever a test starts, and ends it in reverse order."""

    def temp(self):
        d = TempDir()
        self.callback(d.close)
        return d

    def own(self, thing):
        self.callback(thing.close)
        return thing


class Case(unittest.TestCase):
    """A test case whose waits report what the peers were doing."""

    def watch(self, *things):
        if not hasattr(self, "_watched"):
            self._watched = []
        self._watched.extend(things)
        return things[0] if len(things) == 1 else things

    def diagnostics(self):
        return "\n".join(t.diagnostics() for t in getattr(self, "_watched", []))

    def wait(self, predicate, timeout, what, interval=0.05):
        try:
            return wait_until(predicate, timeout, interval, what)
        except WaitTimeout as e:
            raise WaitTimeout(f"{e}\n{self.diagnostics()}") from None

    def relay_to_two(self, st, keys):
        """A publisher relayed to two destinations ("A", "B", with these keys) on
        one nginx, both live. Returns nginx, the program, and its ffmpeg
        children as (pid, start time, command) once all three are there."""
        tmp = st.temp()
        ngx = self.watch(st.own(Nginx(tmp.sub("nginx")).start()))
        prog = self.watch(st.own(Program(tmp.sub("prog")).start()))
        ids = [prog.api.add_started(name, ngx.url("live"), key) for name, key in zip("AB", keys)]
        self.wait(lambda: tcp_listening(prog.in_port), 5, "the ingest port to listen")
        pub = st.own(Publisher(prog.ingest_url, seconds=60, log_path=os.path.join(tmp.path, "pub.log")))
        pub.start_when_accepted()
        for d in ids:
            self.wait(lambda: prog.api.dest(d)["state"] == "live", 15, f"destination {d} live")
        kids = self.wait(lambda: len(k := prog.children()) >= 3 and k, 5, "three ffmpeg children")
        return ngx, prog, kids

    def wait_children_gone(self, kids, timeout):
        """Each child by its pid and its start time, so a reused pid is no false alarm."""
        ids = [(pid, start) for pid, start, _ in kids]
        self.wait(lambda: not [p for p, start in ids if process_start_time(p) == start], timeout,
                  "every ffmpeg child to end")
