#pragma once
// The body of the "brighttarn-stream" thread: one session from the resolved source
// to a closed status record, with faults caught and recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "tamarin/audio_source.h"
#include "tamarin/log.h"
#include "tamarin/source.h"
#include "tamarin/status.h"

namespace platform::gpu {
class System;
}
namespace platform::audio {
class AudioSystem;
}

namespace tamarin {

struct SessionRequest {
  std::string source_label;
  std::string pass;
  std::string site_origin;
  std::string build;
  std::optional<std::string> tarn_id;
  CaptureSource source;
  AudioSource audio_source;
};

// The engine's sink: remembers the last non-empty line (trimmed) and passes every
// line on, untouched, to the shell's sink.
class LastLineSink {
 public:
  explicit LastLineSink(LogSink shell);
  void operator()(std::string line) const;
  // The last non-empty line; empty when none (or when its lock is poisoned).
  std::string last_line() const;
  // A LogSink that writes through this one.
  LogSink sink() const;
  base::Guarded<std::string>& guarded() const { return *last_; }

 private:
  LogSink shell_;
  std::shared_ptr<base::Guarded<std::string>> last_;
};

using SourceResolver = std::function<base::Result<CaptureSource>()>;
using StartedCallback = std::function<void()>;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// One sound input as the system lists it.
struct SoundEndpoint {
  std::string id;
  std::string name;
};

// The active sound inputs in the system's order: each input's id and friendly
// name ("sound input N", counted from 1, when its name cannot be read; empty
// when it cannot be turned into text). An input whose id cannot be read is
// left out. A failure when the list cannot be made. `system` null: PulseAudio.
base::Result<std::vector<SoundEndpoint>> list_sound_inputs(platform::audio::AudioSystem* system = nullptr);

// What the stream thread uses of the machine; tests replace each piece.
struct StreamThreadServices {
  // Runs one session; returns its failed flag.
  std::function<bool(SessionRequest, LastLineSink, RunningFlag, StatusCell, StartedCallback)> run_session;
  // The active sound inputs, or a failure when they cannot be listed.
  std::function<base::Result<std::vector<SoundEndpoint>>()> list_sound_inputs;
  // The adapter list for the session header; null: the system's.
  platform::gpu::System* gpu = nullptr;
};

struct StreamThreadInput {
  std::string pass;
  std::string site_origin;
  std::string tarn_id;
  std::string build;
  SourceResolver resolver;
  LogSink log;
  StatusCell status;
  StartedCallback started;
  RunningFlag running;
};

// Returns the session's failed flag (0 or 1), 1 when the source could not be
// resolved again, 2 after a fault.
uint32_t run_stream_thread(StreamThreadInput input, const StreamThreadServices& services);

// The words of a device or endpoint name used to pair a capture card with its sound input.
std::vector<std::string> name_words(std::string_view text);

// The sound input paired with a capture device's name: exactly one input sharing a word.
AudioSource pair_sound_input(const std::string& device_name, const base::Result<std::vector<SoundEndpoint>>& inputs);

// The session header lines for a game window (the adapters and the display that owns it).
std::vector<std::string> window_header_lines(const WindowInfo& window, platform::gpu::System* gpu);

}  // namespace tamarin
