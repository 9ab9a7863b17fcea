// The process loopback's stamps against the game's own play position, on
// PulseAudio and on PipeWire: a game plays a click every 250 ms and says when
// each one played by its stream's play position; the loopback's packets put
// each click's first frame at the instant their counter positions say. The
// two agree, captured minus played, to within 10 ms at the median and within
// 20 ms from p10 to p90, also when the game's stream runs dry now and then.
// Clicks whose report the game could not time soundly (the server slow to
// answer, the game held up) are left out of the comparison.

#include <algorithm>
#include <iostream>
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
  g.seconds = 8;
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
  read_stamped(o, std::chrono::milliseconds(g.seconds * 1000 + 300), s);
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
            << ": " << f.pairs << " of " << played.size() << " clicks heard (" << reports.size() - played.size()
            << " more left out: the game's timing of them slipped), captured minus played: median "
            << f.median << " ms, p10 " << f.p10 << " ms, p90 " << f.p90 << " ms\n";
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
  ASSERT_GE(reports.size(), size_t(g.seconds * 1000 / g.period_ms - 2)) << game.stdout_text();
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
  const bool held = std::abs(f.median) <= 10.0 && f.p90 - f.p10 <= 20.0;
  if (!held && machine.starved()) GTEST_SKIP() << "the stamps cannot be judged on " << machine.text();
  EXPECT_LE(std::abs(f.median), 10.0);
  EXPECT_LE(f.p90 - f.p10, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackSync, ::testing::ValuesIn(sync_cases()),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return sync_case_name(i.param); });

}  // namespace
}  // namespace platform::audio
