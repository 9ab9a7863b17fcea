#pragma once
// The audio thread's sound source: opening the game's process-tree loopback or
// the capture card's sound input, and draining the buffers waiting on it as
// 16-bit PCM with their positions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "platform/audio.h"
#include "tamarin/src/sound/audio.h"

namespace tamarin::media {

enum class AudioScope { GameProcessTree, CaptureEndpoint };
// How buffer positions are read; undecided until two buffers have been seen.
enum class AudioClock { Undecided, Device, Counted };

const char* scope_name(AudioScope s);
const char* scope_label(AudioScope s);
const char* scope_sentence(AudioScope s);
const char* clock_name(AudioClock c);

struct AudioCaptureStats {
  uint64_t frames = 0;
  uint64_t discontinuities = 0;
};

// The opened capture.
struct AudioCapture {
  std::optional<uint32_t> target;
  std::shared_ptr<platform::audio::AudioClient> client;
  std::shared_ptr<platform::audio::CaptureClient> capture;
  std::shared_ptr<platform::audio::Event> event;
  std::shared_ptr<base::Guarded<AudioCaptureStats>> stats = std::make_shared<base::Guarded<AudioCaptureStats>>();
  AudioClock clock = AudioClock::Undecided;
  uint64_t first_device_position = 0;
  uint64_t buffers_seen = 0;
  uint64_t frame_count = 0;
  bool is_float = false;
  AudioScope scope = AudioScope::GameProcessTree;
  uint32_t rate = 48'000;
  uint16_t channels = 2;
};

// A failure at start, as the status shows it.
struct StartFailure {
  std::string text;
};
using Started = std::variant<AudioCapture, StartFailure>;

// The game's process tree through process loopback.
Started start_game(uint32_t pid, const AudioThreadInput& in, platform::audio::AudioSystem& system);
// The sound input with endpoint id `id`, in its own mix format.
Started start_input(const std::string& id, platform::audio::AudioSystem& system);

// One buffer kept from a drain.
struct KeptBuffer {
  std::vector<int16_t> samples;
  uint64_t position = 0;
  std::optional<uint64_t> qpc;
};

// Every buffer waiting now, in order; nothing when a capture call fails.
std::vector<KeptBuffer> drain(AudioCapture& cap);

}  // namespace tamarin::media
