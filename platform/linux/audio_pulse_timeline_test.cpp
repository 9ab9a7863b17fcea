#include "platform/linux/audio_pulse_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace platform::audio::pulse {
namespace {

// Mono frames numbered from `first`: sample i is first + i.
std::vector<int16_t> ramp(int first, size_t frames) {
  std::vector<int16_t> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = static_cast<int16_t>(first + int(i));
  return v;
}

std::vector<int32_t> take(PlacedSamples& p, int64_t from, size_t frames, bool* any = nullptr) {
  std::vector<int32_t> sum(frames * p.channels(), 0);
  bool got = p.take(from, frames, sum.data());
  if (any) *any = got;
  return sum;
}

TEST(PlacedSamples, PiecesThatFollowOnAreLaidOutUnchangedWhereTheyWerePlayed) {
  PlacedSamples p(1);
  auto a = ramp(1, 480), b = ramp(481, 480);
  p.put(1000, a.data(), a.size());
  p.put(1480, b.data(), b.size());
  bool any = false;
  auto before = take(p, 500, 500, &any);
  EXPECT_FALSE(any) << "nothing was played before 1000";
  auto got = take(p, 1000, 958);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i) + 1) << i;
  EXPECT_EQ(p.inserted(), 0u);
  EXPECT_EQ(p.dropped(), 0u);
  EXPECT_EQ(p.step(), 1.0);
}

// Where a piece was played decides: a gap stays silent, samples whose place the
// mix has passed are dropped, an earlier place takes over what is not mixed yet.
TEST(PlacedSamples, GapsStaySilentAndLateSamplesAreDroppedNotDelayed) {
  PlacedSamples p(1);
  auto a = ramp(1, 480), b = ramp(1001, 480);
  p.put(0, a.data(), a.size());
  p.put(480 + 960, b.data(), b.size());  // the game's stream ran dry for 20 ms
  EXPECT_EQ(p.inserted(), 960u + 2) << "the gap, and the two frames the interpolation held";
  auto got = take(p, 0, 1900);
  EXPECT_EQ(got[100], 101);
  EXPECT_EQ(got[700], 0);
  EXPECT_EQ(got[1440], 1001) << "the piece after the gap lands where it was played";

  PlacedSamples late(1);
  auto c = ramp(1, 480), d = ramp(481, 480);
  late.put(0, c.data(), c.size());
  (void)take(late, 0, 478);
  bool any = true;
  (void)take(late, 2000, 100, &any);  // the mix went on past where the recording is
  EXPECT_FALSE(any);
  late.put(1600, d.data(), d.size());  // its place starts 400 frames before the mix
  auto rest = take(late, 2000, 50);
  EXPECT_EQ(rest[0], 481 + 400) << "the frames placed before the mix are gone, the rest keep their places";
  EXPECT_GE(late.dropped(), 400u);

  PlacedSamples over(1);
  auto e = ramp(1, 960), f = ramp(5001, 480);
  over.put(0, e.data(), e.size());
  over.put(480, f.data(), f.size());  // placed again 480 frames earlier than the samples end
  auto mixed = take(over, 0, 958);
  EXPECT_EQ(mixed[479], 480);
  EXPECT_EQ(mixed[480], 5001);
}

// A sink whose clock runs 1,000 ppm fast or slow for 60 s, its pieces stamped
// where they were played: the laid-out samples keep to those instants without
// a gap or a drop, and a tone through the correction has no step in it.
TEST(PlacedSamples, FollowsASinkClockThatRunsOffTheSystemsWithoutABreak) {
  for (double ppm : {1000.0, -1000.0}) {
    PlacedSamples p(1);
    const double rate = 1 + ppm * 1e-6;  // the sink's frames per timeline frame
    const size_t piece = 480;
    double worst = 0, largest_step = 0;
    int64_t mixed = 0;
    int32_t last = 0;
    bool have_last = false;
    uint64_t n = 0;
    for (int k = 0; k < 6000; ++k) {
      std::vector<int16_t> s(piece);
      for (size_t i = 0; i < piece; ++i, ++n) s[i] = int16_t(std::lrint(8000 * std::sin(2 * M_PI * 1000 * n / 48000.0)));
      const double played = double(k) * piece / rate;  // the sink's frame k * piece, on the timeline
      if (k > 100) worst = std::max(worst, std::abs(p.next_place() - played));
      p.put(played, s.data(), piece);
      // The mix, 30 ms behind.
      const auto due = int64_t(played) - 1440 - mixed;
      if (due > 0) {
        auto out = take(p, mixed, size_t(due));
        for (int32_t v : out) {
          if (have_last) largest_step = std::max(largest_step, double(std::abs(v - last)));
          last = v;
          have_last = true;
        }
        mixed += due;
      }
    }
    EXPECT_LT(worst, 480.0) << ppm << " ppm: the samples keep within 10 ms of where they were played";
    EXPECT_EQ(p.inserted(), 0u) << ppm;
    EXPECT_EQ(p.dropped(), 0u) << ppm;
    // A 1 kHz sine of amplitude 8000 moves by at most 8000 * 2 pi / 48 per frame.
    EXPECT_LT(largest_step, 1100.0) << ppm;
    EXPECT_NEAR(p.step(), rate, 150e-6) << ppm;
  }
}


// A loud tone with a short hole in it, laid out while the rate is being
// corrected: nothing laid out lies beyond the loudest sample that came in, so
// the step at the hole's edges cannot clip.
TEST(PlacedSamples, AHoleInALoudToneUnderCorrectionNeverSwingsPastItsPeak) {
  PlacedSamples p(1);
  constexpr int kPeak = 31999;
  const size_t piece = 240;
  uint64_t n = 0;
  int64_t mixed = 0;
  int most = 0;
  for (int k = 0; k < 400; ++k) {
    std::vector<int16_t> s(piece);
    for (size_t i = 0; i < piece; ++i, ++n) s[i] = int16_t(std::lrint(kPeak * std::sin(2 * M_PI * 440 * n / 48000.0)));
    // Played 1,000 ppm slow, so the correction is at work, and every tenth piece
    // comes as a hole (the game's stream ran dry) in its place.
    const double played = double(k) * piece * 1.001;
    p.put(played, k % 10 == 5 ? nullptr : s.data(), piece);
    const auto due = int64_t(played) - 1440 - mixed;
    if (due > 0) {
      for (int32_t v : take(p, mixed, size_t(due))) most = std::max(most, std::abs(v));
      mixed += due;
    }
  }
  EXPECT_NE(p.step(), 1.0) << "the correction was at work";
  EXPECT_LE(most, kPeak);
}

}  // namespace
}  // namespace platform::audio::pulse
