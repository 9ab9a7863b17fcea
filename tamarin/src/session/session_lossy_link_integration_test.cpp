// A whole session over a poor network: the test runs itself again in a
// network namespace of its own (`unshare -n`), where `tc netem` drops 5 % of
// the packets on loopback and delays them by 30 ms ± 30 ms; the site, the
// program and Chromium as the far end all talk through it. Chromium keeps
// decoding, the NACKs it sends are answered (what it still counts lost stays
// well under the 5 % the network drops), and its keyframe requests reach the
// encoder.

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "src/session/chromium_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVar = "BT_LOSSY_NETNS";

bool inside_namespace() {
  const char* v = std::getenv(kInsideVar);
  return v && std::string(v) == "1";
}

TEST(SessionLossyLink, ChromiumKeepsDecodingThroughLossAndJitter) {
  if (!inside_namespace()) {
    for (const char* tool : {"unshare", "ip", "tc"})
      if (!testsupport::have_program(tool)) GTEST_SKIP() << tool << " is missing";
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    if (testsupport::run({"unshare", "-n", "--", "true"}, 10s).status != 0)
      GTEST_SKIP() << "this sandbox does not allow a network namespace of the test's own";
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    testsupport::Child::Options options;
    options.env[kInsideVar] = "1";
    auto r = testsupport::run({"unshare", "-n", "--", self.string(), "--gtest_filter=SessionLossyLink.*"}, 280s, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }

  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", "5%", "delay", "30ms", "30ms"},
       }) {
    auto r = testsupport::run(cmd, 10s);
    if (r.status != 0) GTEST_SKIP() << "could not set up the test's network: " << cmd[0] << ": " << r.err;
  }

  testing::ChromiumFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream();
  ASSERT_TRUE(far.wait_decoded(60, 90s)) << far.log_text() << "\n" << far.browser_stderr();
  // Ten more seconds of stream through the lossy link.
  const int decoded = far.frames_decoded();
  std::this_thread::sleep_for(10s);
  base::json::Json report = far.report();
  const auto& video = report["video"];
  EXPECT_GE(video["framesDecoded"].get<int>(), decoded + 100) << report.dump();
  const double received = video["packetsReceived"].get<double>();
  const double lost = video["packetsLost"].get<double>();
  EXPECT_GT(video["nackCount"].get<int>(), 0) << "the network dropped packets: " << report.dump();
  EXPECT_LT(lost, 0.025 * received) << "NACKs went unanswered: " << report.dump();

  ASSERT_TRUE(far.stop_stream(40s));
  const std::string text = far.log_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("keyframe asks  : (\\d+)"))) << text;
  if (video["pliCount"].get<int>() > 0) {
    EXPECT_GT(std::stoi(m[1]), 0) << "keyframe requests reach the encoder";
  }
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it");
}

}  // namespace
}  // namespace tamarin
