"""The Windows release as a user gets it, under wine64: the zip that
scripts/dist-windows makes, unpacked into a folder whose name has
Vietnamese letters and spaces, run with nothing but what the zip holds (its
own ffmpeg.exe, nothing on PATH). A Linux ffmpeg publishes as OBS would and
a Linux nginx is the service, plain RTMP and RTMPS, all on 127.0.0.1. The
prefix and the case folders are program_test.py's; the relay scenario is
ffmpeg_test.py's, here with the bundled build.

    release_test.py --exe varoke-castrel.exe [unittest args]
"""

import hashlib
import os
import re
import struct
import subprocess
import sys
import tarfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import ffmpeg_components  # noqa: E402
import harness  # noqa: E402
import ffmpeg_test  # noqa: E402
import program_test as pt  # noqa: E402

ZIP_NAME = re.compile(r"^varoke-castrel-(\d+\.\d+\.\d+)-windows-x64\.zip$")
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
BUNDLED = "ffmpeg.exe"

# What the children need beyond the words of their command lines.
IMPLIED = [
    ("demuxers", "flv", "the ingest reads what OBS sends over RTMP"),
    # MPEG-TS marks AAC (0x0F) and MPEG-2 audio (0x04) streams to be told by
    # their content; without the demuxer that recognises it, the probe holds
    # every stream until it has read its whole probe size (1 MB).
    ("demuxers", "aac", "the relay's probe tells AAC in MPEG-TS by its content"),
    ("demuxers", "mp3", "the same for MPEG audio under 32 kHz"),
    ("decoders", "h264", "the relay's probe reads the video's parameters"),
    ("decoders", "hevc", "newer OBS sends HEVC"),
    ("decoders", "aac", "the relay's probe reads the audio's parameters"),
    ("decoders", "mp3", "MP3 audio is relayed too"),
    ("bsfs", "h264_mp4toannexb", "the ingest's MPEG-TS muxer turns FLV's H.264 into Annex B"),
    ("bsfs", "hevc_mp4toannexb", "the same for HEVC"),
    ("bsfs", "extract_extradata", "7.x's FLV muxer takes the parameter sets out of the stream"),
    ("input protocols", "tcp", "rtmp runs over it"),
    ("output protocols", "tls", "rtmps runs over it"),
    ("output protocols", "rtmp", "plain destinations"),
    ("output protocols", "rtmps", "TLS destinations"),
]

ZIP = ""
OUT = ""


def setUpModule():
    global ZIP, OUT
    pt.setUpModule()
    # The zip the program cases run from; the name of its folder is
    # program_test's, Vietnamese letters and spaces included.
    OUT = os.path.join(pt.W.root, "dist")
    [ZIP] = [os.path.join(OUT, n) for n in os.listdir(OUT) if n.endswith(".zip")]


def tearDownModule():
    pt.tearDownModule()


def pe_resources(path):
    """{type id: [data bytes of each resource of that type]} of a PE32+ file."""
    image = pt.PeImage(path)
    data, offset = image.data, image.offset
    rva, _ = image.directory(2)
    if not rva:
        return {}
    base = offset(rva)

    def entries(dir_at):
        named, ids = struct.unpack_from("<HH", data, dir_at + 12)
        for k in range(named + ids):
            name, target = struct.unpack_from("<II", data, dir_at + 16 + 8 * k)
            yield name, target

    out = {}
    for type_id, to_names in entries(base):
        found = out.setdefault(type_id, [])
        for _, to_langs in entries(base + (to_names & 0x7FFFFFFF)):
            for _, leaf in entries(base + (to_langs & 0x7FFFFFFF)):
                data_rva, data_size = struct.unpack_from("<II", data, base + leaf)
                found.append(data[offset(data_rva):offset(data_rva) + data_size])
    return out


def fixed_file_version(blob):
    """FILEVERSION and PRODUCTVERSION of a VS_VERSIONINFO as (a, b, c, d)."""
    sig = blob.index(struct.pack("<I", 0xFEEF04BD))
    ms, ls, pms, pls = struct.unpack_from("<IIII", blob, sig + 8)
    split = lambda m, l: (m >> 16, m & 0xFFFF, l >> 16, l & 0xFFFF)  # noqa: E731
    return split(ms, ls), split(pms, pls)


def dsc_files(dsc_text):
    """(sha256, size, name) of every file a .dsc lists."""
    block = dsc_text.split("Checksums-Sha256:", 1)[1]
    out = []
    for line in block.splitlines()[1:]:
        if not line.startswith(" "):
            break
        digest, size, name = line.split()
        out.append((digest, int(size), name))
    return out


