"""The Windows release is reproducible: the sources copied to another folder
(another path, of another length), the program and its ffmpeg.exe built there
again and zipped give the bytes of the zip made from this checkout's own
build (`make windows`, which `make test` runs first). The executables also
carry no link time and no path of the folder they were built in.

    reproducible_test.py [unittest args]      JOBS=n sets the build's jobs (default 4)

The copy builds offline: it is given the ffmpeg source this checkout fetched.
"""

import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JOBS = os.environ.get("JOBS", "4")
# What a copy of the sources leaves out: builds, the release and installed packages.
NOT_SOURCES = {"build", "dist", "node_modules", ".git"}


def pe_header(path):
    """(TimeDateStamp, CheckSum) of a PE32+ file."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise AssertionError(f"{path} is not a PE file")
    timestamp = struct.unpack_from("<I", data, pe + 8)[0]
    checksum = struct.unpack_from("<I", data, pe + 24 + 64)[0]
    return timestamp, checksum


def run(cmd, **kw):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode}):\n{r.stdout[-4000:]}")
    return r.stdout


def copy_sources(dest):
    def ignore(folder, names):
        return [n for n in names if n in NOT_SOURCES] if os.path.samefile(folder, ROOT) else [
            n for n in names if n == "node_modules"]
    shutil.copytree(ROOT, dest, ignore=ignore, symlinks=True)


def make_release(root, build, out, ffmpeg):
    """The zip scripts/dist-windows makes of a build: its path."""
    return run([os.path.join(root, "scripts", "dist-windows"), build, out, ffmpeg]).strip().splitlines()[-1]


def differences(a, b):
    """What differs between two zips, entry by entry, as lines."""
    out = []
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
        ia, ib = za.infolist(), zb.infolist()
        if [i.filename for i in ia] != [i.filename for i in ib]:
            out.append(f"entries: {[i.filename for i in ia]} / {[i.filename for i in ib]}")
        by_name = {i.filename: i for i in ib}
        for i in ia:
            j = by_name.get(i.filename)
            if j is None:
                continue
            if (i.date_time, i.external_attr, i.compress_type) != (j.date_time, j.external_attr, j.compress_type):
                out.append(f"{i.filename}: time, mode or method {i.date_time, i.external_attr, i.compress_type}"
                           f" / {j.date_time, j.external_attr, j.compress_type}")
            da, db = za.read(i), zb.read(j)
            if da != db:
                differing = sum(x != y for x, y in zip(da, db)) + abs(len(da) - len(db))
                first = next((k for k, (x, y) in enumerate(zip(da, db)) if x != y), min(len(da), len(db)))
                out.append(f"{i.filename}: {differing} of {len(da)} bytes differ, the first at {first:#x}")
    return out


class Elsewhere(unittest.TestCase):
    """One build again from a copy of the sources in another folder."""

    @classmethod
    def setUpClass(cls):
        cls.here_build = os.path.join(ROOT, "build", "windows")
        cls.here_ffmpeg = os.path.join(ROOT, "build", "ffmpeg-win")
        for needed in (os.path.join(cls.here_build, "varoke-castrel.exe"),
                       os.path.join(cls.here_ffmpeg, "ffmpeg.exe")):
            if not os.path.isfile(needed):
                raise AssertionError(f"no {needed}: `make windows` builds it")
        [dsc] = glob.glob(os.path.join(cls.here_ffmpeg, "*.dsc"))
        file_version = os.path.basename(dsc)[len("ffmpeg_"):-len(".dsc")]
        fetched = os.path.join(ROOT, "build", "ffmpeg-src", file_version)

        cls.tmp = tempfile.mkdtemp(prefix="castrel-reproducible-")
        try:
            cls.there = os.path.join(cls.tmp, "another-folder", "of-another-length")
            copy_sources(cls.there)
            src = os.path.join(cls.there, "build", "ffmpeg-src", file_version)
            os.makedirs(src)
            for name in os.listdir(fetched):
                if os.path.isfile(os.path.join(fetched, name)):
                    shutil.copy(os.path.join(fetched, name), src)

            cls.there_build = os.path.join(cls.there, "build", "windows")
            started = time.monotonic()
            # As the Makefile's `windows` target configures it.
            run(["cmake", "-S", cls.there, "-B", cls.there_build, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake"], cwd=cls.there)
            run(["cmake", "--build", cls.there_build, "-j", JOBS, "--target", "varoke-castrel"])
            program_seconds = time.monotonic() - started
            started = time.monotonic()
            run([os.path.join(cls.there, "scripts", "ffmpeg-windows"), JOBS])
            ffmpeg_seconds = time.monotonic() - started
            print(f"\nbuilt elsewhere with {JOBS} jobs: varoke-castrel.exe in {program_seconds:.0f} s, "
                  f"ffmpeg.exe in {ffmpeg_seconds:.0f} s", file=sys.stderr)

            cls.there_zip = make_release(cls.there, cls.there_build, os.path.join(cls.tmp, "dist-there"),
                                         os.path.join(cls.there, "build", "ffmpeg-win"))
            # This checkout's zip made again, not dist/'s, which may be older than its build.
            cls.here_zip = make_release(ROOT, cls.here_build, os.path.join(cls.tmp, "dist-here"),
                                        cls.here_ffmpeg)
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_zip_is_the_same_bytes(self):
        self.assertEqual(os.path.basename(self.there_zip), os.path.basename(self.here_zip))
        found = differences(self.here_zip, self.there_zip)
        self.assertEqual(found, [], "the zip built elsewhere differs:\n" + "\n".join(found))
        with open(self.here_zip, "rb") as a, open(self.there_zip, "rb") as b:
            self.assertEqual(a.read(), b.read(), "same entries, but the zip's own bytes differ")

    def test_the_ffmpeg_source_archive_is_the_same_bytes(self):
        [a] = glob.glob(os.path.join(os.path.dirname(self.here_zip), "*-source.tar"))
        [b] = glob.glob(os.path.join(os.path.dirname(self.there_zip), "*-source.tar"))
        with open(a, "rb") as fa, open(b, "rb") as fb:
            self.assertEqual(fa.read(), fb.read())

    def test_no_executable_holds_a_link_time_or_a_builders_path(self):
        for zip_path, built_in in ((self.here_zip, ROOT), (self.there_zip, self.there)):
            with zipfile.ZipFile(zip_path) as z:
                for name in ("varoke-castrel.exe", "ffmpeg.exe"):
                    with self.subTest(zip=zip_path, exe=name):
                        path = os.path.join(self.tmp, name)
                        with open(path, "wb") as f:
                            f.write(z.read(name))
                        self.assertEqual(pe_header(path)[0], 0, "TimeDateStamp")
                        with open(path, "rb") as f:
                            data = f.read()
                        for encoded in (built_in.encode(), built_in.encode("utf-16-le")):
                            self.assertNotIn(encoded, data, f"{name} names {built_in}")


if __name__ == "__main__":
    unittest.main()
