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


# The system's trust store, as gnutls (Debian's ffmpeg, the static 4.1) and
# wine's crypt32 (for the Windows 4.1, whose gnutls asks Windows) read it.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class TestCA:
    """A certificate authority made for the run (or the one made before in
    root), the certificates it issues, and a way to run a program where the
    system trusts this authority alone."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.cert = os.path.join(root, "ca.pem")
        self.key = os.path.join(root, "ca-key.pem")
        if os.path.exists(self.cert) and os.path.exists(self.key):
            return  # made before, in this folder
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Castrel test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", self.key, "-out", self.cert)

    def issue(self, name, subject_alt_name):
        """(certificate, key) for a server known by subject_alt_name
        ("IP:127.0.0.1", "DNS:other.example"), signed by this authority."""
        cert, key, csr, ext = (os.path.join(self.root, f"{name}{end}") for end in (".pem", "-key.pem", ".csr", ".ext"))
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", key, "-out", csr)
        with open(ext, "w") as f:
            f.write(f"subjectAltName={subject_alt_name}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", cert)
        return cert, key

    def trusted_alone(self):
        """A command prefix that runs a program in a mount namespace of its
        own where the system's bundle is this authority: what the program
        starts (its ffmpeg children) sees the same. Needs root (CI runs as
        root); otherwise a user namespace maps the user to root for it."""
        unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
        return unshare + ["sh", "-c", 'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"', self.cert]


def self_signed(root, name="self"):
    """(certificate, key) signed by itself, for 127.0.0.1: what no system trusts."""
    os.makedirs(root, exist_ok=True)
    cert, key = os.path.join(root, f"{name}.pem"), os.path.join(root, f"{name}-key.pem")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
    return cert, key


class TlsFront:
    """nginx's stream module terminating TLS on a free port with the given
    certificate (by default one signed by itself, made here by openssl),
    passing the plain bytes on to an RTMP port: an rtmps:// service in front
    of nginx-rtmp."""

    def __init__(self, root, target_port, cert=None):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.target_port = target_port
        self.port = free_port()
        self.cert, self.key = cert or (None, None)
        self.conf = os.path.join(root, "nginx-tls.conf")
        self.error_log = os.path.join(root, "error-tls.log")
        self.proc = None

    def url(self, app="live"):
        return f"rtmps://127.0.0.1:{self.port}/{app}"

    def start(self, timeout=10):
        if self.cert is None:
            self.cert, self.key = self_signed(self.root)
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
