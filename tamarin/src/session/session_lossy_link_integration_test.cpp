// A whole session over a poor network: every datagram between the engine and
// Chromium as the far end (ICE checks, DTLS, media and RTCP, both ways) passes
// a relay in the test that drops 5 % of them at random and holds each one for
// 30 ms ± 30 ms, so they also arrive out of order. The relay puts itself in
// the place of each side's candidates in the offers and answers the site
// passes on; each side knows only the other's stand-in (ICE takes the relay's
// source addresses as peer-reflexive where they differ). Chromium keeps
// decoding, the link is never given up for lost checks, the NACKs it sends are
// answered (what it still counts lost stays well under what the relay dropped),
// and its keyframe requests reach the encoder.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "tamarin/link.h"
#include "testsupport/sfu_far_end.h"
#include "testsupport/udp_relay.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using testsupport::UdpRelay;

// Counts the RTP packets the relay sees more than once towards the far end:
// the engine's answers to NACKs (resent with their own sequence numbers).
class ResendCounter {
 public:
  void see(const uint8_t* p, size_t n) {
    // RTP version 2, and not RTCP (payload types 64–95 when multiplexed), nor STUN or DTLS.
    if (n < 12 || (p[0] >> 6) != 2 || ((p[1] & 0x7f) >= 64 && (p[1] & 0x7f) <= 95)) return;
    const uint64_t ssrc = uint64_t(p[8]) << 24 | uint64_t(p[9]) << 16 | uint64_t(p[10]) << 8 | p[11];
    const uint64_t key = ssrc << 16 | uint64_t(p[2]) << 8 | p[3];
    if (!seen_.insert(key).second) resent++;
  }
  std::atomic<uint64_t> resent{0};

 private:
  std::set<uint64_t> seen_;  // touched only on the relay's thread
};

TEST(SessionLossyLink, ChromiumKeepsDecodingThroughLossAndJitter) {
  // The engine is side a, the far end side b.
  std::mutex m;
  std::string offers_seen;
  ResendCounter resends;
  UdpRelay relay({.loss = 0.05, .delay = 30ms, .jitter = 30ms, .seed = 16});
  ASSERT_TRUE(relay.ok()) << relay.error();
  relay.watch([&](UdpRelay::Side to, const uint8_t* p, size_t n) {
    if (to == UdpRelay::Side::b) resends.see(p, n);
  });

  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.offer_to_far_end = [&](const std::string& sdp) {
    std::optional<testsupport::CandidateAddress> engine;
    std::string out = testsupport::stand_in_candidates(sdp, relay.port(UdpRelay::Side::a), &engine);
    std::lock_guard lock(m);
    if (engine)
      relay.set_peer(UdpRelay::Side::a, engine->ip, engine->port);
    else
      offers_seen += sdp + "\n";
    return out;
  };
  far.answer_to_engine = [&](const std::string& sdp) {
    std::optional<testsupport::CandidateAddress> browser;
    std::string out = testsupport::stand_in_candidates(sdp, relay.port(UdpRelay::Side::b), &browser);
    // Without one, the browser's address is learnt from its first check.
    if (browser) relay.set_peer(UdpRelay::Side::b, browser->ip, browser->port);
    return out;
  };
  auto context = [&] {
    std::lock_guard lock(m);
    return relay.summary() + "\nresent towards the far end: " + std::to_string(resends.resent.load()) + "\n" +
           (offers_seen.empty() ? "" : "offers without a usable candidate:\n" + offers_seen) + far.log_text();
  };

  far.start_stream();
  ASSERT_TRUE(far.wait_decoded(60, 90s)) << context() << "\n" << far.browser_stderr();
  // Twenty more seconds of stream through the lossy link: several rounds of the
  // far end's and the engine's own checks, some of them lost.
  const int decoded = far.frames_decoded();
  std::this_thread::sleep_for(20s);
  // The link holds: a lost check or answer now and then is no reason to give up.
  {
    Snapshot s = far.snapshot();
    ASSERT_EQ(s.phase, Phase::live) << "the stream ended by itself: " << s.stopped_because.value_or("") << "\n"
                                    << context();
    ASSERT_FALSE(s.link_lost) << *s.link_lost << "\n" << context();
  }
  base::json::Json report = far.report();
  const auto& video = report["video"];
  EXPECT_GE(video["framesDecoded"].get<int>(), decoded + 200) << report.dump() << "\n" << context();

  const auto to_far = relay.towards(UdpRelay::Side::b);
  const auto to_engine = relay.towards(UdpRelay::Side::a);
  EXPECT_GT(to_far.dropped, 0u) << context();
  EXPECT_GT(to_engine.dropped, 0u) << context();
  const double received = video["packetsReceived"].get<double>();
  const double lost = video["packetsLost"].get<double>();
  EXPECT_GT(video["nackCount"].get<int>(), 0) << "the relay dropped packets: " << report.dump() << "\n" << context();
  EXPECT_GT(resends.resent.load(), 0u) << "NACKs went unanswered: " << context();
  // Most of what the relay dropped on the way to the browser came again; some
  // of what it dropped was sound, RTCP or the checks, and resends get dropped
  // too, so the two are compared with room to spare.
  EXPECT_LT(lost, 0.025 * received) << "NACKs went unanswered: " << report.dump() << "\n" << context();
  EXPECT_LT(lost, 0.5 * double(to_far.dropped)) << "NACKs went unanswered: " << report.dump() << "\n" << context();

  ASSERT_TRUE(far.stop_stream(40s)) << context();
  const std::string text = far.log_text();
  std::smatch m_asks;
  ASSERT_TRUE(std::regex_search(text, m_asks, std::regex("keyframe asks  : (\\d+)"))) << text;
  report = far.report();
  if (report["video"]["pliCount"].get<int>() > 0) {
    EXPECT_GT(std::stoi(m_asks[1]), 0) << "keyframe requests reach the encoder: " << report.dump() << "\n" << context();
  }
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it") << context();
  EXPECT_EQ(text.find("dropped, waiting"), std::string::npos) << "the link never counts as dropped: " << context();
  std::cout << relay.summary() << "\nresent towards the far end: " << resends.resent.load()
            << "\nthe far end's video: " << report["video"].dump() << "\n";
}

}  // namespace
}  // namespace tamarin
