#include "tamarin/publish/rtp_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamarin {
namespace {

struct ClockCase {
  const char* name;
  uint64_t rate;
  std::vector<int64_t> capture_us;
  std::vector<uint32_t> increments;
};

TEST(RtpClock, FollowsCaptureTime) {
  const std::vector<ClockCase> cases = {
      {"video frames a thirtieth apart", kVideoClockRate, {0, 33'333, 66'667}, {0, 2'999, 3'001}},
      {"video at 60 fps", kVideoClockRate, {0, 16'667}, {0, 1'500}},
      {"audio frames 20 ms apart", kAudioClockRate, {5'000'000, 5'020'000, 5'040'000}, {0, 960, 960}},
      {"first unit late in the session", kVideoClockRate, {3'600'000'000}, {0}},
      {"same capture time twice", kVideoClockRate, {1'000, 1'000}, {0, 0}},
      // Going back lowers the previous tick count: the next unit is measured from it.
      {"capture time going back", kVideoClockRate, {0, 100'000, 50'000, 150'000}, {0, 9'000, 0, 9'000}},
      // 47,721.858845 s is exactly 2^32 ticks at 90 kHz: the increment wraps to 0.
      {"increment of 2^32 ticks", kVideoClockRate, {0, 47'721'858'845}, {0, 0}},
      {"increment above 2^32 ticks", kVideoClockRate, {0, 47'721'858'845 + 1'000'000}, {0, 90'000}},
      // Division truncates toward zero: -1 us is tick 0, -20 ms is tick -960.
      {"negative capture times", kAudioClockRate, {-20'000, -1, 20'000}, {0, 960, 960}},
  };
  for (const auto& c : cases) {
    RtpClock clock{std::nullopt, c.rate};
    std::vector<uint32_t> got;
    for (int64_t us : c.capture_us) got.push_back(advance_rtp_clock(clock, us));
    EXPECT_EQ(got, c.increments) << c.name;
  }
}

TEST(RtpClock, KeepsTheLatestTickCount) {
  RtpClock clock{std::nullopt, kVideoClockRate};
  advance_rtp_clock(clock, 66'667);
  ASSERT_TRUE(clock.previous_ticks);
  EXPECT_EQ(*clock.previous_ticks, 6'000);
  advance_rtp_clock(clock, 0);
  EXPECT_EQ(*clock.previous_ticks, 0);
}

}  // namespace
}  // namespace tamarin
