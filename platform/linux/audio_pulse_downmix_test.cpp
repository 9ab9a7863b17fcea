// The fold of a sink's channels into the capture's: the stream's own channels
// pass unchanged, channels the server made up are left out, a true surround
// stream is folded with weights that cannot clip, a fold the server made into
// a mono sink is brought to PulseAudio's level on PipeWire, and NaN is silence.

#include "platform/linux/audio_pulse_downmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace platform::audio::pulse {
namespace {

pa_channel_map map_of(const char* text) {
  pa_channel_map m;
  EXPECT_NE(pa_channel_map_parse(&m, text), nullptr) << text;
  return m;
}

TEST(Downmix, FoldsTheSinksChannelsAtTheLevelTheStreamWasPlayed) {
  const char* surround = "front-left,front-right,rear-left,rear-right,front-center,lfe";
  struct Case {
    const char* sink;
    const char* stream;
    uint16_t out;
    bool pipewire;
    std::vector<std::vector<float>> weights;  // [out][in]
  };
  const float third = 1.0f / (1.0f + 2 * 0.70710678f);
  const float side = 0.70710678f * third;
  for (const Case& c : std::vector<Case>{
           {"front-left,front-right", "front-left,front-right", 2, false, {{1, 0}, {0, 1}}},
           {"front-left,front-right", "front-left,front-right", 1, false, {{0.5f, 0.5f}}},
           // A stereo stream on a 5.1 sink: the made-up centre, rears and LFE are left out.
           {surround, "front-left,front-right", 2, true, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}},
           // A 5.1 stream on a 5.1 sink: every channel, normalised; no LFE.
           {surround, surround, 2, false, {{third, 0, side, 0, side, 0}, {0, third, 0, side, side, 0}}},
           // A stereo stream the server folded into a mono sink.
           {"mono", "front-left,front-right", 2, false, {{1}, {1}}},
           {"mono", "front-left,front-right", 2, true, {{0.70710678f}, {0.70710678f}}},
           // A mono stream spread over a stereo sink.
           {"front-left,front-right", "mono", 2, true, {{1, 0}, {0, 1}}},
       }) {
    Downmix d(map_of(c.sink), map_of(c.stream), c.out, c.pipewire);
    std::string what = std::string(c.stream) + " on " + c.sink + (c.pipewire ? " (PipeWire)" : "");
    ASSERT_EQ(d.out_channels(), c.out) << what;
    ASSERT_EQ(d.in_channels(), c.weights[0].size()) << what;
    for (uint16_t o = 0; o < c.out; ++o)
      for (uint16_t i = 0; i < d.in_channels(); ++i) EXPECT_NEAR(d.weight(o, i), c.weights[o][i], 1e-5) << what;
  }
}

TEST(Downmix, FullScaleEverywhereDoesNotClipAndNaNIsSilence) {
  const char* surround = "front-left,front-right,rear-left,rear-right,front-center,lfe";
  Downmix d(map_of(surround), map_of(surround), 2, false);
  std::vector<float> in = {1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, NAN, NAN, NAN, NAN, NAN, NAN, 4, 0, 0, 0, 0, 0};
  std::vector<int16_t> out;
  d.apply(in.data(), 4, out);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, 32767, -32767, -32767, 0, 0, 32767, 0}));
}

// A channel left out of the fold does not count, whatever it holds.
TEST(Downmix, LeftOutChannelsHoldingNaNOrInfinityDoNotSilenceTheRest) {
  Downmix d(map_of("front-left,front-right,rear-left,rear-right,front-center,lfe"), map_of("front-left,front-right"), 2,
            false);
  std::vector<float> in = {0.5f, -0.5f, NAN, INFINITY, NAN, -INFINITY};
  std::vector<int16_t> out;
  d.apply(in.data(), 1, out);
  EXPECT_EQ(out, (std::vector<int16_t>{16384, -16384}));
}

// The protocol carries positions 0-255; the ones this library has no name for
// are auxiliary channels, and they count as the stream's own when it has them.
TEST(Downmix, PositionsWithoutANameAreAuxiliary) {
  pa_channel_map m = map_of("front-left,front-right,aux0,aux1");
  for (int i : {2, 3}) {
    std::underlying_type_t<pa_channel_position_t> raw = i == 2 ? 64 : 255;
    std::memcpy(&m.map[i], &raw, sizeof raw);
  }
  Downmix d(m, m, 2, false);
  ASSERT_EQ(d.in_channels(), 4);
  for (uint16_t o = 0; o < 2; ++o) {
    EXPECT_NEAR(d.weight(o, 2), 0.25f, 1e-5);
    EXPECT_NEAR(d.weight(o, 3), 0.25f, 1e-5);
    EXPECT_NEAR(d.weight(o, o), 0.5f, 1e-5);
  }
}

}  // namespace
}  // namespace platform::audio::pulse
