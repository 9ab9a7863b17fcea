// A whole stream of the test pattern through the real engine: the real encoders,
// the real WebRTC stack on 127.0.0.1, and a loopback HTTPS stand-in of the site
// whose `create` and `publish` hand the offers to headless Chromium, which
// answers as the SFU would and decodes the video.

#include <cstdlib>
#include <iostream>

#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

TEST(SessionIntegration, TheTestPatternReachesChromiumAndAStopEndsTheStreamInOrder) {
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream();
  if (!far.wait_decoded(60)) FAIL() << far.report().dump() << "\n" << far.log_text() << "\n" << far.browser_stderr();
  Json report = far.report();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), 1280);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), 720);
  EXPECT_EQ(far.started(), 1);
  EXPECT_EQ(far.snapshot().phase, Phase::live);
  EXPECT_TRUE(testsupport::eventually([&] { return far.count("heartbeat") >= 1; }, 5s));

  ASSERT_TRUE(far.stop_stream());
  EXPECT_EQ(far.outcome(), 1u);

  EXPECT_EQ(far.count("stop"), 1u);
  EXPECT_EQ(far.count("redeem"), 1u);
  EXPECT_EQ(far.count("create"), 1u);
  EXPECT_EQ(far.count("publish"), 1u);
  size_t heartbeats = far.count("heartbeat");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(far.count("heartbeat"), heartbeats) << "heartbeats end with the stream";
  auto ops = far.ops();
  auto stop_at = std::find(ops.begin(), ops.end(), "stop");
  // A heartbeat that passed its flag check just before teardown may still be in
  // flight when `stop` goes out; none follows it.
  EXPECT_LE(std::count(stop_at, ops.end(), "heartbeat"), 1) << "heartbeats after stop";

  Snapshot s = far.snapshot();
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_GE(s.sent_frames, 60u);  // Chromium decoded 60 of them
  EXPECT_GT(s.video_packets, 60u);
  EXPECT_EQ(s.output_width, 1280u);

  auto lines = far.log_lines();
  std::string text = far.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << text;
  for (const char* want :
       {"  tracks  : v-1 / a-1", "  link    : connected", "  AUTOTUNE ACTIVE", "  ---- what was actually sent ----",
        "  framing        : AnnexB", "  ---- where the frames went ----", "reached your Tarn."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\n  Stopped: you stopped it.\n");
  EXPECT_EQ(text.find("lease-xyz"), std::string::npos);
  EXPECT_EQ(text.find(std::string(43, 'k')), std::string::npos);
}

}  // namespace
}  // namespace tamarin
