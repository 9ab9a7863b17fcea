#pragma once
// The stream watcher thread "brighttarn-watch": turns changes of the stream status
// into page events, keeps the tray's "Stop stream" item in step and refreshes the
// performance mode.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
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

// Tells the watcher to end; its sleep between ticks wakes at once.
class WatcherStop {
 public:
  void request();
  // Sleeps up to `d`; true when an end was asked for (before or during the sleep).
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

inline constexpr std::chrono::milliseconds kWatcherTick{500};

// The watcher's body: a tick every kWatcherTick, until `stop` is asked for.
void watch_stream(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<WatcherStop> stop);

// The running watcher, registered with the application state by setup so the
// program can end it and wait for it when the event loop is over.
struct WatcherThread {
  std::shared_ptr<WatcherStop> stop;
  base::ThreadHandle thread;
};

// Starts "brighttarn-watch" and registers its WatcherThread.
base::Status start_watcher(shell::AppHandle& app, size_t stack_bytes);

// Asks the watcher to end and joins it. Call once the event loop has ended (a
// watcher may be waiting for the main thread until then). Nothing to do without one.
void stop_watcher(shell::AppHandle& app);

}  // namespace app
