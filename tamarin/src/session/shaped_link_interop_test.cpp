// A whole stream through a shaped link: the test re-runs itself in a network
// namespace of its own, where a token-bucket limit on the loopback device
// carries everything between the engine and headless Chromium. The source is
// a window of the test's on an X server of its own, repainted every frame with
// fresh noise, so the encoder sends what it is asked for. Under the limit the
// tuner must step the stream below it while Chromium keeps decoding, and once
// the limit is lifted step it back up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tamarin/tests/shaped_link_scene.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVar = "BT_SHAPED_NETNS";
// The limit: well below what the stream sends unshaped (at its first rung it is asked
// 3.5 Mbit/s, and x264 sends more of the noise), above what it sends a rung lower. A
// machine too busy to encode the window at that rate steps down for itself first; the
// limit then follows what the stream really sends, so the network's part is still shown.
// The ladder's lowest is 2 Mbit/s, so the limit never goes under 2.3 Mbit/s.
constexpr uint32_t kLimitBps = 4'000'000;
constexpr uint32_t kLowestLimitBps = 2'300'000;
// A queue of a few hundred milliseconds: the link delays rather than drops, so
// the far end's reports and ICE checks get through and the connection lives.
std::vector<std::string> shape(uint32_t limit_bps) {
  return {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", std::to_string(limit_bps / 1000) + "kbit",
          "burst", "64kb", "latency", "400ms"};
}
using testing::Course;
using testing::kUnshape;
using testing::tc;

TEST(ShapedLink, TheStreamStepsBelowALimitAndBackUpWhenItIsLifted) {
  if (!testsupport::in_own_network_namespace(kInsideVar, "ShapedLink.*", {"tc", "Xvfb"}, 560s)) return;

  // Inside the namespace: only the loopback device, shaped once the stream runs.
  std::string err;
  if (testsupport::run({"ip", "link", "set", "lo", "up"}, 10s).status != 0) GTEST_SKIP() << "no loopback device";
  if (!tc(shape(kLimitBps), &err)) GTEST_SKIP() << "tc cannot put a token bucket on the loopback device: " << err;
  ASSERT_TRUE(tc(kUnshape, &err)) << err;

  testing::NoisyGame game(560s);
  ASSERT_TRUE(game.ok()) << game.why_not();

  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream(game.resolver(), 30s);

  Course course;
  auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  auto watch = [&](std::chrono::seconds limit, const std::function<bool(const Snapshot&)>& done) {
    return testsupport::eventually(
        [&] {
          Snapshot s = far.snapshot();
          course.note(seconds(), s);
          return done(s);
        },
        limit, 250ms);
  };
  auto fail = [&](const std::string& what) {
    tc(kUnshape, nullptr);
    far.stop_stream();
    return what + "\n" + course.text() + far.report().dump() + "\n" + far.log_text() + "\n" + far.browser_stderr();
  };

  ASSERT_TRUE(far.wait_decoded(30, 90s)) << fail("never decoded");
  // Unshaped, the stream sends about what it is asked for; once it has settled, the
  // limit is set below what it sends.
  // A stream the machine held back climbs again once its encoder keeps up: the limit
  // comes from the most it sent after its first 10 s.
  double sending = 0;
  watch(60s, [&](const Snapshot& s) {
    if (!s.send_bps || !s.operating) return false;
    if (seconds() > 10) sending = std::max(sending, *s.send_bps);
    return sending > kLimitBps / 0.75 || seconds() > 45;
  });
  const uint32_t limit = std::min<uint32_t>(kLimitBps, static_cast<uint32_t>(sending * 0.75 / 100'000) * 100'000);
  ASSERT_GE(limit, kLowestLimitBps) << fail("the window's stream never sent more than " +
                                            std::to_string(kLowestLimitBps / 0.75 / 1e6).substr(0, 4) +
                                            " Mbit/s, so no limit below it leaves the ladder room");
  const size_t lines_before = far.log_lines().size();
  const size_t points_before = course.points.size();
  ASSERT_TRUE(tc(shape(limit), &err)) << fail(err);
  std::cout << "sending " << int(sending / 1000) << " kbit/s at " << autotune::point_text(*far.snapshot().operating)
            << ", limit " << limit / 1000 << " kbit/s" << std::endl;

  // Down below the limit for want of room (the tuner sees the link's loss and
  // delay), and Chromium still decodes there.
  auto network_pressure = [&] {
    auto lines = far.log_lines();
    for (size_t i = lines_before; i < lines.size(); ++i)
      if (lines[i].find("evidence: pressure network") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(watch(180s, [&](const Snapshot& s) {
    return s.phase == Phase::live && s.operating && s.operating->bitrate_bps < limit && network_pressure();
  })) << fail("the stream did not step down under the limit");
  EXPECT_GT(far.snapshot().bitrate_changes, 0u);
  int decoded = far.frames_decoded();
  ASSERT_TRUE(far.wait_decoded(decoded + 60, 60s)) << fail("Chromium stopped decoding under the limit");
  Snapshot still = far.snapshot();
  ASSERT_EQ(still.phase, Phase::live) << fail("the stream ended under the limit");

  // Lifted: the stream climbs past anything it held under the limit (where
  // its probes above the limit were knocked back by loss).
  ASSERT_TRUE(tc(kUnshape, &err)) << fail(err);
  uint32_t highest = still.operating->bitrate_bps;
  for (size_t i = points_before; i < course.points.size(); ++i)
    highest = std::max(highest, course.points[i].second.bitrate_bps);
  ASSERT_TRUE(watch(300s, [&](const Snapshot& s) {
    return s.phase == Phase::live && s.operating && s.operating->bitrate_bps > highest;
  })) << fail("the stream did not step back up");
  decoded = far.frames_decoded();
  EXPECT_TRUE(far.wait_decoded(decoded + 60, 60s)) << "Chromium decodes again";

  ASSERT_TRUE(far.stop_stream(60s));
  std::string text = far.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << course.text() << text;
  for (const char* want : {"  AUTOTUNE ACTIVE", "  probe state    : "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  Snapshot end = far.snapshot();
  EXPECT_EQ(end.stopped_because, "you stopped it");
  std::cout << course.text();
}

}  // namespace
}  // namespace tamarin
