#pragma once
// The process loopback's mix: a timeline of the system's monotonic clock,
// counted in 48,000 Hz frames from the capture's start, on which every
// recording's samples are placed (audio_pulse_timeline.h). Each call hands out
// what is due: whole 5 ms packets up to kHoldBackFrames behind the clock, the
// recordings summed, with the instant of the packet's first frame as its
// counter position. The mix also keeps the figures of the recordings' timing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/audio_pulse_core.h"
#include "platform/linux/audio_pulse_timeline.h"

namespace platform::audio::pulse {

class Mix {
 public:
  static constexpr uint64_t kHoldBackFrames = 1'440;  // 30 ms: each recording's fragments have arrived
  static constexpr uint64_t kPacketFrames = 240;      // 5 ms

  explicit Mix(uint16_t channels) : channels_(channels) {}

  // The timeline starts at `now` (the counter, 100-ns units).
  void start(int64_t now);
  // The timeline position (frames, fractional) of an instant on the counter.
  double position_of(int64_t instant) const;

  // Every recording that is mixed, one at a time.
  using Recordings = std::function<void(const std::function<void(PlacedSamples&)>&)>;
  // The packet of what is due at `now`, when anything is.
  std::optional<QueuedPacket> next(int64_t now, const Recordings& recordings);

  // A recording's gaps and drops, into the totals, as it ends.
  void count(const PlacedSamples& p);
  // "<n> frames of silence in gaps, <m> frames dropped, rate corrected by up to <ppm> ppm".
  std::string figures() const;

 private:
  uint16_t channels_;
  int64_t started_at_ = 0;
  uint64_t emitted_ = 0;
  uint64_t inserted_ = 0, dropped_ = 0;  // of the recordings that have ended
  int64_t most_correction_ppm_ = 0;
};

}  // namespace platform::audio::pulse
