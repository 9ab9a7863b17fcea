// A whole stream of the test pattern through the real engine: the real encoders,
// the real WebRTC stack on 127.0.0.1, and a loopback HTTPS stand-in of the site
// whose `create` and `publish` hand the offers to headless Chromium, which
// answers as the SFU would and decodes the video.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/net.h"
#include "src/session/far_end_testing.h"
#include "tamarin/session.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

TEST(SessionIntegration, TheTestPatternReachesChromiumAndAStopEndsTheStreamInOrder) {
  if (auto why = testing::ChromiumFarEnd::missing(); !why.empty()) GTEST_SKIP() << why;
  testing::ChromiumFarEnd far;
  ASSERT_TRUE(far.wait_until_ready()) << far.browser_stderr();

  // The stream thread's own body, with the session over the real engine.
  SessionServices sv;
  sv.rtc_settings.addresses = platform::net::loopback_addresses();
  sv.rtc_settings.connect_timeout = 15s;
  sv.timing.heartbeat_second = 200ms;
  StreamThreadServices services;
  services.run_session = session_runner(sv);

  LogRing ring;
  StatusCell status;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> started{0};
  StreamThreadInput input;
  input.pass = std::string(43, 'k');
  input.site_origin = far.site_origin();
  input.tarn_id = "room-7";
  input.build = "desktop-0.1.3-0123456789abcdef";
  input.resolver = [] { return base::Result<CaptureSource>(TestPattern{}); };
  input.log = new_log_sink(ring);
  input.status = status;
  input.started = [&] { started++; };
  input.running = running;
  std::atomic<bool> done{false};
  uint32_t outcome = 99;
  std::thread stream([&] {
    outcome = run_stream_thread(std::move(input), services);
    done = true;
  });

  Json report;
  bool decoded = testsupport::eventually(
      [&] {
        report = far.report();
        return report.is_object() && report["video"].is_object() &&
               report["video"]["framesDecoded"].get<int>() >= 60;
      },
      60s);
  if (!decoded) {
    running->store(false);
    stream.join();
    auto lines = ring.lines().value_or(std::vector<std::string>{});
    std::string text;
    for (auto& l : lines) text += l + "\n";
    FAIL() << report.dump() << "\n" << text << "\n" << far.browser_stderr();
  }
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), 1280);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), 720);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(status_snapshot(status).phase, Phase::live);
  EXPECT_TRUE(testsupport::eventually([&] { return far.count("heartbeat") >= 1; }, 5s));

  // The shell's stop: clear the flag, mark the phase.
  running->store(false);
  status.write([](Snapshot& s) {
    if (s.phase != Phase::stopped) s.phase = Phase::stopping;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }, 20s));
  stream.join();
  EXPECT_EQ(outcome, 1u);

  EXPECT_EQ(far.count("stop"), 1);
  EXPECT_EQ(far.count("redeem"), 1);
  EXPECT_EQ(far.count("create"), 1);
  EXPECT_EQ(far.count("publish"), 1);
  size_t heartbeats = far.count("heartbeat");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(static_cast<size_t>(far.count("heartbeat")), heartbeats) << "heartbeats end with the stream";
  {
    auto ops = far.ops();
    auto stop_at = std::find(ops.begin(), ops.end(), "stop");
    EXPECT_EQ(std::find(stop_at, ops.end(), "heartbeat"), ops.end()) << "no heartbeat after stop";
  }

  Snapshot s = status_snapshot(status);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_GT(s.sent_frames, 60u);
  EXPECT_GT(s.video_packets, 60u);
  EXPECT_EQ(s.output_width, 1280u);

  auto lines = ring.lines().value_or(std::vector<std::string>{});
  std::string text;
  for (auto& l : lines) text += l + "\n";
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  tracks  : v-1 / a-1", "  link    : connected", "  AUTOTUNE ACTIVE", "  ---- what was actually sent ----",
                           "  framing        : AnnexB", "  ---- where the frames went ----",
                           "reached your Tarn."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\n  Stopped: you stopped it.\n");
  EXPECT_EQ(text.find("lease-xyz"), std::string::npos);
  EXPECT_EQ(text.find(std::string(43, 'k')), std::string::npos);
}

}  // namespace
}  // namespace tamarin
