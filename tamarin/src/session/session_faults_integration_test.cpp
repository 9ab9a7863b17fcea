// Whole sessions through the real engine and stack whose far ends fail: the
// site's heartbeat refused or never answered (the heartbeat thread ends, the
// stream goes on), and the SFU's far end vanishing mid-stream (the stream ends
// as lost, with the stop posted once).

#include <thread>

#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

// The heartbeat fails once; afterwards no heartbeat is posted and Chromium
// keeps decoding until the user stops.
void expect_stream_outlives_heartbeat(testing::SfuFarEnd& far, const std::string& refused_line_start) {
  far.start_stream();
  ASSERT_TRUE(far.wait_decoded(30)) << far.log_text() << "\n" << far.browser_stderr();
  const std::string text_before = far.log_text();
  ASSERT_TRUE(
      testsupport::eventually([&] { return far.log_text().find("  heartbeat refused: ") != std::string::npos; }, 30s))
      << far.log_text();
  const std::string text = far.log_text();
  const size_t at = text.find("  heartbeat refused: ");
  EXPECT_EQ(text.compare(at, refused_line_start.size(), refused_line_start), 0) << text.substr(at, 200);
  EXPECT_EQ(far.count("heartbeat"), 1u);

  // The stream goes on: more frames are decoded, no heartbeat follows.
  const int decoded = far.frames_decoded();
  EXPECT_TRUE(far.wait_decoded(decoded + 60, 60s)) << "decoding stopped at " << far.frames_decoded();
  EXPECT_EQ(far.count("heartbeat"), 1u);
  EXPECT_EQ(far.snapshot().phase, Phase::live);

  ASSERT_TRUE(far.stop_stream());
  Snapshot s = far.snapshot();
  EXPECT_EQ(s.stopped_because, "you stopped it");
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(far.count("stop"), 1u);
}

TEST(SessionFaults, AHeartbeatRefusedWith500EndsOnlyTheHeartbeats) {
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.heartbeat = [](httplib::Response& res) {
    res.status = 500;
    res.set_content("busy\n", "text/plain");
  };
  expect_stream_outlives_heartbeat(far, "  heartbeat refused: 500: busy\n");
}

TEST(SessionFaults, AHeartbeatThatIsNeverAnsweredEndsOnlyTheHeartbeats) {
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  std::atomic<bool> leaving{false};
  far.heartbeat = [&](httplib::Response& res) {
    // Longer than the 5-second deadline (and cut short when the test ends).
    for (int i = 0; i < 80 && !leaving; ++i) std::this_thread::sleep_for(100ms);
    res.set_content("{}", "application/json");
  };
  expect_stream_outlives_heartbeat(far, "  heartbeat refused: Operation timed out after ");
  leaving = true;
}

TEST(SessionFaults, TheFarEndVanishingEndsTheStreamAsLost) {
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream();
  ASSERT_TRUE(far.wait_decoded(30)) << far.log_text() << "\n" << far.browser_stderr();
  far.kill_browser();
  // Nobody answers any more: the link is found lost and the stream ends by itself.
  ASSERT_TRUE(far.wait_ended(90s)) << far.log_text();
  Snapshot s = far.snapshot();
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_TRUE(s.failed);
  ASSERT_TRUE(s.link_lost) << far.log_text();
  EXPECT_EQ(far.count("stop"), 1u);
  // First the silence is reported as a drop, then the link is given up.
  EXPECT_NE(far.log_text().find("  link    : dropped, waiting to see if it comes back\n"), std::string::npos)
      << far.log_text();
  auto lines = far.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "  Your Tarn stopped receiving. Start Tamarin again to carry on.\n");
}

}  // namespace
}  // namespace tamarin
