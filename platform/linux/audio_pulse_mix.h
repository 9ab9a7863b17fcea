#pragma once
// The process loopback's mix: a timeline of the system's monotonic clock,
// counted in 48,000 Hz frames from the capture's start, on which every
// recording's samples are placed (audio_pulse_timeline.h). Each call hands out
// what is due, the recordings summed, with the instant of the packet's first
// frame as its counter position.
//
// A stretch is due as soon as it has been rendered and every recording that is
// giving sound has laid out its samples over it (a recording's samples come in
// fragments, a little after they were rendered): the mix follows the slowest
// recording, so the wait is what the recordings' own delivery needs. A
// recording that falls further behind (its server or its client held up) is
// waited for at most kMostWaitFrames behind the clock; then the mix goes on
// without it and its samples for what was handed out are dropped when they
// come. A recording that has given nothing for kIdleFrames (a stream corked,
// paused or run dry) is not waited for at all; while none gives sound, the mix
// keeps kMostWaitFrames behind the clock, so that the first fragment of a
// stream that starts again finds its place not yet handed out. At the start,
// until a first fragment has come, it waits up to kStartWaitFrames. The mix also
// keeps the figures of the recordings' timing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/audio_pulse_core.h"
#include "platform/linux/audio_pulse_timeline.h"

namespace platform::audio::pulse {

class Mix {
 public:
  static constexpr uint64_t kMostWaitFrames = 1'440;  // 30 ms
  // A recording whose last fragment came longer ago than this (30 ms) gives no sound.
  static constexpr int64_t kIdleFrames = 1'440;
  // Until a recording's first fragment has come, the mix waits up to this (50 ms) from its start.
  static constexpr uint64_t kStartWaitFrames = 2'400;
  // Packets hold whole milliseconds: each packet's counter position is then a
  // whole number of microseconds from the last, and so is its capture time.
  static constexpr uint64_t kGrainFrames = 48;
  // Packets of at least 5 ms: the recordings' fragments may come a few
  // milliseconds apart, and every packet costs the capture thread a wake-up.
  static constexpr uint64_t kPacketFrames = 240;

  explicit Mix(uint16_t channels) : channels_(channels) {}

  // The timeline starts at `now` (the counter, 100-ns units).
  void start(int64_t now);
  // The timeline position (frames, fractional) of an instant on the counter.
  double position_of(int64_t instant) const;

  // Every recording that is mixed, one at a time.
  using Recordings = std::function<void(const std::function<void(PlacedSamples&)>&)>;
  // The packet of what is due at `now`, when anything is.
  std::optional<QueuedPacket> next(int64_t now, const Recordings& recordings);
  // When (the counter) the next packet falls due, as of `now`, if no recording
  // brings more: once the clock has passed what the recordings hold, or once
  // the slowest has been waited for as long as it may be.
  int64_t next_due(int64_t now, const Recordings& recordings) const;

  // A recording's gaps and drops, into the totals, as it ends.
  void count(const PlacedSamples& p);
  // "<n> frames of silence in gaps, <m> frames dropped, <k> pieces placed anew, rate corrected by up to <ppm> ppm".
  std::string figures() const;

 private:
  // The end (timeline frames) of what every recording giving sound has laid
  // out, at clock position `clock`; none: no recording gives sound. `any`: some
  // recording is open.
  std::optional<int64_t> laid_out(const Recordings& recordings, uint64_t clock, bool* any = nullptr) const;
  uint64_t clock_frames(int64_t now) const;
  int64_t instant_of(uint64_t frames) const;

  uint16_t channels_;
  int64_t started_at_ = 0;
  uint64_t emitted_ = 0;
  bool heard_any_ = false;                              // a recording has given a fragment since the start
  uint64_t inserted_ = 0, dropped_ = 0, replaced_ = 0;  // of the recordings that have ended
  int64_t most_correction_ppm_ = 0;
};

}  // namespace platform::audio::pulse
