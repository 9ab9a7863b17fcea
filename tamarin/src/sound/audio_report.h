#pragma once
// What the audio thread reports besides its packets: the audio-against-video
// offsets kept for the final report, and the summary line it leaves in the
// audio status when it stops.

#include <cstdint>
#include <string>
#include <vector>

#include "base/guarded.h"

namespace tamarin::media {

// Audio minus video in microseconds, kept as the first offset and the latest.
class AvOffsets {
 public:
  explicit AvOffsets(base::Guarded<std::vector<int64_t>>& kept) : kept_(kept) {}

  // A packet captured at `audio_us` against the latest video output's sample
  // time `video_time` (100-ns units on the performance counter) with the capture
  // origin `origin` (the same units).
  static int64_t offset(int64_t audio_us, int64_t video_time, int64_t origin) {
    return audio_us - (video_time - origin) / 10;
  }
  // Appends `offset` while fewer than two are kept, else it replaces the second.
  static void keep(std::vector<int64_t>& kept, int64_t offset);

  // Records the packet's offset; nothing while no video has been sent
  // (`video_time` not positive) or when the list's lock is poisoned.
  void record(int64_t audio_us, int64_t video_time, int64_t origin);

 private:
  base::Guarded<std::vector<int64_t>>& kept_;
};

// The packet counts of one capture loop.
struct AudioTally {
  uint64_t buffers = 0;  // buffers processed
  uint64_t packets = 0;  // packets handed to the writer
  uint64_t refused = 0;  // writes that failed
  // Packets ahead of their time: nothing in this design counts them.
  static constexpr uint64_t early = 0;

  // "<buffers> buffers, <packets> packets, <early> early, <refused> refused"
  std::string text() const;
};

// The line the audio status holds once the capture loop has stopped.
struct AudioSummary {
  std::string scope;  // "GameProcessTree" or "CaptureEndpoint"
  std::string clock;  // "Device", "Counted" or "Undecided"
  AudioTally tally;
  uint64_t frames = 0;  // frames received
  double seconds = 0;   // since the capture loop started
  uint64_t gaps = 0;    // discontinuity flags

  // "<scope> on the <clock> clock: <tally>, <frames> frames (<rate>/s against
  // 48000), <gaps> gaps flagged", the rate with one decimal and 0 when no time
  // has passed.
  std::string text() const;
};

}  // namespace tamarin::media