class ReleaseZip(unittest.TestCase):
    """What the zip and the folder beside it hold."""

    def setUp(self):
        self.folder = pt.DIST
        self.version = ZIP_NAME.match(os.path.basename(ZIP)).group(1)

    def read(self, *parts):
        with open(os.path.join(self.folder, *parts), "rb") as f:
            return f.read().decode("utf-8-sig")

    def test_holds_both_programs_the_guide_and_every_notice(self):
        with zipfile.ZipFile(ZIP) as z:
            names = sorted(z.namelist())
        self.assertEqual(names, [
            "HUONG-DAN.txt", "ffmpeg.exe",
            "licences/boost.txt", "licences/ffmpeg/BUILD.txt", "licences/ffmpeg/COPYING.LGPLv2.1.txt",
            "licences/ffmpeg/copyright.txt", "licences/gcc-runtime.txt", "licences/mingw-w64-runtime.txt",
            "licences/varoke-castrel.txt", "varoke-castrel.exe",
        ])
        print(f"\nrelease zip: {os.path.getsize(ZIP) / 1e6:.2f} MB; varoke-castrel.exe "
              f"{os.path.getsize(os.path.join(self.folder, 'varoke-castrel.exe')) / 1e6:.2f} MB, ffmpeg.exe "
              f"{os.path.getsize(os.path.join(self.folder, BUNDLED)) / 1e6:.2f} MB", file=sys.stderr)

    def test_each_licence_is_the_one_its_name_says(self):
        for parts, needed in ((("ffmpeg", "COPYING.LGPLv2.1.txt"), "GNU LESSER GENERAL PUBLIC LICENSE"),
                              (("ffmpeg", "COPYING.LGPLv2.1.txt"), "Version 2.1"),
                              (("boost.txt",), "Boost Software License"),
                              (("mingw-w64-runtime.txt",), "winpthreads")):
            with self.subTest(parts):
                self.assertIn(needed, self.read("licences", *parts))
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", self.read("licences", "gcc-runtime.txt").upper())

    def test_the_programs_notice_names_this_version_and_keeps_no_placeholder(self):
        notice = self.read("licences", "varoke-castrel.txt")
        self.assertIn(f"Varoke Castrel {self.version}", notice)
        self.assertNotIn("@", notice, "a placeholder left in the notice")

    def test_the_programs_notice_holds_its_licence_word_for_word(self):
        with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        self.assertIn("MIT License", licence)
        self.assertIn("Copyright (c)", licence)
        notice = self.read("licences", "varoke-castrel.txt").replace("\r\n", "\n")
        self.assertIn(licence, notice)

    def test_the_notice_says_what_else_ffmpeg_holds(self):
        notice = self.read("licences", "varoke-castrel.txt")
        ffmpeg_part = notice[notice.index("ffmpeg.exe is FFmpeg"):]
        for needed in ("mingw-w64 runtime", "winpthreads", "libgcc",
                       "mingw-w64-runtime.txt", "gcc-runtime.txt"):
            with self.subTest(needed):
                self.assertIn(needed, ffmpeg_part)

    def test_the_notice_and_the_guide_name_the_source_archive_and_offer_it(self):
        package, version, _ = self.build_notes()
        archive = f"{package}_{version.split(':')[-1]}-source.tar"
        self.assertTrue(os.path.isfile(os.path.join(OUT, archive)), f"no {archive} beside the zip")
        for parts, offer in ((("licences", "varoke-castrel.txt"), "we will send you that file"),
                             (("licences", "varoke-castrel.txt"), "chúng tôi sẽ gửi file đó"),
                             (("HUONG-DAN.txt",), "chúng tôi sẽ gửi file đó")):
            with self.subTest(parts=parts, offer=offer):
                text = self.read(*parts)
                self.assertIn(archive, text)
                self.assertIn(offer, text)
                # Only that name: a stale one left beside it would send the user looking.
                self.assertEqual(set(re.findall(r"ffmpeg_\S*-source\.tar", text)), {archive})

    def build_notes(self):
        """The Debian source package and version, and the configure line, that BUILD.txt names."""
        build = self.read("licences", "ffmpeg", "BUILD.txt")
        package, version = re.search(r"^Source package: (\S+) (\S+) ", build, re.M).groups()
        configure = re.search(r"^  \./configure (.*)$", build, re.M).group(1).strip()
        return package, version, configure

    def test_ffmpeg_is_the_build_its_notes_describe(self):
        _, version, configure = self.build_notes()
        said = pt.W.run([os.path.join(self.folder, BUNDLED), "-hide_banner", "-version"]).stdout.decode()
        shown = re.search(r"^configuration: (.*)$", said, re.M).group(1)
        # ffmpeg quotes the lists of its configure line.
        self.assertEqual(shown.replace("'", "").split(), configure.replace("'", "").split())
        upstream = version.split(":")[-1].split("-")[0]
        self.assertTrue(said.startswith(f"ffmpeg version {upstream} "), said)

    def test_ffmpeg_says_it_is_lgpl_not_gpl(self):
        license_text = pt.W.run([os.path.join(self.folder, BUNDLED), "-hide_banner", "-L"]).stdout.decode()
        self.assertIn("GNU Lesser General Public", license_text)
        self.assertNotIn("GNU General Public License as published", license_text)

    def test_the_source_of_that_ffmpeg_lies_beside_the_zip_as_its_dsc_lists_it(self):
        # Debian's files, each as its .dsc names it.
        package, version, _ = self.build_notes()
        file_version = version.split(":")[-1]
        source = os.path.join(OUT, f"{package}_{file_version}-source.tar")
        self.assertIn(os.path.basename(source), self.read("licences", "varoke-castrel.txt"))
        with tarfile.open(source) as tar:
            members = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
        dsc = members[f"{package}_{file_version}.dsc"].decode()
        listed = dsc_files(dsc)
        self.assertTrue(any(n.endswith(".orig.tar.xz") for _, _, n in listed), listed)
        for digest, size, name in listed:
            self.assertEqual((len(members[name]), hashlib.sha256(members[name]).hexdigest()), (size, digest), name)

    def test_ffmpeg_needs_no_dll_beyond_the_system(self):
        machine, _, dlls = pt.pe_facts(os.path.join(self.folder, BUNDLED))
        self.assertEqual(machine, pt.IMAGE_FILE_MACHINE_AMD64)
        foreign = [d for d in dlls if d.lower() not in pt.SYSTEM_DLLS]
        self.assertEqual(foreign, [], f"imports {dlls}")
        print(f"\nffmpeg.exe imports {sorted(d.lower() for d in dlls)}", file=sys.stderr)

    def test_program_has_its_icon_version_and_manifest(self):
        res = pe_resources(os.path.join(self.folder, "varoke-castrel.exe"))
        self.assertGreaterEqual(len(res.get(RT_ICON, [])), 3 * 4, "icon images")
        # The program's own, and the tray's two variants of it (every destination live, a problem).
        self.assertEqual(len(res.get(RT_GROUP_ICON, [])), 3)
        [info] = res[RT_VERSION]
        want = tuple(int(n) for n in self.version.split(".")) + (0,)
        self.assertEqual(fixed_file_version(info), (want, want))
        self.assertIn(self.version.encode("utf-16-le"), info, "the version as text")
        # Task Manager's Processes tab shows this; the guide tells users to look for it.
        strings = info.decode("utf-16-le", errors="replace")
        described = re.search("FileDescription\x00+([^\x00]*)\x00", strings)
        self.assertIsNotNone(described, "no FileDescription")
        self.assertEqual(described.group(1), "Varoke Castrel")
        [manifest] = res[RT_MANIFEST]
        text = manifest.decode("utf-8")
        for needed in ('level="asInvoker"', "<longPathAware", ">true</longPathAware>",
                       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"):
            self.assertIn(needed, text)

    def test_bundled_build_has_what_the_children_imply(self):
        offers = ffmpeg_components.build_offers(
            lambda args: pt.W.run([os.path.join(self.folder, BUNDLED)] + args).stdout.decode())
        lacking = [(kind, name, why) for kind, name, why in IMPLIED if name not in offers[kind]]
        self.assertEqual(lacking, [])

    def test_relay_probe_tells_the_audio_at_its_first_packet(self):
        """Read as a relay child reads the hub's stream: the audio is known
        from its first packet, so nothing waits for the probe to run out (at
        2.6 Mbit/s that took 2.2 s before a relay went live)."""
        cases = [("aac", ["-c:a", "aac", "-ar", "48000"]),
                 ("mp3", ["-c:a", "libmp3lame", "-ar", "22050"])]
        for codec, audio in cases:
            with self.subTest(codec):
                ts = os.path.join(pt.W.root, f"probe-{codec}.ts")
                subprocess.run([harness.FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
                                "-c:v", "libx264", "-preset", "veryfast", "-g", "30"] + audio +
                               ["-f", "mpegts", ts], check=True, stdin=subprocess.DEVNULL)
                said = pt.W.run([os.path.join(self.folder, BUNDLED), "-hide_banner", "-loglevel", "debug",
                                 "-analyzeduration", "500000", "-probesize", "1000000",
                                 "-f", "mpegts", "-i", pt.windows_path(ts)]).stderr.decode(errors="replace")
                found = re.search(rf"Probe with size=\d+, packets=1 detected {codec} ", said)
                self.assertIsNotNone(found, "not told at the first packet; the log ends:\n" + said[-1500:])


class BundledRelay(ffmpeg_test.RealFFmpegExe):
    """The relay scenario run from the unpacked zip itself, its ffmpeg.exe
    the one beside the program, ended through "Thoát" as a user ends it."""
    REFUSES_CERTIFICATES_UNDER_WINE = False  # schannel

    @classmethod
    def program_with_ffmpeg(cls, case):
        folder = pt.unzip_release(ZIP, os.path.join(case.dir, pt.RELEASE_FOLDER))
        said = pt.W.run([os.path.join(folder, BUNDLED), "-version"]).stdout.decode()
        cls.FFMPEG_VERSION = re.match(r"ffmpeg version (\S+) ", said).group(1)
        return folder

    def end_program(self):
        status, body = pt.post_as(self.http_port, "/api/quit", f"http://127.0.0.1:{self.http_port}")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(self.prog.wait(timeout=60), 0)

    # Of the state at its start: it runs after the numbered steps, as any name would.
    def test_state_shows_the_program_version_of_the_zip(self):
        version = ZIP_NAME.match(os.path.basename(ZIP)).group(1)
        self.assertEqual(self.state["version"], version)


if __name__ == "__main__":
    ffmpeg_test.main()
