// A whole stream of the test pattern through the real engine: the real encoders,
// the real WebRTC stack on 127.0.0.1, and a loopback HTTPS stand-in of the site
// whose `create` and `publish` hand the offers to headless Chromium, which
// answers as the SFU would and decodes the video.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "src/session/chromium_session.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

TEST(SessionIntegration, TheTestPatternReachesChromiumAndAStopEndsTheStreamInOrder) {
  if (auto missing = testing::chromium_missing()) GTEST_SKIP() << *missing;
  testing::ChromiumSession cs;
  ASSERT_TRUE(cs.servers_up());
  SessionServices sv;
  sv.rtc_settings.connect_timeout = 15s;
  sv.timing.heartbeat_second = 200ms;
  ASSERT_TRUE(cs.start(sv)) << "Chromium did not come up: " << cs.browser_errors();

  if (!testsupport::eventually([&] { return cs.frames_decoded() >= 60; }, 60s)) {
    cs.stop();
    FAIL() << cs.report().dump() << "\n" << cs.log_text() << "\n" << cs.browser_errors();
  }
  Json report = cs.report();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), 1280);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), 720);
  EXPECT_EQ(cs.started(), 1);
  EXPECT_EQ(cs.snapshot().phase, Phase::live);
  EXPECT_TRUE(testsupport::eventually([&] { return cs.count("heartbeat") >= 1; }, 5s));

  ASSERT_TRUE(cs.stop());
  EXPECT_EQ(cs.outcome(), 1u);

  EXPECT_EQ(cs.count("stop"), 1u);
  EXPECT_EQ(cs.count("redeem"), 1u);
  EXPECT_EQ(cs.count("create"), 1u);
  EXPECT_EQ(cs.count("publish"), 1u);
  size_t heartbeats = cs.count("heartbeat");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cs.count("heartbeat"), heartbeats) << "heartbeats end with the stream";
  {
    auto ops = cs.ops();
    auto stop_at = std::find(ops.begin(), ops.end(), "stop");
    EXPECT_EQ(std::find(stop_at, ops.end(), "heartbeat"), ops.end()) << "no heartbeat after stop";
  }

  Snapshot s = cs.snapshot();
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_GT(s.sent_frames, 60u);
  EXPECT_GT(s.video_packets, 60u);
  EXPECT_EQ(s.output_width, 1280u);

  auto lines = cs.lines();
  std::string text = cs.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want : {"  tracks  : v-1 / a-1", "  link    : connected", "  AUTOTUNE ACTIVE",
                           "  ---- what was actually sent ----", "  framing        : AnnexB",
                           "  ---- where the frames went ----", "reached your Tarn."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\n  Stopped: you stopped it.\n");
  EXPECT_EQ(text.find("lease-xyz"), std::string::npos);
  EXPECT_EQ(text.find(std::string(43, 'k')), std::string::npos);
}

}  // namespace
}  // namespace tamarin
