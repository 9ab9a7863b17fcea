#include "tamarin/publish/rtp_clock.h"

namespace tamarin {

uint32_t advance_rtp_clock(RtpClock& clock, int64_t us) {
  const int64_t rate = static_cast<int64_t>(clock.rate);
  // Whole seconds first, so no realistic capture time overflows.
  int64_t ticks = (us / 1'000'000) * rate + ((us % 1'000'000) * rate) / 1'000'000;
  int64_t increment = 0;
  if (clock.previous_ticks) {
    int64_t d = ticks - *clock.previous_ticks;
    increment = d > 0 ? d : 0;
  }
  clock.previous_ticks = ticks;
  return static_cast<uint32_t>(static_cast<uint64_t>(increment));
}

}  // namespace tamarin
