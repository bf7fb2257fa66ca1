#!/usr/bin/env python3
"""Runs a test program with CASTREL_SMALL_VOLUME naming a folder on a volume
of its own, 256 KiB of tmpfs, so that it can fill a disk for real. The
volume is unmounted however the program ends. Exits 77 (a skip to CTest)
where no volume can be mounted (not root, or no tmpfs).

    small_volume.py [--wine] -- program [args]

With --wine the program is a Windows one, run by scripts/wine-run, and the
folder is given as wine's Z: drive sees it.
"""

import os
import subprocess
import sys
import tempfile

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    wine = "--wine" in argv[: argv.index("--")]
    cmd = argv[argv.index("--") + 1:]
    mount_point = tempfile.mkdtemp(prefix="castrel-small-volume-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", mount_point],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if mounted.returncode != 0:
            print("small_volume: cannot mount a tmpfs (%s): skipped" % mounted.stderr.strip())
            return SKIP
        try:
            env = dict(os.environ)
            if wine:
                env["CASTREL_SMALL_VOLUME"] = "Z:" + mount_point.replace("/", "\\")
                cmd = [os.path.join(ROOT, "scripts", "wine-run")] + cmd
            else:
                env["CASTREL_SMALL_VOLUME"] = mount_point
            return subprocess.run(cmd, env=env).returncode
        finally:
            subprocess.run(["umount", "-l", mount_point], stderr=subprocess.DEVNULL)
    finally:
        try:
            os.rmdir(mount_point)
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
