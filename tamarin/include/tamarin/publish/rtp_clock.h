#pragma once
// The timestamp source of a track writer: RTP timestamps follow capture time.

#include <cstdint>
#include <optional>

namespace tamarin {

inline constexpr uint64_t kVideoClockRate = 90'000;
inline constexpr uint64_t kAudioClockRate = 48'000;

struct RtpClock {
  std::optional<int64_t> previous_ticks;  // ticks at the previous call; none before the first
  uint64_t rate = kVideoClockRate;        // ticks per second
};

// The ticks to move the RTP timestamp on by for a unit captured at `us` microseconds:
// 0 for the first unit and whenever capture time did not move forward; otherwise the
// tick distance from the previous unit, as the low 32 bits. The clock always takes the
// new tick count, also when it went back.
uint32_t advance_rtp_clock(RtpClock& clock, int64_t us);

}  // namespace tamarin
