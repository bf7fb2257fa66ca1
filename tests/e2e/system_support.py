"""Tools for the whole-system tests, the benchmark, the soak and the demo:
a publisher of a pre-encoded clip, frame lists read back from recordings and
placed in what was published, CPU, memory and thread readers from /proc, the
adoption of orphans, and nginx as a pushing relay.

Standard library only; builds on harness.py and never changes it.
"""

import contextlib
import ctypes
import json
import os
import subprocess
import time

import harness
from harness import FFMPEG, FFPROBE, Publisher

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


# ---- a clip encoded once, published like OBS would -------------------------------


def encode_clip(path, seconds, size="640x360", fps=30, video_kbps=3800, audio_kbps=128,
                gop_seconds=2, noise=True, threads=4):
    """Encodes a lavfi test pattern with a tone to an MP4 file (H.264 CBR with
    a fixed GOP, AAC), unless a file made with the same settings is there.
    Noise on the picture makes x264 spend the bitrate instead of padding it."""
    stamp = json.dumps([seconds, size, fps, video_kbps, audio_kbps, gop_seconds, noise])
    done = path + ".done"
    if os.path.exists(path) and os.path.exists(done):
        with open(done) as f:
            if f.read() == stamp:
                return path
    video = f"testsrc2=size={size}:rate={fps}"
    if noise:
        video += ",noise=alls=30:allf=t"
    gop = fps * gop_seconds
    v = video_kbps
    tmp = f"{path}.{os.getpid()}.part.mp4"
    subprocess.run(
        [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", str(seconds),
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
         "-b:v", f"{v}k", "-maxrate", f"{v}k", "-bufsize", f"{v}k", "-x264-params", "nal-hrd=cbr",
         "-threads", str(threads),
         "-c:a", "aac", "-b:a", f"{audio_kbps}k", "-ac", "2", tmp],
        check=True, stdin=subprocess.DEVNULL)
    os.replace(tmp, path)
    with open(done, "w") as f:
        f.write(stamp)
    return path


class FilePublisher(Publisher):
    """Publishes a file at real time (-re) without re-encoding (-c copy)."""

    def __init__(self, url, path, log_path=None, loop=False):
        super().__init__(url, log_path=log_path)
        self.path = path
        self.loop = loop

    def args(self):
        loop = ["-stream_loop", "-1"] if self.loop else []
        return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error",
                "-re", *loop, "-i", self.path, "-c", "copy", "-f", "flv", self.url]


# ---- frames read back ------------------------------------------------------------


class Track:
    """One stream type of a file: dts in seconds, sizes, keyframe flags."""

    def __init__(self):
        self.dts, self.size, self.key = [], [], []

    def __len__(self):
        return len(self.dts)

    @property
    def bytes(self):
        return sum(self.size)

    def gaps(self, step):
        """Indexes i where frame i comes more than 1.5 steps after frame i-1:
        frames are missing before frame i."""
        return [i for i in range(1, len(self.dts)) if self.dts[i] - self.dts[i - 1] > 1.5 * step]

    def missing(self, step):
        """How many frames the gaps stand for."""
        return sum(round((self.dts[i] - self.dts[i - 1]) / step) - 1 for i in self.gaps(step))

    def span(self):
        return (self.dts[-1] - self.dts[0]) if self.dts else 0.0


def locate(got, published, probe=8, slack=64):
    """Where a received track starts and ends in the published one:
    (frames lost before its first frame, frames lost after its last frame),
    or None when it cannot be placed. Frames are matched by their sizes over
    `probe` frames; a re-muxed H.264 frame may carry a few bytes more (an
    access unit delimiter, parameter sets on key frames), so a constant
    difference of up to `slack` bytes still matches, key frames aside."""
    if len(got) < probe + 1:
        return None
    for i in range(len(published) - probe):
        diffs = {got.size[k] - published.size[i + k] for k in range(1, probe + 1)
                 if not published.key[i + k]}
        if len(diffs) == 1 and abs(next(iter(diffs))) <= slack:
            return i, len(published) - (i + len(got))
    return None


def tracks(path, timeout=120):
    """{"video": Track, "audio": Track} of a media file, in decoding order."""
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-show_entries", "packet=codec_type,dts_time,size,flags",
         "-of", "csv=p=0", path],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"ffprobe {path}: {out.stderr.decode(errors='replace')}")
    result = {"video": Track(), "audio": Track()}
    for line in out.stdout.decode().splitlines():
        parts = line.split(",")
        if len(parts) < 4 or parts[0] not in result or parts[1] in ("", "N/A"):
            continue
        t = result[parts[0]]
        t.dts.append(float(parts[1]))
        t.size.append(int(parts[2]))
        t.key.append("K" in parts[3])
    return result


