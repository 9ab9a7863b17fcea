#pragma once
// The audio thread's time arithmetic: where a captured buffer starts on the
// 48,000 Hz tick line, when a packet was captured, and whether a buffer goes
// on from the samples already waiting for the encoder.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tamarin::media {

inline constexpr int64_t kAudioTickRate = 48'000;  // ticks per second
inline constexpr uint64_t kOpusFrameTicks = 960;   // 20 ms

// A buffer's own position and, when the sound layer has one, its
// performance-counter position.
struct BufferPosition {
  uint64_t position = 0;
  std::optional<uint64_t> qpc;
};

// The buffer's tick position. With a performance-counter position q at
// `qpc_frequency` ticks a second: q in 100-ns units less the capture origin
// (`origin`, 100-ns units), floored at the origin, as 48,000 Hz ticks in
// integer arithmetic. Without one, its own position. Sums past the 64-bit range
// saturate instead of wrapping.
uint64_t buffer_tick(const BufferPosition& b, int64_t qpc_frequency, int64_t origin);

// The capture time in microseconds of a packet at tick `tick` (saturating).
int64_t tick_micros(uint64_t tick);

// The tick of the first sample waiting for the encoder.
class TickAnchor {
 public:
  // Places a buffer starting at `tick` behind `held_frames` frames already
  // waiting. The first buffer anchors at its tick. A later one that does not
  // start where the held frames end (a hole, an overlap, a jump back) moves the
  // anchor to its tick and answers false: the held frames are to be dropped.
  bool place(uint64_t tick, size_t held_frames);
  // The tick of the frame about to be encoded; the anchor moves one frame on.
  uint64_t take_frame();
  std::optional<uint64_t> tick() const { return anchor_; }

 private:
  std::optional<uint64_t> anchor_;
};

}  // namespace tamarin::media
