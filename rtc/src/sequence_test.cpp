/*
 * Checks the unwrapping of wrapping counters into a running 64-bit count: single jumps at the
 * edges of the range, a long run in which each result becomes the next reference, and the general
 * bit-width form against the 16-bit one.
 */
#include "rtc/src/sequence.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(UnwrapSequence, WrapCases) {
  constexpr int64_t kCycle = 65536;
  struct Case {
    const char* name;
    int64_t reference;
    uint16_t seq;
    int64_t want;
  };
  // Worked through for 60000 and 27231: the 16-bit difference is 32767, still forward, so the
  // count is 92767, which is 65536 + 27231. One more would be read as 32768 back.
  const Case cases[] = {
      {"the same number", 100, 100, 100},
      {"one forward", 100, 101, 101},
      {"forward", 100, 1100, 1100},
      {"backward", 100, 90, 90},
      {"across 65535 to 0", 65535, 0, kCycle},
      {"across the wrap, a few ahead", 65530, 5, kCycle + 5},
      {"back across the wrap", kCycle + 5, 65530, 65530},
      {"a late one of the cycle before", 3 * kCycle + 2, 65535, 3 * kCycle - 1},
      {"before the first number", 0, 65535, -1},
      {"below zero, forward again", -1, 0, 0},
      {"the largest jump forward", 0, 32767, 32767},
      {"half the range is read as backward", 0, 32768, -32768},
      {"the largest jump backward", 40000, 7232, 7232},
      {"a large jump forward across the wrap", 60000, 27231, kCycle + 27231},
      {"a large jump, later cycles", 10 * kCycle + 100, 30000, 10 * kCycle + 30000},
      {"a large jump backward across the wrap", kCycle + 1000, 40000, 40000},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_sequence(c.reference, c.seq), c.want) << c.name;
}

TEST(UnwrapSequence, ARunThroughSeveralWrapsCountsOn) {
  int64_t highest = 65000;
  // Steps of 7 up to 327680 pass four wraps, and each result is the reference for the next.
  for (int64_t n = 65001; n < 5 * 65536; n += 7) {
    const int64_t got = unwrap_sequence(highest, static_cast<uint16_t>(n));
    ASSERT_EQ(got, n);
    highest = got;
  }
}

TEST(UnwrapCounter, SixteenBitsReadAsTheSequenceAndTwentyFourAcrossTheirWrap) {
  // Values below the reference make the C++ remainder negative, which unwrap_counter has to lift:
  // 0 against 40000 gives a step of 25536, not -40000.
  for (int64_t reference : {int64_t{-1}, int64_t{0}, int64_t{40000}, int64_t{3 * 65536 + 2}})
    for (uint32_t v = 0; v < 65536; v += 97)
      ASSERT_EQ(unwrap_counter(reference, v, 16), unwrap_sequence(reference, static_cast<uint16_t>(v))) << reference;
  constexpr int64_t k24 = int64_t{1} << 24;
  EXPECT_EQ(unwrap_counter(k24 - 1, 0, 24), k24);            // forward across the wrap
  EXPECT_EQ(unwrap_counter(k24 + 5, k24 - 3, 24), k24 - 3);  // a late one of the cycle before
  EXPECT_EQ(unwrap_counter(0, k24 / 2, 24), -k24 / 2);       // half the range is read as backward
}

}  // namespace
}  // namespace rtc