def recording_of(ngx, app, name):
    """The one recording nginx made of a stream name in an application."""
    files = [p for p in ngx.recordings(app) if os.path.basename(p).startswith(name + "-")]
    if len(files) != 1:
        raise AssertionError(f"expected one recording of {app}/{name}, found {files}")
    return files[0]


# ---- /proc readers ------------------------------------------------------------------


def _stat_fields(pid):
    """Fields of /proc/<pid>/stat after the command name (field 3 is [0])."""
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    return data[data.rindex(")") + 2:].split()


def cpu_seconds(pid):
    """(own utime+stime, reaped children's cutime+cstime) of a process, in seconds."""
    f = _stat_fields(pid)
    return (int(f[11]) + int(f[12])) / CLK_TCK, (int(f[13]) + int(f[14])) / CLK_TCK


def status_fields(pid):
    """/proc/<pid>/status as {name: value}, sizes in kB as integers."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            value = value.strip()
            if value.endswith(" kB"):
                value = int(value[:-3])
            elif value.isdigit():
                value = int(value)
            out[name] = value
    return out


def memory_and_threads(pid):
    """(resident kB, peak resident kB, thread count)."""
    s = status_fields(pid)
    return s["VmRSS"], s["VmHWM"], s["Threads"]


def io_calls(pid):
    """(read calls, write calls) a process has made, from /proc/<pid>/io."""
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            name, _, value = line.partition(":")
            out[name] = int(value)
    return out["syscr"], out["syscw"]


def children_with_cpu(pid):
    """{(pid, start time): cpu seconds} of every child of a process, zombies
    included: a child that has ended but is not reaped yet still counts here
    and not yet in the parent's cutime."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            f = _stat_fields(name)
        except (OSError, ValueError):
            continue
        if int(f[1]) == pid:
            out[(int(name), int(f[19]))] = (int(f[11]) + int(f[12])) / CLK_TCK
    return out


class CpuMeter:
    """CPU time of a process and, separately, of all its children over an
    interval. Children's time = what the parent reaped meanwhile (cutime) +
    what the children still alive at the end have used - what the children
    alive at the start had already used. No child is missed, however short
    its life, and none is counted twice."""

    def __init__(self, pid):
        self.pid = pid
        self.t0 = time.monotonic()
        self.own0, self.reaped0, self.kids0 = self._snapshot()

    def _snapshot(self):
        # The children are listed between two reads of the reaped total: a
        # child reaped in between would be counted twice or not at all.
        while True:
            _, reaped = cpu_seconds(self.pid)
            kids = children_with_cpu(self.pid)
            own, reaped2 = cpu_seconds(self.pid)
            if reaped2 == reaped:
                return own, reaped, kids

    def read(self):
        """(seconds elapsed, own cpu s, children cpu s) since the start."""
        own, reaped, kids = self._snapshot()
        kids_cpu = (reaped - self.reaped0) + sum(kids.values()) - sum(self.kids0.values())
        return time.monotonic() - self.t0, own - self.own0, kids_cpu


def process_cpu(pid):
    """utime+stime of one process in seconds (its own, no children)."""
    return cpu_seconds(pid)[0]


# ---- adopting orphans ----------------------------------------------------------------

PR_SET_CHILD_SUBREAPER = 36


def set_subreaper(on):
    """Makes this process the one that adopts the orphans of its descendants,
    so a child that outlives its parent can still be found (and reaped)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def adopted(exclude):
    """[(pid, command line)] of live children of this process that it did not
    start itself (pids in exclude); zombies among them are reaped."""
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in exclude:
            continue
        try:
            f = _stat_fields(name)
            with open(f"/proc/{name}/cmdline", "rb") as c:
                cmd = [a.decode(errors="replace") for a in c.read().split(b"\0") if a]
        except (OSError, ValueError):
            continue
        if int(f[1]) != me:
            continue
        if f[0] == "Z":
            with contextlib.suppress(ChildProcessError):
                os.waitpid(int(name), os.WNOHANG)
            continue
        out.append((int(name), cmd))
    return out


# ---- nginx as the reference relay ---------------------------------------------------------


class PushingNginx(harness.Nginx):
    """nginx with its RTMP module receiving one publisher on application
    "live" and pushing it on to a list of RTMP URLs: the relay a user might
    pick instead of ours."""

    def __init__(self, root, push_urls, port=None):
        super().__init__(root, apps=("live",), record=False, port=port)
        self.push_urls = list(push_urls)

    def _config(self):
        text = super()._config()
        pushes = "".join(f"      push {u};\n" for u in self.push_urls)
        return text.replace("      live on;\n", "      live on;\n" + pushes, 1)
