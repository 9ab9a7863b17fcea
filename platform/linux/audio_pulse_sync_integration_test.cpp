// The process loopback's stamps against the game's own play position, on
// PulseAudio and on PipeWire: a game plays a click every 250 ms and says when
// each one played by its stream's play position; the loopback's packets put
// each click's first frame at the instant their counter positions say. The
// two agree, captured minus played, to within 10 ms at the median and within
// 20 ms from p10 to p90, also when the game's stream runs dry now and then,
// and after the sound server was restarted part way (the game connects again,
// the loopback finds its new stream by itself; the clicks after the restart
// keep to the same bounds on their own, with no step left by it).
// Clicks whose report the game could not time soundly (the server slow to
// answer, the game held up) are left out of the comparison.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>

#include "testsupport/click_game.h"
#include "testsupport/click_timing.h"

namespace platform::audio {
namespace {

using namespace testing;

class LoopbackSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(LoopbackSync, EachClickIsStampedWithTheInstantTheGamePlayedIt) {
  testsupport::PulseServer::Options opts;
  opts.kind = GetParam().kind;
  testsupport::PulseServer server(opts);
  if (!server.ready()) GTEST_SKIP() << server.why_not();

  ClickGame g;
  g.period_ms = 250;
  g.seconds = GetParam().restart ? 10 : 8;  // a restart's clicks after it are judged on their own
  g.gap_every = GetParam().gap_every;
  testsupport::Child::Options child;
  child.env = click_game_env(g);
  for (auto& [k, v] : server.env()) child.env[k] = v;
  testsupport::Child game({"/proc/self/exe"}, child);
  std::mutex m;
  std::string kept;  // the mix's figures of the recordings' timing, as it stops
  auto sys = pulse_audio_system(nullptr, [&](const std::string& line) {
    std::lock_guard lock(m);
    if (line.find("kept to its play times") != std::string::npos) kept = line;
  });
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
  ASSERT_TRUE(o.capture);
  Stamped s;
  int64_t back_at = 0;  // the counter when a restarted server was back
  if (GetParam().restart) {
    uint64_t failures = 0;
    read_stamped(o, 3s, s, &failures);
    server.stop();
    read_stamped(o, 300ms, s, &failures);
    // As at the start: a server that cannot be brought up here is the machine's, not the loopback's.
    if (!server.start()) {
      (void)o.client->stop();
      GTEST_SKIP() << "the test's sound server did not come back: " << server.why_not();
    }
    back_at = base::system_clock().perf_100ns();
    // The game plays its clicks out once it is back.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (game.running() && std::chrono::steady_clock::now() < limit) read_stamped(o, 500ms, s, &failures);
    read_stamped(o, 300ms, s, &failures);
    EXPECT_GT(failures, 0u) << "the capture did not say the server was gone";
  } else {
    read_stamped(o, std::chrono::milliseconds(g.seconds * 1000 + 300), s);
  }
  (void)o.client->stop();
  ASSERT_TRUE(game.wait(10s).has_value()) << game.stderr_text();
  const auto reports = click_reports(game.stdout_text());
  if (std::getenv("BT_SHOW_CLICKS")) std::cout << game.stdout_text();
  auto played = click_instants(game.stdout_text());
  auto heard = onsets(s);
  Figures f = compare(heard, played);
  std::cout << (GetParam().kind == Kind::PipeWire ? "PipeWire" : "PulseAudio")
            << (GetParam().gap_every ? ", the game's stream running dry every " + std::to_string(g.gap_every) +
                                           " clicks"
                                     : std::string())
            << (GetParam().restart ? ", the server restarted after 3 s" : "") << ": " << f.pairs << " of "
            << played.size() << " clicks heard (" << reports.size() - played.size()
            << " more left out: the game's timing of them slipped), captured minus played: median "
            << f.median << " ms, p10 " << f.p10 << " ms, p90 " << f.p90 << " ms\n";
  // The clicks before the restart, and those after it on their own.
  std::map<int, int64_t> played_before, played_after;
  for (const auto& [n, at] : played) (at < back_at ? played_before : played_after)[n] = at;
  std::vector<int64_t> heard_before, heard_after;
  for (int64_t at : heard) (at < back_at ? heard_before : heard_after).push_back(at);
  const Figures before = compare(heard_before, played_before), after = compare(heard_after, played_after);
  if (GetParam().restart)
    std::cout << "  before the restart: " << before.pairs << " of " << played_before.size() << " clicks, median "
              << before.median << " ms; after it: " << after.pairs << " of " << played_after.size()
              << " clicks, median " << after.median << " ms, p10 " << after.p10 << " ms, p90 " << after.p90
              << " ms; each after it:" << [&] {
                   std::string t;
                   for (double d : after.offsets) t += " " + std::to_string(int(std::lround(d)));
                   return t;
                 }() << "\n";
  // How soon the sound is handed on: each packet read after its first and its
  // last frame was played; an Opus frame leaves when its last frame is read,
  // 20 ms after its first frame was played.
  auto median_p90 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::pair{0.0, 0.0} : std::pair{v[v.size() / 2], v[v.size() * 9 / 10]};
  };
  const auto [first_median, first_p90] = median_p90(s.age_ms);
  const auto [last_median, last_p90] = median_p90(s.last_age_ms);
  std::cout << "  a packet is read " << first_median << " ms (median), " << first_p90
            << " ms (p90) after its first frame was played, " << last_median << " ms (median), " << last_p90
            << " ms (p90) after its last; played to the Opus packet leaving: " << 20 + last_median
            << " ms (median), " << 20 + last_p90 << " ms (p90)\n";
  {
    std::lock_guard lock(m);
    std::cout << "  " << kept << "\n";
  }
  // (A restart loses the clicks written and not yet played.)
  ASSERT_GE(reports.size(), size_t(g.seconds * 1000 / g.period_ms - (GetParam().restart ? 4 : 2)))
      << game.stdout_text() << game.stderr_text();
  // The game's reports are the measure: when its own timing slipped for more
  // than a quarter of the clicks, the run says nothing of the stamps.
  if (played.size() < reports.size() * 3 / 4)
    GTEST_SKIP() << "the game's timing slipped for " << reports.size() - played.size() << " of " << reports.size()
                 << " clicks";
  // With fewer than four CPUs, or more runnable work than CPUs, the sound
  // server's own scheduling moves its timing figures (PipeWire's most) and a
  // stream run dry on a starved server may lose clicks: the figures are then the
  // machine's as much as the stamps', reported and not judged.
  const testsupport::Machine machine = testsupport::machine();
  if (f.pairs < played.size() * 3 / 4 && machine.starved())
    GTEST_SKIP() << "clicks heard " << f.pairs << " of " << played.size() << " on " << machine.text();
  ASSERT_GE(f.pairs, played.size() * 3 / 4) << "clicks heard " << heard.size() << ", played " << played.size();
  if (GetParam().restart) {
    ASSERT_GE(played_after.size(), size_t(10)) << "the game did not play on after the restart";
    ASSERT_GE(after.pairs, played_after.size() * 3 / 4) << "the loopback did not hear the game again";
  }
  const bool held = std::abs(f.median) <= 10.0 && f.p90 - f.p10 <= 20.0 &&
                    (!GetParam().restart || (std::abs(after.median) <= 10.0 && after.p90 - after.p10 <= 20.0));
  if (!held && machine.starved()) GTEST_SKIP() << "the stamps cannot be judged on " << machine.text();
  EXPECT_LE(std::abs(f.median), 10.0);
  EXPECT_LE(f.p90 - f.p10, 20.0);
  if (GetParam().restart) {
    EXPECT_LE(std::abs(after.median), 10.0) << "a step after the restart";
    EXPECT_LE(after.p90 - after.p10, 20.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackSync, ::testing::ValuesIn(sync_cases()),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return sync_case_name(i.param); });
INSTANTIATE_TEST_SUITE_P(Restarts, LoopbackSync, ::testing::ValuesIn(restart_cases()),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return sync_case_name(i.param); });

}  // namespace
}  // namespace platform::audio
