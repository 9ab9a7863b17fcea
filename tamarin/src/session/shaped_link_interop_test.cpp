// A whole stream through a shaped link: the test re-runs itself in a network
// namespace of its own, where a token-bucket limit on the loopback device
// carries everything between the engine and headless Chromium. Under the limit
// the tuner must step the stream down the ladder (fewer bits, then 30 fps) for
// want of room, and once the limit is lifted step it back up while Chromium
// decodes again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "src/autotune/autotune.h"
#include "src/session/chromium_session.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVar = "BT_SHAPED_NETNS";
// The drawn test pattern (flat stripes and one moving square) is cheap to
// encode: it sends about 0.2 Mbit/s whatever bitrate is asked for, mostly its
// keyframes, which is below the ladder's lowest 2 Mbit/s. So the limit is set
// from what the stream is seen to send at 1280x720 and 60 fps, at this share
// of it: far below the opening 8 Mbit/s and below what the stream sends. The
// queue is short: a deep one holds the far end's reports and ICE checks for
// seconds and the connection fails, where a real uplink would drop.
constexpr double kLimitShare = 0.7;

bool inside_namespace() {
  const char* v = std::getenv(kInsideVar);
  return v && std::string(v) == "1";
}

bool tc(std::vector<std::string> args, std::string* err) {
  args.insert(args.begin(), "tc");
  auto r = testsupport::run(args, 10s);
  if (r.status != 0 && err) *err = r.err;
  return r.status == 0;
}

// The points the status record showed, one entry per change.
struct Course {
  std::vector<std::pair<double, Point>> points;
  void note(double t, const Snapshot& s) {
    if (!s.operating) return;
    if (points.empty() || !(points.back().second == *s.operating)) points.emplace_back(t, *s.operating);
  }
  std::string text() const {
    std::string out;
    for (auto& [t, p] : points) out += std::to_string(int(t)) + " s: " + autotune::point_text(p) + "\n";
    return out;
  }
};

// Disabled: with the drawn pattern as the source the stream cannot get under
// any limit that admits its keyframes, so under the limit the far end's ICE
// checks and reports are lost until the connection fails ("the connection to
// BrightTarn failed") before the limit is lifted. The tuner's steps down are
// seen (3.5 Mbit/s, then 1280x720 at 30 fps); the climb after the lift is not.
// It needs a source whose rate follows the bitrate asked for.
TEST(ShapedLink, DISABLED_TheStreamStepsBelowALimitAndBackUpWhenItIsLifted) {
  if (!inside_namespace()) {
    for (const char* tool : {"unshare", "ip", "tc"})
      if (!testsupport::have_program(tool)) GTEST_SKIP() << tool << " is missing";
    if (auto missing = testing::chromium_missing()) GTEST_SKIP() << *missing;
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    if (testsupport::run({"unshare", "-n", "--", "true"}, 10s).status != 0)
      GTEST_SKIP() << "this sandbox does not allow a network namespace of the test's own";
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    testsupport::Child::Options options;
    options.env[kInsideVar] = "1";
    auto r = testsupport::run({"unshare", "-n", "--", self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=ShapedLink.*"}, 560s, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    if (std::getenv("BT_SHOW_LOG")) std::cout << r.out;
    return;
  }

  // Inside the namespace: only the loopback device, shaped once the stream runs.
  std::string err;
  if (testsupport::run({"ip", "link", "set", "lo", "up"}, 10s).status != 0) GTEST_SKIP() << "no loopback device";

  testing::ChromiumSession cs;
  ASSERT_TRUE(cs.servers_up());
  SessionServices sv;
  sv.rtc_settings.connect_timeout = 30s;
  ASSERT_TRUE(cs.start(sv)) << "Chromium did not come up: " << cs.browser_errors();

  Course course;
  auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  auto watch = [&](std::chrono::seconds limit, const std::function<bool(const Snapshot&)>& done) {
    return testsupport::eventually(
        [&] {
          Snapshot s = cs.snapshot();
          course.note(seconds(), s);
          return done(s);
        },
        limit, 250ms);
  };
  auto fail = [&](const std::string& what) {
    cs.stop();
    return what + "\n" + course.text() + cs.report().dump() + "\n" + cs.log_text() + "\n" + cs.browser_errors();
  };

  ASSERT_TRUE(testsupport::eventually([&] { return cs.frames_decoded() >= 30; }, 90s)) << fail("never decoded");
  // What the stream sends at 1280x720 and 60 fps before the probe raises anything.
  double sending = 0;
  ASSERT_TRUE(watch(60s, [&](const Snapshot& s) {
    if (!s.send_bps || !s.operating || s.operating->fps != 60) return false;
    sending = *s.send_bps;
    return seconds() > 6;
  })) << fail("no send rate");
  const double limit_bps = sending * kLimitShare;
  const std::string rate = std::to_string(int(limit_bps / 1000)) + "kbit";
  if (!tc({"qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "20kb", "latency", "300ms"}, &err)) {
    cs.stop();
    GTEST_SKIP() << "tc could not shape the loopback device: " << err;
  }
  std::cout << "sending " << int(sending / 1000) << " kbit/s, limit " << rate << std::endl;
  // Down the ladder: fewer bits, then a rung down to 30 fps, for want of room.
  bool below = watch(150s, [&](const Snapshot& s) {
    return s.phase == Phase::live && s.operating && s.operating->fps == 30;
  });
  ASSERT_TRUE(below) << fail("the stream did not step down");
  Snapshot low = cs.snapshot();
  EXPECT_GE(low.fps_changes, 1u);
  EXPECT_LT(low.operating->bitrate_bps, 3'500'000u);
  EXPECT_TRUE(low.downgraded_at_ms);
  EXPECT_NE(low.health, Health::excellent) << "a stream below its ceiling is not excellent";
  // The pattern's own rate (about 0.2 Mbit/s, mostly keyframes) does not fall
  // with the ladder, which starts at 2 Mbit/s, so the link stays overloaded and
  // Chromium's decoding is only checked once the limit is lifted.

  // Lifted: the stream climbs again.
  ASSERT_TRUE(tc({"qdisc", "del", "dev", "lo", "root"}, &err)) << err;
  const Point lowest = *low.operating;
  bool up = watch(240s, [&](const Snapshot& s) {
    return s.operating && (s.operating->fps > lowest.fps || s.operating->bitrate_bps > lowest.bitrate_bps);
  });
  ASSERT_TRUE(up) << fail("the stream did not step back up");
  int decoded = cs.frames_decoded();
  EXPECT_TRUE(testsupport::eventually([&] { return cs.frames_decoded() >= decoded + 30; }, 60s))
      << "Chromium decodes again";

  ASSERT_TRUE(cs.stop(60s));
  std::string text = cs.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << course.text() << text;
  for (const char* want : {"  AUTOTUNE ACTIVE", "  evidence: pressure network", "so dropping to Q1 at 1280x720 and 30fps",
                           "  lowest         : 1280x720 @ 30, ", "  probe state    : "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  Snapshot end = cs.snapshot();
  EXPECT_EQ(end.stopped_because, "you stopped it");
  EXPECT_GT(end.bitrate_changes, 0u);
}

}  // namespace
}  // namespace tamarin
