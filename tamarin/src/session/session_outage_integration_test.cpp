// A whole session through a network outage: a 1280x720 window repainted every
// frame with fresh noise (so the encoder sends what it is asked for) is streamed
// to Chromium as the far end, and every datagram between them passes a relay in
// the test, which for 12 s drops all of them, both ways (the site's HTTPS
// requests go on), and then forwards them again. While nothing comes back the
// status must say so: health reads disconnected once the far end has been silent
// for 3,001 ms, with the stream still live and its link not lost. Once the link
// is back, health returns within 2 s of the far end's first receiver report,
// Chromium decodes again within 3 s, and the outage is no evidence of room: no
// probe starts within 6 s of that first report.

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>

#include "tamarin/link.h"
#include "tamarin/tests/shaped_link_scene.h"
#include "testsupport/sfu_far_end.h"
#include "testsupport/udp_relay.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using testsupport::UdpRelay;
using Clock = std::chrono::steady_clock;

constexpr auto kOutage = 12s;

// An SRTCP datagram whose first packet is a receiver or sender report (its
// header is sent in the clear).
bool is_report(const uint8_t* p, size_t n) { return n >= 8 && (p[0] >> 6) == 2 && (p[1] == 200 || p[1] == 201); }

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(SessionOutage, TheStatusSaysDisconnectedWhileNothingComesBackAndTheStreamRecovers) {
  // The engine is side a, the far end side b.
  std::mutex m;
  UdpRelay relay({});
  ASSERT_TRUE(relay.ok()) << relay.error();
  std::atomic<bool> cut{false};
  std::optional<Clock::time_point> first_report_back;  // the far end's first report towards the engine after the outage
  std::atomic<bool> restored{false};
  relay.drop_when([&](UdpRelay::Side, const uint8_t*, size_t) { return cut.load(); });
  relay.watch([&](UdpRelay::Side to, const uint8_t* p, size_t n) {
    if (to != UdpRelay::Side::a || cut.load() || !restored.load() || !is_report(p, n)) return;
    std::lock_guard lock(m);
    if (!first_report_back) first_report_back = Clock::now();
  });

  testing::NoisyGame game(180s);
  ASSERT_TRUE(game.ok()) << game.why_not();
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.offer_to_far_end = [&](const std::string& sdp) {
    std::optional<testsupport::CandidateAddress> engine;
    std::string out = testsupport::stand_in_candidates(sdp, relay.port(UdpRelay::Side::a), &engine);
    if (engine) relay.set_peer(UdpRelay::Side::a, engine->ip, engine->port);
    return out;
  };
  far.answer_to_engine = [&](const std::string& sdp) {
    std::optional<testsupport::CandidateAddress> browser;
    std::string out = testsupport::stand_in_candidates(sdp, relay.port(UdpRelay::Side::b), &browser);
    if (browser) relay.set_peer(UdpRelay::Side::b, browser->ip, browser->port);
    return out;
  };

  // What the status showed, one line per change of what a page would see.
  std::string course;
  std::string last_line;
  const auto t0 = Clock::now();
  auto look = [&] {
    Snapshot s = far.snapshot();
    std::ostringstream line;
    line << phase_name(s.phase) << " " << health_name(s.health) << " probe " << s.probe_state.value_or("-")
         << " estimate " << (s.estimate_bps ? std::to_string(int(*s.estimate_bps / 1000)) + " kbit/s" : "-")
         << (s.link_lost ? " lost: " + *s.link_lost : "");
    if (line.str() != last_line) {
      last_line = line.str();
      char at[16];
      std::snprintf(at, sizeof at, "%6.2f s  ", seconds(t0, Clock::now()));
      course += at + last_line + "\n";
    }
    return s;
  };
  auto context = [&] { return course + relay.summary() + "\n" + far.log_text() + "\n" + far.browser_stderr(); };

  far.start_stream(game.resolver(), 30s);
  ASSERT_TRUE(far.wait_decoded(60, 90s)) << context();
  // Settled: the probe has an estimate and health is no longer starting.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        Snapshot s = look();
        return s.estimate_bps && s.health != Health::starting && s.health != Health::disconnected;
      },
      30s, 50ms))
      << context();
  const Snapshot before = look();

  // The outage.
  cut = true;
  const auto cut_at = Clock::now();
  std::optional<Clock::time_point> disconnected_at;
  while (Clock::now() - cut_at < kOutage) {
    Snapshot s = look();
    if (!disconnected_at && s.health == Health::disconnected) disconnected_at = Clock::now();
    ASSERT_EQ(s.phase, Phase::live) << context();
    ASSERT_FALSE(s.link_lost) << context();
    if (disconnected_at) {
      ASSERT_EQ(s.health, Health::disconnected) << "it stays so while nothing comes back\n" << context();
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(disconnected_at) << "the status never said the far end was silent\n" << context();
  const double to_disconnected = seconds(cut_at, *disconnected_at);
  // The far end was last heard just before the cut; the mark is 3,001 ms, seen
  // within the stack's 250 ms look and the next 500 ms pass (on a busy machine, later).
  EXPECT_GE(to_disconnected, 2.5) << context();
  EXPECT_LE(to_disconnected, 6.0) << context();

  // The link returns.
  const int decoded_before = far.frames_decoded();
  restored = true;
  cut = false;
  const auto restored_at = Clock::now();
  std::optional<Clock::time_point> healthy_at, decoding_at;
  std::optional<Clock::time_point> report_at;
  bool probed_early = false;
  std::optional<double> estimate_after;
  while (Clock::now() - restored_at < 20s) {
    Snapshot s = look();
    ASSERT_EQ(s.phase, Phase::live) << context();
    ASSERT_FALSE(s.link_lost) << context();
    if (!healthy_at && s.health != Health::disconnected) healthy_at = Clock::now();
    if (!decoding_at && far.frames_decoded() > decoded_before) decoding_at = Clock::now();
    {
      std::lock_guard lock(m);
      report_at = first_report_back;
    }
    if (report_at && Clock::now() - *report_at < 6s && s.probe_state == std::string("probing")) probed_early = true;
    if (report_at && Clock::now() - *report_at >= 6s) {
      estimate_after = s.estimate_bps;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(report_at) << "no report came back from the far end\n" << context();
  ASSERT_TRUE(healthy_at) << "health never came back\n" << context();
  ASSERT_TRUE(decoding_at) << "Chromium never decoded again\n" << context();
  EXPECT_LE(seconds(*report_at, *healthy_at), 2.0) << context();
  EXPECT_LE(seconds(restored_at, *decoding_at), 3.0) << context();
  EXPECT_FALSE(probed_early) << "a probe started within 6 s of the first report after the outage\n" << context();

  ASSERT_TRUE(far.stop_stream(40s)) << context();
  const Snapshot end = far.snapshot();
  EXPECT_EQ(end.stopped_because, "you stopped it") << context();
  EXPECT_FALSE(end.failed) << context();

  std::cout << "disconnected " << to_disconnected << " s after the cut; health back "
            << seconds(*report_at, *healthy_at) << " s after the first report (" << seconds(restored_at, *report_at)
            << " s after the restore); decoding again " << seconds(restored_at, *decoding_at)
            << " s after the restore\nestimate before " << before.estimate_bps.value_or(0) / 1000
            << " kbit/s, 6 s after the first report " << estimate_after.value_or(0) / 1000 << " kbit/s\n"
            << course << relay.summary() << "\n";
}

}  // namespace
}  // namespace tamarin
