#pragma once
// The stream watcher thread "brighttarn-watch": turns changes of the stream status
// into page events, keeps the tray's "Stop stream" item in step and refreshes the
// performance mode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/stream_status.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* kWatcherThreadName = "brighttarn-watch";

// The watcher's memory between ticks.
class StreamWatcher {
 public:
  // One tick (everything but the 500 ms sleep).
  void tick(shell::AppHandle& app);

 private:
  struct Quality {
    std::optional<std::string> picture;
    std::string health_label;
  };
  uint32_t ticks_ = 0;
  bool was_active_ = false;
  std::optional<bool> tray_state_;
  std::optional<Quality> last_quality_;
};

// The four phrases that mark a stream whose source was lost.
bool is_source_lost_reason(const std::string& reason);

// The event payloads, keys in alphabetical order.
std::string quality_payload(const commands::StreamStatus& status);
std::string stopped_payload(const std::string& reason, bool failed);
std::string reason_payload(const std::string& reason);

// The watcher's body: a tick every 500 ms, for the life of the process.
void watch_stream(std::shared_ptr<shell::AppHandle> app);

}  // namespace app
