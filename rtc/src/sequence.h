#pragma once
// RTP sequence numbers (16 bits, wrapping at 65536) as one running count, for the
// receive-side interceptors that keep loss, reports and transport-wide feedback.

#include <cstdint>

namespace rtc {

// The running count of `seq` given `reference`, a count already seen (the highest, as a
// rule): `seq` is read as at most 32767 ahead of the reference or 32768 behind it, so
// the count goes on across 65535 → 0 both ways and may go below 0 before the first
// number. A jump of half the range or more is read as going the other way.
constexpr int64_t unwrap_sequence(int64_t reference, uint16_t seq) {
  return reference + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(reference)));
}

// The same for a counter of `bits` bits (below 63): `value` is read as less than half
// the range ahead of `reference` or at most half behind it.
constexpr int64_t unwrap_counter(int64_t reference, uint64_t value, unsigned bits) {
  const int64_t range = int64_t{1} << bits, half = range / 2;
  const int64_t step = ((static_cast<int64_t>(value) - reference) % range + range + half) % range - half;
  return reference + step;
}

}  // namespace rtc
