// What the audio thread reports beside its packets: the offsets it keeps
// against the video, and its summary line.

#include "tamarin/src/sound/audio_report.h"

#include <gtest/gtest.h>

namespace tamarin::media {
namespace {

TEST(AvOffsets, AreAudioLessVideoFromTheOriginAndKeepTheFirstAndTheLatest) {
  // 20 ms of audio against video 15 ms past an origin at 1 s (100-ns units).
  EXPECT_EQ(AvOffsets::offset(20'000, 10'150'000, 10'000'000), 5'000);
  EXPECT_EQ(AvOffsets::offset(0, 10'150'000, 10'000'000), -15'000);

  base::Guarded<std::vector<int64_t>> kept;
  AvOffsets offsets(kept);
  offsets.record(20'000, 0, 0);  // no video yet
  offsets.record(20'000, -5, 0);
  EXPECT_TRUE(kept.lock()->empty());
  for (int64_t us : {20'000, 40'000, 60'000, 80'000}) offsets.record(us, 150'000, 0);
  EXPECT_EQ(*kept.lock(), (std::vector<int64_t>{5'000, 65'000}));
}

TEST(AvOffsets, APoisonedListIsLeftAlone) {
  base::Guarded<std::vector<int64_t>> kept;
  kept.lock().poison();
  AvOffsets(kept).record(20'000, 150'000, 0);
  EXPECT_TRUE(kept.lock()->empty());
}

TEST(AudioSummary, ReadsAsTheStatusLine) {
  struct Case {
    AudioSummary summary;
    const char* text;
  };
  const Case cases[] = {
      {{"GameProcessTree", "Device", {12, 5, 1}, 96'000, 2.0, 3},
       "GameProcessTree on the Device clock: 12 buffers, 5 packets, 0 early, 1 refused, 96000 frames "
       "(48000.0/s against 48000), 3 gaps flagged"},
      {{"CaptureEndpoint", "Undecided", {}, 0, 0.0, 0},
       "CaptureEndpoint on the Undecided clock: 0 buffers, 0 packets, 0 early, 0 refused, 0 frames "
       "(0.0/s against 48000), 0 gaps flagged"},
      {{"CaptureEndpoint", "Counted", {1, 0, 0}, 441, 0.01, 0},
       "CaptureEndpoint on the Counted clock: 1 buffers, 0 packets, 0 early, 0 refused, 441 frames "
       "(44100.0/s against 48000), 0 gaps flagged"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.summary.text(), c.text);
}

}  // namespace
}  // namespace tamarin::media
