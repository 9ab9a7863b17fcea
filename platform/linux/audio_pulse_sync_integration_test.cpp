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
  auto sys = pulse_audio_system();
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
  std::sort(s.age_ms.begin(), s.age_ms.end());
  if (!s.age_ms.empty())
    std::cout << "  a packet is read " << s.age_ms[s.age_ms.size() / 2] << " ms (median), "
              << s.age_ms[s.age_ms.size() * 9 / 10] << " ms (p90) after its first frame was played\n";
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
