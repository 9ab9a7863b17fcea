/*
 * Turns capture positions into 48,000 Hz ticks and ticks into microseconds, working in 128-bit
 * integers and saturating to 64 bits at the end, while TickAnchor follows the first waiting sample
 * through place() and take_frame().
 */
#include "tamarin/src/sound/audio_timing.h"

#include <limits>

namespace tamarin::media {

namespace {

using Wide = __int128;

constexpr int64_t kHundredNs = 10'000'000;  // 100-ns units a second

template <class T>
T saturate(Wide v) {
  if (v > Wide(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (v < Wide(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return T(v);
}

}  // namespace

uint64_t buffer_tick(const BufferPosition& b, int64_t qpc_frequency, int64_t origin) {
  if (!b.qpc) return b.position;
  const int64_t freq = qpc_frequency > 0 ? qpc_frequency : kHundredNs;
  const Wide q = Wide(*b.qpc);
  // Whole seconds and the remainder apart, as the counter's own conversion does.
  const Wide t = q / freq * kHundredNs + (q % freq) * kHundredNs / freq - origin;
  if (t <= 0) return 0;
  // Whole microseconds are cut first, so a start 9 units (900 ns) past the origin is tick 0.
  return saturate<uint64_t>(t / 10 * kAudioTickRate / 1'000'000);
}

int64_t tick_micros(uint64_t tick) { return saturate<int64_t>(Wide(tick) * 1'000'000 / kAudioTickRate); }

bool TickAnchor::place(uint64_t tick, size_t held_frames) {
  if (!anchor_) {
    anchor_ = tick;
    return true;
  }
  // With anchor 0 and 480 frames held, only tick 480 goes on.
  if (tick == *anchor_ + held_frames) return true;
  anchor_ = tick;
  return false;
}

uint64_t TickAnchor::take_frame() {
  const uint64_t at = anchor_.value_or(0);
  anchor_ = at + kOpusFrameTicks;
  return at;
}

}  // namespace tamarin::media
