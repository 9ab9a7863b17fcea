// The level of the game's sound does not depend on its sink: a stereo tone
// just under full scale, played to a 5.1, a stereo and a mono null sink, is
// captured at the same level (within 0.5 dB) and unclipped, on PulseAudio and
// on PipeWire.

#include <iostream>

#include "testsupport/audio_loopback.h"

namespace platform::audio {
namespace {

using namespace testing;

constexpr int kAmplitude = 32'000;  // -0.2 dBFS

using SinkLevels = ::testing::TestWithParam<Kind>;

TEST_P(SinkLevels, StereoSoundKeepsItsLevelOnSurroundStereoAndMonoSinks) {
  testsupport::PulseServer::Options so;
  so.kind = GetParam();
  testsupport::PulseServer server(so);
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  ASSERT_TRUE(server.add_sink("surround", "front-left,front-right,rear-left,rear-right,front-center,lfe"));
  ASSERT_TRUE(server.add_sink("mono_out", "mono"));
  struct Case {
    std::string sink;
    std::unique_ptr<testsupport::Child> game;
    Opened o;
    Captured c;
  };
  std::vector<Case> cases(3);
  cases[0].sink = "surround";
  cases[1].sink = "test_out";
  cases[2].sink = "mono_out";
  auto tone = server.write_tone(440, kAmplitude, "loud");
  auto sys = pulse_audio_system();
  testsupport::Child::Options opts;
  opts.env = server.env();
  for (auto& c : cases) {
    c.game = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"sh", "-c", testsupport::PulseServer::player_line(tone, c.sink)}, opts);
    c.o = open_loopback(*sys, static_cast<uint32_t>(c.game->pid()));
    ASSERT_TRUE(c.o.capture);
  }
  // All three read at once, each on its own thread as the capture thread would.
  std::vector<std::thread> readers;
  for (auto& c : cases)
    readers.emplace_back([&c] {
      Captured first;
      uint64_t failures = 0;
      if (time_to_tone(c.o, 440, 5s, first, failures)) read_for(c.o, 1000ms, c.c);
    });
  for (auto& t : readers) t.join();
  const double expected = 20 * std::log10(kAmplitude / 32767.0);
  for (auto& c : cases) {
    auto heard = tail(c.c.samples, 24'000);
    double db = sine_level_db(heard);
    int clipped = 0;
    for (int16_t v : heard) clipped += v >= 32767 || v <= -32767;
    std::cout << (GetParam() == Kind::PipeWire ? "PipeWire " : "PulseAudio ") << c.sink << ": " << db << " dBFS, peak "
              << peak(heard) << "\n";
    EXPECT_NEAR(db, expected, 0.5) << c.sink;
    EXPECT_EQ(clipped, 0) << c.sink;
    (void)c.o.client->stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SinkLevels, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), kind_name);

}  // namespace
}  // namespace platform::audio
