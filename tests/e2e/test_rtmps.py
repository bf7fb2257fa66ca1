"""RTMPS for real: an rtmps:// destination through nginx's stream module
terminating TLS (a self-signed certificate made for the run) in front of
nginx-rtmp, with Debian's ffmpeg and with the static 4.1."""

import unittest

import ffmpeg_builds
from harness import FFMPEG
from relay_scenario import RelayScenario


class Rtmps(RelayScenario):

    def test_an_rtmps_destination_goes_live_and_the_receiver_records_audio_and_video(self):
        builds = [("tlsdebian", FFMPEG), ("tlsstatic41", ffmpeg_builds.need(ffmpeg_builds.STATIC_LINUX_41))]
        for name, ff in builds:
            with self.subTest(name):
                figures, cmd = self.relay(name, ff, tls=True)
                self.assertEqual(figures["codecs"], ["audio:aac", "video:h264"])
                self.assertTrue(cmd[-1].startswith(f"rtmps://127.0.0.1:{self.tls.port}/live/"), cmd)


if __name__ == "__main__":
    unittest.main()
