// The audio thread's time arithmetic on its own: a buffer's tick from its
// performance-counter position, a packet's capture time, and the anchor that
// decides whether waiting samples go on.

#include "tamarin/src/sound/audio_timing.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tamarin::media {
namespace {

// The two range ends at which the conversions have to saturate instead of wrapping.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(BufferTick, FromTheCounterOrTheBuffersOwnPosition) {
  struct Case {
    const char* name;
    BufferPosition at;
    int64_t frequency;
    int64_t origin;  // 100-ns units
    uint64_t tick;
  };
  // Traced for 10 ms at 10 MHz: 100,000 counter ticks are 100,000 units of 100 ns, then 10,000
  // microseconds, then 480 ticks. The origin of 9,999 in the second case has no effect, since it
  // is taken only from counter positions.
  const Case cases[] = {
      {"first packet at the origin", {0, 0}, 48'000, 0, 0},
      {"no counter position: the buffer's own", {12'345, std::nullopt}, 48'000, 9'999, 12'345},
      {"steady: one counter tick a frame", {0, 480}, 48'000, 0, 480},
      {"steady: the next buffer", {0, 960}, 48'000, 0, 960},
      {"a gap of 10 ms", {0, 1'920}, 48'000, 0, 1'920},
      {"a 10 MHz counter, 10 ms in", {0, 100'000}, 10'000'000, 0, 480},
      {"the remainder of a second kept", {0, 3 * 10'000'000 + 5'000'000}, 10'000'000, 0, 3 * 48'000 + 24'000},
      {"less the origin", {0, 200'000}, 10'000'000, 100'000, 480},
      {"a jump back before the origin floors at 0", {0, 50'000}, 10'000'000, 100'000, 0},
      {"under a microsecond past the origin", {0, 100'009}, 10'000'000, 100'000, 0},
      {"no frequency: 100-ns units", {0, 100'000}, 0, 0, 480},
      {"a counter past the signed range",
       {0, kU64Max},
       10'000'000,
       0,
       kU64Max / 10 * 6 / 125},  // 48,000 / 10^6 = 6 / 125
      {"sums past 64 bits saturate", {0, kU64Max}, 1, 0, kU64Max},
  };
  for (const Case& c : cases) EXPECT_EQ(buffer_tick(c.at, c.frequency, c.origin), c.tick) << c.name;
}

TEST(TickMicros, IsTheTickAt48000HzTruncatedAndSaturates) {
  struct Case {
    uint64_t tick;
    int64_t us;
  };
  // Tick 1 is 20.83 microseconds, cut to 20. kU64Max / 1'000'000 is the largest tick whose product
  // with 1,000,000 still fits 64 bits, so the expected value can be worked out without a wider
  // type.
  for (const Case& c :
       {Case{0, 0}, Case{1, 20}, Case{960, 20'000}, Case{1'920, 40'000}, Case{48'000, 1'000'000},
        Case{kU64Max / 1'000'000, int64_t(kU64Max / 1'000'000 * 1'000'000 / 48'000)}, Case{kU64Max, kI64Max}})
    EXPECT_EQ(tick_micros(c.tick), c.us) << c.tick;
}

TEST(TickAnchor, GoesOnOnlyWhereTheHeldFramesEnd) {
  struct Step {
    uint64_t tick;
    // Given by each step, because the anchor keeps no count of held frames itself.
    size_t held;  // frames already waiting
    bool goes_on;
    uint64_t anchor;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the gap case 0 + 960 is not 1,440, so the anchor moves. In the last case the sum reaches
  // kU64Max exactly, without wrapping.
  const Case cases[] = {
      {"first packet anchors wherever it starts", {{7'000, 0, true, 7'000}}},
      {"steady", {{0, 0, true, 0}, {480, 480, true, 0}, {960, 960, true, 0}}},
      {"a gap re-anchors", {{0, 0, true, 0}, {480, 480, true, 0}, {1'440, 960, false, 1'440}}},
      {"an overlap re-anchors", {{0, 0, true, 0}, {400, 480, false, 400}}},
      {"a jump back re-anchors", {{48'000, 0, true, 48'000}, {0, 480, false, 0}}},
      {"the anchor at the top of the range",
       {{kU64Max - 480, 0, true, kU64Max - 480}, {kU64Max, 480, true, kU64Max - 480}}},
  };
  for (const Case& c : cases) {
    // One anchor serves all steps of a case, as each step depends on where the last left it.
    TickAnchor a;
    for (const Step& s : c.steps) {
      EXPECT_EQ(a.place(s.tick, s.held), s.goes_on) << c.name << " at " << s.tick;
      // When a buffer goes on, the anchor stays at the first held sample and does not move to the
      // buffer's own tick.
      EXPECT_EQ(a.tick(), s.anchor) << c.name << " at " << s.tick;
    }
  }
}

// take_frame() answers the old anchor and then adds 960, so two calls from 1,000 leave 2,920.
TEST(TickAnchor, EachFrameTakenMovesItOneFrameOn) {
  TickAnchor a;
  ASSERT_TRUE(a.place(1'000, 0));
  EXPECT_EQ(a.take_frame(), 1'000u);
  EXPECT_EQ(a.take_frame(), 1'960u);
  EXPECT_EQ(a.tick(), 2'920u);
  // 200 frames waiting after two taken: a buffer at 3'120 goes on from them.
  EXPECT_TRUE(a.place(3'120, 200));
}

}  // namespace
}  // namespace tamarin::media
