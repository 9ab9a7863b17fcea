// Whole sessions through the real engine with GStreamer's webrtcbin (Debian's
// packages, rtc/tests/gst_peer.py) as the SFU's far end instead of Chromium:
// the site's stand-in hands it both offers, it answers, decodes the H.264 with
// libav's decoder and the Opus with libopus, and reports what it decoded.

#include <cstdlib>
#include <iostream>

#include "testsupport/pulse.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using testing::FarEndPeer;
using testing::SfuFarEnd;

TEST(SessionGstreamerInterop, TheTestPatternIsDecodedAtItsSizeAndAStopEndsTheStream) {
  SfuFarEnd far(FarEndPeer::gstreamer);
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream();
  if (!far.wait_decoded(60)) {
    far.stop_stream();
    FAIL() << far.report().dump() << "\n" << far.log_text() << "\n" << far.browser_stderr();
  }
  Json report = far.report();
  EXPECT_EQ(report["state"], "connected");
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), 1280);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), 720);
  EXPECT_TRUE(report["errors"].empty()) << report.dump();
  EXPECT_EQ(far.snapshot().phase, Phase::live);

  // Still decoding a second later: the stream goes on, not just its first frames.
  const int decoded = far.frames_decoded();
  EXPECT_TRUE(far.wait_decoded(decoded + 20, 30s)) << far.report().dump();
  EXPECT_EQ(far.report()["video"]["packetsLost"].get<int>(), 0) << far.report().dump();

  ASSERT_TRUE(far.stop_stream());
  EXPECT_EQ(far.outcome(), 1u);
  EXPECT_EQ(far.count("create"), 1u);
  EXPECT_EQ(far.count("publish"), 1u);
  EXPECT_EQ(far.count("stop"), 1u);
  Snapshot s = far.snapshot();
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.output_width, 1280u);
  std::string text = far.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  link    : connected", "reached your Tarn."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// The game's sound (a 440 Hz tone from a child of the test on a private PulseAudio
// server, beside another program's 1000 Hz) decoded by webrtcbin's far end.
TEST(SessionGstreamerInterop, TheGamesToneIsDecodedAndAnotherProgramsIsNot) {
  testsupport::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << pulse.why_not();
  auto other = pulse.play_tone(1000, 8000, "other");
  auto game = pulse.play_tone(440, 8000, "game");
  SfuFarEnd far(FarEndPeer::gstreamer);
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_session(
      [&](SessionRequest& request) { request.audio_source = GameProcess{static_cast<uint32_t>(game->pid())}; });

  Json report;
  bool heard = testsupport::eventually(
      [&] {
        report = far.report();
        if (!report.is_object() || !report["audio"].is_object() || !report["spectrum"].is_object()) return false;
        // The video beside it too (its first frames may come a little after the sound's).
        return report["audio"].value("buffersDecoded", 0) > 100 && report["spectrum"]["hz440"].get<double>() > -40 &&
               report["video"].is_object() && report["video"].value("framesDecoded", 0) > 0;
      },
      60s, 200ms);
  if (!heard) {
    far.stop_stream();
    FAIL() << report.dump() << "\n" << far.log_text() << "\n" << far.browser_stderr();
  }
  // The game plays 440 Hz at a quarter of full scale (about -12 dB); 1000 Hz is not there.
  EXPECT_GT(report["spectrum"]["hz440"].get<double>(), report["spectrum"]["hz1000"].get<double>() + 30)
      << report.dump();
  EXPECT_EQ(report["audio"]["packetsLost"].get<int>(), 0) << report.dump();

  ASSERT_TRUE(far.stop_stream());
  Snapshot s = far.snapshot();
  EXPECT_EQ(s.audio, "Sending the game's sound only.");
  EXPECT_EQ(s.stopped_because, "you stopped it");
}

}  // namespace
}  // namespace tamarin
