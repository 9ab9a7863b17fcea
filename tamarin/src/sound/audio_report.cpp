/*
 * Works out the audio-against-video offsets and words the audio thread's closing summary. Offsets
 * go into a list owned elsewhere and guarded by its lock, while the texts are built from plain
 * counts.
 */
#include "tamarin/src/sound/audio_report.h"

#include "base/text.h"

namespace tamarin::media {

// Offsets 5000, 25000 and 45000 in turn leave 5000 and 45000, so the list doesn't grow past two.
void AvOffsets::keep(std::vector<int64_t>& kept, int64_t offset) {
  if (kept.size() < 2)
    kept.push_back(offset);
  else
    kept[1] = offset;
}

void AvOffsets::record(int64_t audio_us, int64_t video_time, int64_t origin) {
  if (video_time <= 0) return;
  const int64_t o = offset(audio_us, video_time, origin);
  auto g = kept_.lock();
  if (!g.poisoned()) keep(*g, o);
}

std::string AudioTally::text() const {
  return std::to_string(buffers) + " buffers, " + std::to_string(packets) + " packets, " + std::to_string(early) +
         " early, " + std::to_string(refused) + " refused";
}

std::string AudioSummary::text() const {
  // Guards the division: 96000 frames in 2 seconds give 48000.0, and no elapsed time gives 0.0.
  const double rate = seconds > 0 ? double(frames) / seconds : 0.0;
  return scope + " on the " + clock + " clock: " + tally.text() + ", " + std::to_string(frames) + " frames (" +
         base::format("%.1f", rate) + "/s against 48000), " + std::to_string(gaps) + " gaps flagged";
}

}  // namespace tamarin::media
