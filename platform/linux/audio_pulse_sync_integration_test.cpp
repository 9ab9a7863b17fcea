// The process loopback's stamps against the game's own play position, on
// PulseAudio and on PipeWire: a game plays a click every 250 ms and says when
// each one played by its stream's play position; the loopback's packets put
// each click's first frame at the instant their counter positions say. The
// two agree, captured minus played, to within 10 ms at the median and within
// 20 ms from p10 to p90, also when the game's stream runs dry now and then.

#include <algorithm>
#include <iostream>

#include "linux/audio_pulse_click_game.h"
#include "linux/audio_pulse_test_support.h"

namespace platform::audio {
namespace {

using namespace testing;

struct Stamped {
  std::vector<int16_t> left;       // the left channel
  std::vector<int64_t> qpc;        // each frame's instant (100 ns)
  std::vector<double> age_ms;      // how long after its first frame was played each packet was read
};

// Reads for `span`; every frame with the instant its packet's position gives.
void read_stamped(Opened& o, std::chrono::milliseconds span, Stamped& out) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (o.event->wait(200ms) != WAIT_OBJECT_0) continue;
    for (;;) {
      auto n = o.capture->get_next_packet_size();
      ASSERT_TRUE(n.ok()) << n.status.text();
      if (n.value == 0) break;
      auto b = o.capture->get_buffer();
      ASSERT_TRUE(b.ok());
      ASSERT_TRUE(b.value.qpc_position.has_value());
      const int64_t now = base::system_clock().perf_100ns();
      out.age_ms.push_back(double(now - int64_t(*b.value.qpc_position)) / 1e4);
      for (uint32_t i = 0; i < b.value.frames; ++i) {
        int16_t v = 0;
        if (b.value.data) std::memcpy(&v, b.value.data + size_t(i) * 4, 2);
        out.left.push_back(v);
        out.qpc.push_back(int64_t(*b.value.qpc_position) + int64_t(i) * 10'000'000 / 48'000);
      }
      ASSERT_TRUE(o.capture->release_buffer(b.value.frames).is_ok());
    }
  }
}

// The instants of the clicks' first frames: a loud frame after at least 50 ms of quiet.
std::vector<int64_t> onsets(const Stamped& s) {
  std::vector<int64_t> out;
  size_t quiet = 0;
  for (size_t i = 0; i < s.left.size(); ++i) {
    if (std::abs(int(s.left[i])) > 2'000) {
      if (quiet >= 2'400) out.push_back(s.qpc[i]);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

struct Figures {
  size_t pairs = 0;
  double median = 0, p10 = 0, p90 = 0;  // ms, captured minus played
};

// Each onset paired with the game's instant nearest to it (within 100 ms).
Figures compare(const std::vector<int64_t>& heard, const std::map<int, int64_t>& played) {
  std::vector<double> d;
  for (int64_t h : heard) {
    double best = 1e9;
    for (const auto& [n, p] : played)
      if (std::abs(double(h - p)) < std::abs(best)) best = double(h - p);
    if (std::abs(best) < 1e6) d.push_back(best / 1e4);
    if (std::getenv("BT_SHOW_CLICKS")) std::cout << "  click at " << h / 10'000 << " ms: " << best / 1e4 << " ms\n";
  }
  Figures f;
  f.pairs = d.size();
  if (d.empty()) return f;
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[std::min(d.size() - 1, size_t(q * double(d.size())))]; };
  f.median = at(0.5);
  f.p10 = at(0.1);
  f.p90 = at(0.9);
  return f;
}

struct SyncCase {
  Kind kind;
  int gap_every;
};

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
  auto played = click_instants(game.stdout_text());
  auto heard = onsets(s);
  Figures f = compare(heard, played);
  std::cout << (GetParam().kind == Kind::PipeWire ? "PipeWire" : "PulseAudio")
            << (GetParam().gap_every ? ", the game's stream running dry every " + std::to_string(g.gap_every) +
                                           " clicks"
                                     : std::string())
            << ": " << f.pairs << " of " << played.size() << " clicks heard, captured minus played: median "
            << f.median << " ms, p10 " << f.p10 << " ms, p90 " << f.p90 << " ms\n";
  std::sort(s.age_ms.begin(), s.age_ms.end());
  if (!s.age_ms.empty())
    std::cout << "  a packet is read " << s.age_ms[s.age_ms.size() / 2] << " ms (median), "
              << s.age_ms[s.age_ms.size() * 9 / 10] << " ms (p90) after its first frame was played\n";
  ASSERT_GE(f.pairs, played.size() * 3 / 4) << "clicks heard " << heard.size() << ", played " << played.size();
  EXPECT_LE(std::abs(f.median), 10.0);
  EXPECT_LE(f.p90 - f.p10, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackSync,
                         ::testing::Values(SyncCase{Kind::PulseAudio, 0}, SyncCase{Kind::PulseAudio, 3},
                                           SyncCase{Kind::PipeWire, 0}, SyncCase{Kind::PipeWire, 3}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                           return std::string(i.param.kind == Kind::PipeWire ? "PipeWire" : "PulseAudio") +
                                  (i.param.gap_every ? "RunningDry" : "");
                         });

}  // namespace
}  // namespace platform::audio
