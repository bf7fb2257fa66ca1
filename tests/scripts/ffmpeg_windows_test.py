"""The checks of scripts/ffmpeg-windows that decide what it builds, against a
stand-in apt-cache: a listing long enough that a reader stopping at its first
match would end apt-cache with SIGPIPE, as Debian's real one is."""

import os
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "ffmpeg-windows")


def pinned_version():
    with open(SCRIPT) as f:
        for line in f:
            if line.startswith("version='"):
                return line.split("'")[1]
    raise AssertionError("no pinned version in the script")


class Offered(unittest.TestCase):
    def run_with_listing(self, versions):
        with tempfile.TemporaryDirectory() as bin_dir:
            listing = os.path.join(bin_dir, "listing")
            with open(listing, "w") as f:
                for v in versions:
                    # Each stanza as long as Debian's (1 MB here: more than a pipe holds).
                    f.write(f"Package: ffmpeg\nVersion: {v}\n" + "Build-Depends: x\n" * 60000 + "\n")
            fake = os.path.join(bin_dir, "apt-cache")
            with open(fake, "w") as f:
                f.write(f"#!/bin/sh\nexec cat '{listing}'\n")
            os.chmod(fake, os.stat(fake).st_mode | stat.S_IEXEC)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            return subprocess.run([SCRIPT, "--offered"], env=env, capture_output=True, text=True, timeout=60)

    def test_the_pinned_version_listed_first_is_offered(self):
        pinned = pinned_version()
        r = self.run_with_listing([pinned, "7:5.1.9-0+deb12u1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"offered: ffmpeg={pinned}", r.stdout)

    def test_a_version_not_listed_is_not_offered(self):
        r = self.run_with_listing(["7:5.1.9-0+deb12u1", "7:6.0-1"])
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("not offered", r.stderr)


class CacheKey(unittest.TestCase):
    """A build is kept under a key of what makes it: a change to the flags that
    make it reproducible must not find the build made without them."""

    def key_of(self, script_text):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            script = os.path.join(root, "scripts", "ffmpeg-windows")
            with open(script, "w") as f:
                f.write(script_text)
            os.chmod(script, 0o755)
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            fake = os.path.join(bin_dir, "apt-cache")
            with open(fake, "w") as f:
                f.write(f"#!/bin/sh\nprintf 'Package: ffmpeg\\nVersion: {pinned_version()}\\n'\n")
            os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            r = subprocess.run([script, "--print-key"], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout.strip()

    def test_each_reproducibility_flag_is_in_the_key(self):
        with open(SCRIPT) as f:
            text = f.read()
        kept = self.key_of(text)
        cases = [
            ("the linker's", "-Wl,--no-insert-timestamp", "-Wl,--insert-timestamp"),
            ("the compiler's, from the environment", "-ffile-prefix-map=<work>=.", "-ffile-prefix-map=<work>=w"),
            ("strip's time", "build_epoch=0", "build_epoch=1"),
        ]
        for what, old, new in cases:
            with self.subTest(what):
                self.assertIn(old, text)
                self.assertNotEqual(self.key_of(text.replace(old, new)), kept)


if __name__ == "__main__":
    unittest.main()
