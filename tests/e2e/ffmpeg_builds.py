"""What the tests with other ffmpeg builds share, the Linux end-to-end ones and
the Windows ones under wine: where the npm builds are, a publisher whose audio
is MP3, a TLS terminator in front of the receiver, and the judgement of a
recording (every frame there, no gap).

Standard library only; the npm builds come from scripts/deps.
"""

import os
import subprocess

from harness import NGINX, Publisher, _stop_process, codecs, free_port, port_accepts, probe, tail_of, wait_until
from system_support import tracks

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILDS = os.path.join(ROOT, "tests", "ffmpeg-builds", "node_modules", "@ffmpeg-installer")
# The static Linux "4.1" (a git snapshot of those days) and the Windows 4.1.
STATIC_LINUX_41 = os.path.join(BUILDS, "linux-x64", "ffmpeg")
WINDOWS_41 = os.path.join(BUILDS, "win32-x64", "ffmpeg.exe")
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def need(path):
    """The path of an npm build, or a clear failure when it is missing."""
    if not os.path.isfile(path):
        raise AssertionError(f"{path} is missing: scripts/deps installs it (npm ci in tests/ffmpeg-builds)")
    return path


class Mp3Publisher(Publisher):
    """The same test pattern with MP3 audio, which FLV carries as it is: a
    stream whose audio must pass the relay without the AAC filter."""

    def args(self):
        args = super().args()
        i = args.index("aac")
        # FLV takes MP3 at 44.1 kHz (or 22.05, 11.025) only.
        args[i:i + 1] = ["libmp3lame", "-ar", "44100"]
        return args


class TlsFront:
    """nginx's stream module terminating TLS on a free port, with a
    self-signed certificate made here by openssl, passing the plain bytes on
    to an RTMP port: an rtmps:// service in front of nginx-rtmp."""

    def __init__(self, root, target_port):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.target_port = target_port
        self.port = free_port()
        self.cert = os.path.join(root, "cert.pem")
        self.key = os.path.join(root, "key.pem")
        self.conf = os.path.join(root, "nginx-tls.conf")
        self.error_log = os.path.join(root, "error-tls.log")
        self.proc = None

    def url(self, app="live"):
        return f"rtmps://127.0.0.1:{self.port}/{app}"

    def start(self, timeout=10):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True, timeout=60)
        with open(self.conf, "w") as f:
            f.write(f"""load_module {STREAM_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {self.root}/nginx-tls.pid;
lock_file {self.root}/nginx-tls.lock;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
stream {{
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    proxy_pass 127.0.0.1:{self.target_port};
  }}
}}
""")
        self.proc = subprocess.Popen([NGINX, "-p", self.root, "-c", self.conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx (TLS) exited with {self.proc.returncode}: " + tail_of(self.error_log))
            return port_accepts(self.port)
        wait_until(up, timeout, what="the TLS terminator to listen")
        return self

    def close(self):
        _stop_process(self.proc)
        self.proc = None

    def diagnostics(self):
        return f"--- nginx (TLS) error.log\n{tail_of(self.error_log, 10)}"


def packet_times(path):
    """{"video": [...], "audio": [...]}: every packet's time in a recording, in
    seconds, sorted, and "codecs" as harness.codecs gives them."""
    t = tracks(path)
    times = {kind: sorted(t[kind].dts) for kind in ("video", "audio")}
    times["codecs"] = codecs(probe(path))
    return times


def continuity(path, fps=30, max_gap=0.25):
    """What a recording holds, judged: a dict of figures and a list of faults
    (empty when video and audio both run without a gap, video at the frame
    rate with no frame missing, and the two cover the same time)."""
    t = packet_times(path)
    faults = []
    figures = {"codecs": t["codecs"]}
    for kind in ("video", "audio"):
        ts = t[kind]
        if len(ts) < 2:
            faults.append(f"{kind}: {len(ts)} packets")
            continue
        span = ts[-1] - ts[0]
        gap = max(b - a for a, b in zip(ts, ts[1:]))
        figures[kind] = {"frames": len(ts), "span": round(span, 3), "largest gap": round(gap, 3)}
        if gap >= max_gap:
            faults.append(f"{kind}: a gap of {gap:.3f}s")
    if not faults:
        video = t["video"]
        expected = round((video[-1] - video[0]) * fps) + 1
        if abs(len(video) - expected) > 1:
            faults.append(f"video: {len(video)} frames where {expected} belong at {fps} fps")
        for end, pick in (("start", 0), ("end", -1)):
            if abs(t["video"][pick] - t["audio"][pick]) > 1.0:
                faults.append(f"video and audio {end} {t['video'][pick]:.2f}s and {t['audio'][pick]:.2f}s apart")
    return figures, faults
