// The game's sound through the whole engine: a private PulseAudio server of the
// test, a child of the test playing a steady 440 Hz tone as the "game" and
// another program playing 1000 Hz at the same time; the session captures the
// game's process tree, encodes Opus and publishes it beside the video to
// headless Chromium, whose inbound audio must carry the game's tone and not the
// other program's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/net.h"
#include "src/session/far_end_testing.h"
#include "tamarin/session.h"
#include "testsupport/pulse.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

std::string joined(const LogRing& ring) {
  std::string text;
  for (auto& l : ring.lines().value_or(std::vector<std::string>{})) text += l + "\n";
  return text;
}

TEST(SessionAudioIntegration, TheGamesToneReachesChromiumAndAnotherProgramsDoesNot) {
  if (auto why = testing::ChromiumFarEnd::missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << pulse.why_not();
  auto other = pulse.play_tone(1000, 8000, "other");
  auto game = pulse.play_tone(440, 8000, "game");
  testing::ChromiumFarEnd far;
  ASSERT_TRUE(far.wait_until_ready()) << far.browser_stderr();

  SessionServices sv;
  sv.rtc_settings.addresses = platform::net::loopback_addresses();
  sv.rtc_settings.connect_timeout = 15s;
  sv.timing.heartbeat_second = 200ms;

  LogRing ring;
  StatusCell status;
  auto running = std::make_shared<std::atomic<bool>>(true);
  SessionRequest request;
  request.source_label = "the test pattern";
  request.pass = std::string(43, 'k');
  request.site_origin = far.site_origin();
  request.build = "desktop-0.1.3-0123456789abcdef";
  request.tarn_id = "room-7";
  request.source = TestPattern{};
  request.audio_source = GameProcess{static_cast<uint32_t>(game->pid())};
  std::atomic<bool> done{false};
  std::thread stream([&] {
    (void)run_session(request, LastLineSink(new_log_sink(ring)), running, status, [] {}, sv);
    done = true;
  });
  auto finish = [&] {
    running->store(false);
    stream.join();
  };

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
    finish();
    FAIL() << report.dump() << "\n" << joined(ring) << "\n" << far.browser_stderr();
  }
  const Json& sp = report["spectrum"];
  // The game plays 440 Hz at a quarter of full scale (RMS about 0.17); the other program's 1000 Hz is not there.
  EXPECT_GT(sp["hz440"].get<double>(), sp["hz1000"].get<double>() + 30) << report.dump();
  EXPECT_LT(sp["rms"].get<double>(), 0.4) << report.dump();
  EXPECT_GT(report["video"]["framesDecoded"].get<int>(), 0);

  finish();
  std::string text = joined(ring);
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  audio   : the game only (Sending the game's sound only.)\n",
                           "  audio scope    : GameProcessTree on the Device clock: ", "  A/V drift      : first "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  Snapshot s = status_snapshot(status);
  EXPECT_EQ(s.audio, "Sending the game's sound only.");
  EXPECT_GT(s.audio_packets, 100u);
  EXPECT_EQ(s.stopped_because, "you stopped it");
}

}  // namespace
}  // namespace tamarin
