#include "platform/linux/audio_pulse_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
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
  (void)take(late, 1900, 100, &any);  // the mix went on past where the recording is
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

// A sink whose clock runs 1,000 or 5,000 ppm fast or slow for 60 s, its
// pieces stamped where they were rendered, exactly or as unevenly as a busy
// server times them (each stamp up to 4 ms either way): the laid-out samples
// keep to those instants without a gap, a drop or a piece placed anew, and a
// tone through the correction has no step in it.
TEST(PlacedSamples, FollowsASinkClockThatRunsOffTheSystemsWithoutABreak) {
  struct Case {
    double ppm;
    double jitter_ms;  // each stamp off by up to this, evenly spread
    double lasting;    // frames the course may end off the rendered instants
    double rate_off;   // how far the rate in force may lie off the sink's
  };
  for (const Case c : {Case{1000, 0, 5, 50e-6}, Case{-1000, 0, 5, 50e-6}, Case{5000, 0, 5, 50e-6},
                       Case{-5000, 0, 5, 50e-6}, Case{5000, 4, 48, 1000e-6}, Case{-5000, 4, 48, 1000e-6}}) {
    const std::string what = std::to_string(int(c.ppm)) + " ppm, " + std::to_string(int(c.jitter_ms)) + " ms uneven";
    PlacedSamples p(1);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uneven(-c.jitter_ms * 48, c.jitter_ms * 48);
    const double rate = 1 + c.ppm * 1e-6;  // the sink's frames per timeline frame
    const size_t piece = 480;
    double worst = 0, largest_step = 0;
    int64_t mixed = -1440;  // the mix, from 30 ms before the first piece
    int32_t last = 0;
    bool have_last = false;
    uint64_t n = 0;
    for (int k = 0; k < 6000; ++k) {
      std::vector<int16_t> s(piece);
      for (size_t i = 0; i < piece; ++i, ++n)
        s[i] = int16_t(std::lrint(8000 * std::sin(2 * M_PI * 1000 * n / 48000.0)));
      const double played = double(k) * piece / rate;  // the sink's frame k * piece, on the timeline
      if (k > 100) worst = std::max(worst, std::abs(p.next_place() - played));
      // The first piece sets the course; how uneven the stamps are shows from
      // the next ones on (from two stamps alone, one 6 ms off is a step).
      p.put(played + (k ? uneven(random) : 0), s.data(), piece);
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
    EXPECT_LT(worst, 240.0) << what << ": the samples keep within 5 ms of where they were rendered";
    EXPECT_LT(std::abs(p.next_place() - double(6000) * piece / rate), c.lasting) << what << ": no lasting distance";
    EXPECT_EQ(p.replaced(), 0u) << what;
    EXPECT_EQ(p.inserted(), 0u) << what;
    EXPECT_EQ(p.dropped(), 0u) << what;
    // A 1 kHz sine of amplitude 8000 moves by at most 8000 * 2 pi / 48 per frame.
    EXPECT_LT(largest_step, 1100.0) << what;
    EXPECT_NEAR(p.step(), rate, c.rate_off) << what;
  }
}

// One piece stamped late (its place ahead of where it was rendered), first or
// part way, by 1 s or 5 s: it costs at most its own samples. The pieces after
// it, stamped right, are laid out where they were rendered and heard; the
// rate learnt before it stays.
TEST(PlacedSamples, APieceStampedLateCostsAtMostItself) {
  struct Case {
    int odd;        // the piece stamped late
    double late_s;  // by how much
  };
  for (const Case c : {Case{0, 1}, Case{0, 5}, Case{1000, 1}, Case{1000, 5}}) {
    PlacedSamples p(1);
    const size_t piece = 480;
    const double rate = 1.001;
    int64_t mixed = 0;
    size_t silent = 0, heard = 0;
    for (int k = 0; k < 1500; ++k) {  // 15 s, the odd piece part way at 10 s
      const std::vector<int16_t> s(piece, 1000);
      const double rendered = double(k) * piece / rate;
      p.put(rendered + (k == c.odd ? c.late_s * 48'000 : 0), s.data(), piece);
      const auto due = int64_t(rendered) - 1440 - mixed;  // the mix, 30 ms behind
      if (due > 0) {
        for (int32_t v : take(p, mixed, size_t(due))) (v == 0 ? silent : heard) += 1;
        mixed += due;
      }
    }
    const std::string what = "piece " + std::to_string(c.odd) + " " + std::to_string(c.late_s) + " s late";
    EXPECT_LE(silent, piece + 4) << what << ": silent for longer than the piece itself";
    EXPECT_GE(heard + silent, size_t(mixed) - 4) << what;
    EXPECT_NEAR(p.step(), rate, 100e-6) << what << ": the rate learnt stays";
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
