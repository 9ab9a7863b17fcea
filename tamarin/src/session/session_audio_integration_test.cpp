// The game's sound through the whole engine: a private sound server of the
// test (PulseAudio, or PipeWire with a native PipeWire player as the game), a
// child of the test playing a steady 440 Hz tone as the "game" and
// another program playing 1000 Hz at the same time; the session captures the
// game's process tree, encodes Opus and publishes it beside the video to
// headless Chromium, whose inbound audio must carry the game's tone and not the
// other program's.

#include <cstdlib>
#include <iostream>

#include "testsupport/pulse.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

using Kind = testsupport::PulseServer::Kind;
class SessionAudioIntegration : public ::testing::TestWithParam<Kind> {};

TEST_P(SessionAudioIntegration, TheGamesToneReachesChromiumAndAnotherProgramsDoesNot) {
  testsupport::PulseServer::Options options;
  options.kind = GetParam();
  testsupport::PulseServer pulse(options);
  if (!pulse.ready()) GTEST_SKIP() << pulse.why_not();
  auto other = pulse.play_tone(1000, 8000, "other");
  testsupport::Child::Options player;
  player.env = pulse.env();
  auto game = GetParam() == Kind::PipeWire
                  ? std::make_unique<testsupport::Child>(
                        std::vector<std::string>{"sh", "-c", pulse.native_player_line(440, 8000, "game")}, player)
                  : pulse.play_tone(440, 8000, "game");
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_session(
      [&](SessionRequest& request) { request.audio_source = GameProcess{static_cast<uint32_t>(game->pid())}; });

  // Packets with sound in them arrive, and the analyser hears the game's tone.
  Json report;
  bool heard = testsupport::eventually(
      [&] {
        report = far.report();
        if (!report.is_object() || !report["audio"].is_object()) return false;
        const Json& a = report["audio"];
        if (a["packetsReceived"].get<int>() < 100 || a["totalSamplesReceived"].get<double>() <= 0) return false;
        // The decoded level: headless Chromium plays nothing out, so its own
        // audioLevel stays 0; the analyser on the received track measures it.
        const Json& sp = report["spectrum"];
        return sp.is_object() && sp["rms"].get<double>() > 0.05 && sp["hz440"].get<double>() > -60;
      },
      60s, 200ms);
  if (!heard) {
    far.stop_stream();
    FAIL() << report.dump() << "\n" << far.log_text() << "\n" << far.browser_stderr();
  }
  const Json& sp = report["spectrum"];
  // The game plays 440 Hz at a quarter of full scale (RMS about 0.17); the other program's 1000 Hz is not there.
  EXPECT_GT(sp["hz440"].get<double>(), sp["hz1000"].get<double>() + 30) << report.dump();
  EXPECT_LT(sp["rms"].get<double>(), 0.4) << report.dump();
  EXPECT_GT(report["video"]["framesDecoded"].get<int>(), 0);

  ASSERT_TRUE(far.stop_stream());
  std::string text = far.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  audio   : the game only (Sending the game's sound only.)\n",
                           "  audio scope    : GameProcessTree on the Device clock: ", "  A/V drift      : first "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  Snapshot s = far.snapshot();
  EXPECT_EQ(s.audio, "Sending the game's sound only.");
  EXPECT_GT(s.audio_packets, 100u);
  EXPECT_EQ(s.stopped_because, "you stopped it");
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionAudioIntegration, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
}  // namespace tamarin
