#pragma once
// The audio thread: captures the stream's sound (the game's process tree, or
// the capture card's sound input), encodes 20 ms Opus frames at 48,000 Hz and
// 96,000 bit/s and hands each packet, stamped with its capture time, to the
// audio track's writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "platform/audio.h"
#include "tamarin/audio_source.h"
#include "tamarin/log.h"
#include "tamarin/status.h"

namespace tamarin::media {

inline constexpr const char* kNoSoundStatus = "none (no sound input chosen)";
inline constexpr const char* kGameScopeSentence = "Sending the game's sound only.";
inline constexpr const char* kCardScopeSentence =
    "the capture card only (Sending the sound coming in through your capture card.)";

// What the audio thread shares with the session.
struct AudioShared {
  std::atomic<bool> running{true};
  base::Guarded<std::string> audio_status{std::string("not started")};
  // The sample time (100-ns units) of the latest encoder output; the frame loop stores it.
  std::shared_ptr<std::atomic<int64_t>> latest_video_time = std::make_shared<std::atomic<int64_t>>(0);
  // Audio minus video, in microseconds: the first offset and the latest.
  base::Guarded<std::vector<int64_t>> av_offsets;
};

// Writes one Opus packet captured at `us` microseconds, run to completion on the
// session's runtime.
using AudioWrite = std::function<base::Status(std::span<const uint8_t> bytes, int64_t us)>;
// The session's capture time origin on the performance counter in 100-ns
// units; no value when its lock is poisoned.
using OriginStart = std::function<std::optional<int64_t>()>;

struct AudioThreadInput {
  AudioWrite write;
  AudioSource source = NoSoundInput{};
  StatusCell status;
  LogSink log;
  std::shared_ptr<AudioShared> shared;
  OriginStart origin_start;
  int64_t qpc_frequency = 10'000'000;                    // performance-counter ticks per second
  std::shared_ptr<platform::audio::AudioSystem> system;  // null: PulseAudio
  std::function<bool(uint32_t pid)> process_is_running;  // null: the system's answer
  std::shared_ptr<const base::Clock> clock;              // null: the system clock
  std::chrono::milliseconds activation_wait{3'000};
  std::chrono::milliseconds event_wait{200};
};

// The thread's body; every outcome is reported through `audio_status`, the log
// and the status record.
void run_audio(AudioThreadInput in);

// A float sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767, truncated.
int16_t float_to_s16(float v);

}  // namespace tamarin::media
