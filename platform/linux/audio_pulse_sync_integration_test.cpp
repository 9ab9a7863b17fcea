// The process loopback's stamps against the game's own render position, on
// PulseAudio and on PipeWire: a game plays a click every 250 ms and says when
// the server rendered each one into its sink's mix, by its stream's read
// position; the loopback's packets put each click's first frame at the instant
// their counter positions say. The two agree, captured minus rendered, to
// within 10 ms at the median and within 20 ms from p10 to p90, also when the
// game's stream runs dry now and then, on a sink of a headset's output latency
// and on one of 2.7 s (that latency is the listener's, not the game's), with a
// corked stream open beside the game's, and after the sound server was
// restarted part way (the game connects again, the loopback finds its new
// stream by itself; the clicks after the restart keep to the same bounds on
// their own, with no step left by it). Clicks whose report the game could not
// time soundly (the server slow to answer, the game held up) are left out of
// the comparison; a run that the game's reports or the server's underruns say
// was disturbed is run once more, and the second is judged.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testsupport/click_game.h"
#include "testsupport/click_timing.h"
#include "testsupport/paced_sink.h"

namespace platform::audio {
namespace {

using namespace testing;

class LoopbackSync : public ::testing::TestWithParam<SyncCase> {};

// One run's verdict: empty when it was judged; else what disturbed it, or
// "skip: " and what the test lacks.
struct RunVerdict {
  std::string disturbed;
};

RunVerdict run_case(const SyncCase& c, bool last_run) {
  RunVerdict out;
  testsupport::PulseServer::Options opts;
  opts.kind = c.kind;
  testsupport::PulseServer server(opts);
  if (!server.ready()) {
    out.disturbed = "skip: " + server.why_not();
    return out;
  }
  std::optional<testsupport::PacedSink> sink;
  if (c.sink_ms) {
    std::string why;
    sink = testsupport::paced_sink(server, c.sink_ms, why);
    if (!sink) {
      out.disturbed = "skip: " + why;
      return out;
    }
  }

  ClickGame g;
  g.period_ms = 250;
  g.seconds = c.restart ? 10 : c.sink_ms > 1000 ? 10 : 8;  // a restart's clicks after it are judged on their own
  g.gap_every = c.gap_every;
  g.corked_beside = c.corked_beside;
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
  EXPECT_TRUE(o.capture);
  if (!o.capture) return out;
  Stamped s;
  int64_t back_at = 0;  // the counter when a restarted server was back
  if (c.restart) {
    uint64_t failures = 0;
    read_stamped(o, 3s, s, &failures);
    server.stop();
    read_stamped(o, 300ms, s, &failures);
    // As at the start: a server that cannot be brought up here is the machine's, not the loopback's.
    if (!server.start()) {
      (void)o.client->stop();
      out.disturbed = "skip: the test's sound server did not come back: " + server.why_not();
      return out;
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
  EXPECT_TRUE(game.wait(10s).has_value()) << game.stderr_text();
  const auto reports = click_reports(game.stdout_text());
  if (std::getenv("BT_SHOW_CLICKS")) std::cout << game.stdout_text();
  auto played = click_instants(game.stdout_text());
  auto heard = onsets(s);
  Figures f = compare(heard, played);
  std::cout << sync_case_text(c) << " (the sink's latency " << sink_latency_ms(reports) << " ms): " << f.pairs << " of "
            << played.size() << " clicks heard (" << reports.size() - played.size()
            << " more left out: the game's timing of them slipped), captured minus rendered: median " << f.median
            << " ms, p10 " << f.p10 << " ms, p90 " << f.p90 << " ms\n";
  // The clicks before the restart, and those after it on their own.
  std::map<int, int64_t> played_before, played_after;
  for (const auto& [n, at] : played) (at < back_at ? played_before : played_after)[n] = at;
  std::vector<int64_t> heard_before, heard_after;
  for (int64_t at : heard) (at < back_at ? heard_before : heard_after).push_back(at);
  const Figures before = compare(heard_before, played_before), after = compare(heard_after, played_after);
  if (c.restart)
    std::cout << "  before the restart: " << before.pairs << " of " << played_before.size() << " clicks, median "
              << before.median << " ms; after it: " << after.pairs << " of " << played_after.size()
              << " clicks, median " << after.median << " ms, p10 " << after.p10 << " ms, p90 " << after.p90
              << " ms; each after it:" <<
        [&] {
          std::string t;
          for (double d : after.offsets) t += " " + std::to_string(int(std::lround(d)));
          return t;
        }() << "\n";
  // How soon the sound is handed on: each packet read after its first and its
  // last frame was rendered; an Opus frame leaves when its last frame is read,
  // 20 ms after its first frame was rendered.
  auto median_p90 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::pair{0.0, 0.0} : std::pair{v[v.size() / 2], v[v.size() * 9 / 10]};
  };
  const auto [first_median, first_p90] = median_p90(s.age_ms);
  const auto [last_median, last_p90] = median_p90(s.last_age_ms);
  std::cout << "  a packet is read " << first_median << " ms (median), " << first_p90
            << " ms (p90) after its first frame was rendered, " << last_median << " ms (median), " << last_p90
            << " ms (p90) after its last; rendered to the Opus packet leaving: " << 20 + last_median << " ms (median), "
            << 20 + last_p90 << " ms (p90)\n";
  {
    std::lock_guard lock(m);
    std::cout << "  " << kept << "\n";
  }
  // (A restart loses the clicks written and not yet played.)
  EXPECT_GE(reports.size(), size_t(g.seconds * 1000 / g.period_ms - (c.restart ? 4 : 2)))
      << game.stdout_text() << game.stderr_text();
  // What in the run itself says it cannot be judged: the game's own timing
  // slipped for more than a quarter of the clicks, or its stream ran dry where
  // it did not make it (the server or the game held up, so clicks were lost).
  std::string disturbed;
  if (played.size() < reports.size() * 3 / 4)
    disturbed = "the game's timing slipped for " + std::to_string(reports.size() - played.size()) + " of " +
                std::to_string(reports.size()) + " clicks";
  else if (const int dry = underruns(game.stdout_text()); dry > 0 && f.pairs < played.size() * 3 / 4)
    disturbed = "the server ran the game's stream dry " + std::to_string(dry) + " times";
  if (!disturbed.empty() && !last_run) {
    out.disturbed = disturbed;
    return out;
  }
  if (!disturbed.empty()) std::cout << "  judged although " << disturbed << "\n";
  EXPECT_GE(played.size(), reports.size() * 3 / 4) << "the game could not time its clicks";
  EXPECT_GE(f.pairs, played.size() * 3 / 4) << "clicks heard " << heard.size() << ", played " << played.size();
  if (c.restart) {
    EXPECT_GE(played_after.size(), size_t(10)) << "the game did not play on after the restart";
    EXPECT_GE(after.pairs, played_after.size() * 3 / 4) << "the loopback did not hear the game again";
  }
  EXPECT_LE(std::abs(f.median), 10.0);
  EXPECT_LE(f.p90 - f.p10, 20.0);
  if (c.restart) {
    EXPECT_LE(std::abs(after.median), 10.0) << "a step after the restart";
    EXPECT_LE(after.p90 - after.p10, 20.0);
  }
  return out;
}

TEST_P(LoopbackSync, EachClickIsStampedWithTheInstantTheServerRenderedIt) {
  for (int run = 1; run <= 2; ++run) {
    const RunVerdict r = run_case(GetParam(), run == 2);
    if (r.disturbed.rfind("skip: ", 0) == 0) GTEST_SKIP() << r.disturbed.substr(6);
    if (r.disturbed.empty()) return;
    std::cout << "  the run was disturbed (" << r.disturbed << "): running the case once more\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackSync, ::testing::ValuesIn(sync_cases()),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return sync_case_name(i.param); });
INSTANTIATE_TEST_SUITE_P(Restarts, LoopbackSync, ::testing::ValuesIn(restart_cases()),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return sync_case_name(i.param); });

}  // namespace
}  // namespace platform::audio
