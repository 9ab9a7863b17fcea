// The process loopback on a sink whose clock runs 1,000 ppm fast, and on one
// that runs 1,000 ppm slow, for 60 s (as far off as 100 ppm over 10 minutes):
// a pipe sink that the test reads at its set rate. The game clicks every
// 500 ms and says when each click played; the loopback's stamps keep to those
// instants over the whole run: within 10 ms at the median, 20 ms from p10 to
// p90, and no more than 10 ms apart between the first ten seconds and the
// last. The silence put in gaps and the frames dropped are reported.
// BT_DRIFT_SECONDS and BT_DRIFT_PPM set another run (the 10-minute one at
// 100 ppm, say). Where the machine cannot keep the pace, the figures are
// reported and not judged.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "testsupport/click_game.h"
#include "testsupport/click_timing.h"

namespace platform::audio {
namespace {

using namespace testing;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Reads a FIFO at `frames_per_second` (4-byte frames) until stopped; notes how
// far behind its pace it ever fell.
class PacedReader {
 public:
  // The lag is watched from 2 s after the first bytes to `watched` seconds.
  PacedReader(const std::string& path, double frames_per_second, double watched)
      : rate_(frames_per_second), watched_(watched) {
    thread_ = std::thread([this, path] { run(path); });
  }
  ~PacedReader() {
    stop_ = true;
    thread_.join();
  }
  double worst_lag_ms() const { return worst_lag_ms_.load(); }

 private:
  void run(const std::string& path) {
    int fd = -1;
    while (!stop_ && fd < 0) {
      fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    (void)fcntl(fd, F_SETPIPE_SZ, 4096);  // the sink's latency is what the pipe holds
    std::vector<uint8_t> buf(1 << 16);
    // The pace counts from the first bytes the sink hands over.
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t taken = 0;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = start ? std::chrono::duration<double>(now - *start).count() : 0;
      const auto due = start ? uint64_t(elapsed * rate_) : uint64_t(4096);
      while (taken < due) {
        size_t want = std::min<size_t>(buf.size(), size_t(due - taken) * 4);
        ssize_t n = read(fd, buf.data(), want);
        if (n <= 0) break;
        if (!start) {
          start = std::chrono::steady_clock::now();
          break;
        }
        taken += uint64_t(n) / 4;
      }
      if (start && elapsed > 2 && elapsed < watched_) {
        const double lag = double(due - std::min(due, taken)) / rate_ * 1000;
        worst_lag_ms_.store(std::max(worst_lag_ms_.load(), lag));
      }
      std::this_thread::sleep_for(2ms);
    }
    close(fd);
  }

  double rate_, watched_;
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_lag_ms_{0};
  std::thread thread_;
};

class PacedSinkDrift : public ::testing::TestWithParam<int> {};

TEST_P(PacedSinkDrift, TheStampsKeepToThePlayTimesOfASinkThatRunsOff) {
  const int ppm = GetParam() * env_int("BT_DRIFT_PPM", 1000);
  const int seconds = env_int("BT_DRIFT_SECONDS", 60);
  testsupport::PulseServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  const std::string fifo = (server.dir() / "paced.fifo").string();
  auto loaded = server.pactl({"load-module", "module-pipe-sink", "sink_name=paced", "file=" + fifo, "format=s16le",
                              "rate=48000", "channels=2"});
  if (loaded.status != 0) GTEST_SKIP() << "no pipe sink: " << loaded.err;
  ASSERT_EQ(server.pactl({"set-default-sink", "paced"}).status, 0);
  // The game plays for `seconds` (its first click after half a second).
  PacedReader reader(fifo, 48'000 * (1 + ppm * 1e-6), seconds - 1.0);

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
  ASSERT_GE(f.offsets.size(), size_t(seconds)) << "clicks heard";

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
  std::string kept;
  {
    std::lock_guard lock(m);
    for (auto& n : notes)
      if (n.find("kept to its play times") != std::string::npos) kept = n;
  }
  std::cout << ppm << " ppm for " << seconds << " s: captured minus played, median " << f.median << " ms (p10 "
            << f.p10 << ", p90 " << f.p90 << "), first " << first << " ms, last " << last << " ms, worst " << worst
            << " ms; " << kept << "; the reader fell behind its pace by at most " << reader.worst_lag_ms()
            << " ms\n";
  if (reader.worst_lag_ms() > 20) {
    std::cout << "the machine could not keep the sink's pace: the figures are not judged\n";
    return;
  }
  EXPECT_LE(std::abs(f.median), 10.0);
  EXPECT_LE(f.p90 - f.p10, 20.0);
  EXPECT_LE(std::abs(last - first), 10.0) << "no drift from the first ten seconds to the last";
}

INSTANTIATE_TEST_SUITE_P(Clocks, PacedSinkDrift, ::testing::Values(1, -1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param > 0 ? "Fast" : "Slow"; });

}  // namespace
}  // namespace platform::audio
