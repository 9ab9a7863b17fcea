// The process loopback on a sink whose clock runs 5,000 ppm fast, and on one
// that runs 5,000 ppm slow, for 60 s: a pipe sink that the test reads at its
// set rate (paced_sink.h). The game clicks every 500 ms and says when each
// click was rendered; the loopback's stamps keep to those instants over the
// whole run: every click within 10 ms, 20 ms from p10 to p90, no more than
// 10 ms apart between the first ten seconds and the last, and the rate is
// followed without a gap, a drop or a piece placed anew.
// BT_DRIFT_SECONDS and BT_DRIFT_PPM set another run (the 10-minute one at
// 100 ppm, say). A run in which the test's reader could not keep the sink's
// pace is run once more.

#include <cstdio>
#include <iostream>
#include <mutex>

#include "testsupport/click_game.h"
#include "testsupport/click_timing.h"
#include "testsupport/paced_sink.h"

namespace platform::audio {
namespace {

using namespace testing;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// The mix's figures from its closing note: silence put in gaps, frames
// dropped, pieces placed anew.
struct Kept {
  unsigned long long inserted = 0, dropped = 0, replaced = 0;
  bool read = false;
};
Kept kept_of(const std::string& note) {
  Kept k;
  const auto at = note.find(": ");
  k.read =
      at != std::string::npos &&
      std::sscanf(note.c_str() + at + 2, "%llu frames of silence in gaps, %llu frames dropped, %llu pieces placed anew",
                  &k.inserted, &k.dropped, &k.replaced) == 3;
  return k;
}

class PacedSinkDrift : public ::testing::TestWithParam<int> {};

TEST_P(PacedSinkDrift, TheStampsKeepToTheRenderTimesOfASinkThatRunsOff) {
  const int ppm = GetParam() * env_int("BT_DRIFT_PPM", 5000);
  const int seconds = env_int("BT_DRIFT_SECONDS", 60);
  // A run whose reader could not keep the sink's pace says nothing of the
  // loopback (the sink itself stalled and then rendered in a burst): the cause
  // is printed and the case run again, up to three runs; the last is judged.
  for (int run = 1;; ++run) {
    testsupport::PulseServer server;
    if (!server.ready()) GTEST_SKIP() << server.why_not();
    // The game plays for `seconds` (its first click after half a second).
    std::string why;
    auto sink = testsupport::paced_sink(server, 0, why, ppm, seconds - 1.0);
    if (!sink) GTEST_SKIP() << why;

    ClickGame g;
    g.period_ms = 500;
    g.seconds = seconds;
    testsupport::Child::Options child;
    child.env = click_game_env(g);
    for (auto& [k, v] : server.env()) child.env[k] = v;
    testsupport::Child game({"/proc/self/exe"}, child);
    std::mutex m;
    std::vector<std::string> notes;
    auto sys = pulse_audio_system(nullptr, [&](const std::string& line) {
      std::lock_guard lock(m);
      notes.push_back(line);
    });
    Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
    ASSERT_TRUE(o.capture);
    Stamped s;
    read_stamped(o, std::chrono::milliseconds(seconds * 1000 + 500), s);
    (void)o.client->stop();
    ASSERT_TRUE(game.wait(10s).has_value()) << game.stderr_text();
    Figures f = compare(onsets(s), click_instants(game.stdout_text()));

    // The first and the last ten seconds, and the worst click.
    auto median_of = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const size_t ten = std::min<size_t>(20, f.offsets.size() / 2);
    const double first = median_of({f.offsets.begin(), f.offsets.begin() + std::ptrdiff_t(ten)});
    const double last = median_of({f.offsets.end() - std::ptrdiff_t(ten), f.offsets.end()});
    double worst = 0;
    for (double d : f.offsets) worst = std::max(worst, std::abs(d));
    std::string note;
    {
      std::lock_guard lock(m);
      for (auto& n : notes)
        if (n.find("kept to its play times") != std::string::npos) note = n;
    }
    const double lag = sink->reader->worst_lag_ms();
    std::cout << ppm << " ppm for " << seconds << " s (run " << run << "): captured minus rendered, median " << f.median
              << " ms (p10 " << f.p10 << ", p90 " << f.p90 << "), first " << first << " ms, last " << last
              << " ms, worst " << worst << " ms; " << note << "; the reader fell behind its pace by at most " << lag
              << " ms\n";
    if (lag > 20 && run < 3) {
      std::cout << "the test's reader fell " << lag << " ms behind the sink's pace, so the sink's clock was not the "
                << "one set: running the case again\n";
      continue;
    }
    ASSERT_GE(f.offsets.size(), size_t(seconds)) << "clicks heard";
    EXPECT_LE(std::abs(f.median), 10.0);
    EXPECT_LE(f.p90 - f.p10, 20.0);
    EXPECT_LE(worst, 10.0) << "every click within 10 ms";
    EXPECT_LE(std::abs(last - first), 10.0) << "no drift from the first ten seconds to the last";
    const Kept k = kept_of(note);
    ASSERT_TRUE(k.read) << "the mix's figures: " << note;
    EXPECT_EQ(k.replaced, 0u) << "the rate followed without placing anything anew";
    EXPECT_EQ(k.inserted, 0u) << "no gap";
    EXPECT_EQ(k.dropped, 0u) << "nothing dropped";
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PacedSinkDrift, ::testing::Values(1, -1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param > 0 ? "Fast" : "Slow"; });

}  // namespace
}  // namespace platform::audio
