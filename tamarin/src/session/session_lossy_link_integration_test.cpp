// A whole session over a poor network: the test runs itself again in a
// network namespace of its own (`unshare -n`), where `tc netem` drops 5 % of
// the packets on loopback and delays them by 30 ms ± 30 ms; the site, the
// program and Chromium as the far end all talk through it. Chromium keeps
// decoding, the NACKs it sends are answered (what it still counts lost stays
// well under the 5 % the network drops), and its keyframe requests reach the
// encoder.


#include <cstdlib>
#include <regex>

#include "src/session/chromium_far_end.h"
#include "testsupport/netns.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;


TEST(SessionLossyLink, ChromiumKeepsDecodingThroughLossAndJitter) {
  if (!testsupport::in_own_network_namespace("BT_LOSSY_NETNS", "SessionLossyLink.*", {"tc"}, 280s)) return;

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
