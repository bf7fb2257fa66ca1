"""The static Linux ffmpeg 4.1 (npm) as the program's ffmpeg: AAC audio from
TS reaches FLV only through the ADTS filter there; MP3 audio must pass
without it, on 4.1 and on Debian's ffmpeg alike."""

import unittest

import ffmpeg_builds
from harness import FFMPEG
from relay_scenario import RelayScenario


class StaticFFmpeg41(RelayScenario):

    def test_aac_relays_with_continuous_audio_and_video(self):
        ff = ffmpeg_builds.need(ffmpeg_builds.STATIC_LINUX_41)
        figures, cmd = self.relay("aac41", ff, version="git (libavformat 58)")
        self.assertEqual(figures["codecs"], ["audio:aac", "video:h264"])
        self.assertIn("aac_adtstoasc", cmd)

    def test_mp3_relays_on_41_and_on_debians_ffmpeg(self):
        builds = [("mp3static41", ffmpeg_builds.need(ffmpeg_builds.STATIC_LINUX_41)),
                  ("mp3debian", FFMPEG)]
        for name, ff in builds:
            with self.subTest(name):
                figures, cmd = self.relay(name, ff, publisher=ffmpeg_builds.Mp3Publisher)
                self.assertEqual(figures["codecs"], ["audio:mp3", "video:h264"])
                self.assertNotIn("-bsf:a", cmd)


if __name__ == "__main__":
    unittest.main()
