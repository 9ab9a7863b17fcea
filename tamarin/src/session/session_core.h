#pragma once
// The session itself, over a plain description of its request. Kept apart from
// the stream thread's records so that it sees the encoder layer alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tamarin/audio_source.h"
#include "tamarin/log.h"
#include "tamarin/session_services.h"
#include "tamarin/status.h"

namespace platform::mf {
class Activate;
}

namespace tamarin::session {

enum class SourceKind : uint8_t { Window, Device, Pattern };

struct SessionPlan {
  std::string source_label;
  std::string pass;
  std::string site_origin;
  std::string build;
  std::optional<std::string> tarn_id;
  SourceKind kind = SourceKind::Pattern;
  std::string device_name;                           // a capture device
  std::shared_ptr<platform::mf::Activate> activate;  // and its activation object
  uint64_t window = 0;                               // a game window's handle
  uint32_t game_pid = 0;                             // and its process
  AudioSource audio_source = NoSoundInput{};
};

bool run_session_core(SessionPlan plan, LogSink log, std::shared_ptr<std::atomic<bool>> running, StatusCell status,
                      std::function<void()> started, const SessionServices& services);

}  // namespace tamarin::session
