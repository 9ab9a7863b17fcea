/*
 * Polls the stream status and reports differences from the previous tick, so a state that comes
 * and goes between two ticks is not seen. StreamWatcher keeps the previous state and is used by
 * the watcher thread alone, hence no lock. WatcherStop is the only link for ending that thread:
 * start_watcher shares it with the thread and the registered WatcherThread, and stop_watcher
 * signals it, then joins.
 */
#include "app/watcher.h"

#include <chrono>

#include "app/tray_stop_item.h"
#include "commands/app_state.h"
#include "commands/performance.h"

namespace app {

namespace {
using base::json::Json;
}

bool is_source_lost_reason(const std::string& reason) {
  // Matches a case-sensitive substring: "Your game closed" is not a lost source.
  for (const char* phrase : {"your game closed", "capture card or camera stopped", "never saw anything", "no picture"})
    if (reason.find(phrase) != std::string::npos) return true;
  return false;
}

std::string quality_payload(const commands::StreamStatus& status) {
  // nlohmann's plain object keeps its keys sorted: bitrateMbps, health, picture.
  Json j = Json::object();
  j["health"] = std::string(status.health_label);
  j["picture"] = status.picture ? Json(*status.picture) : Json(nullptr);
  // JSON has no infinity or NaN, so a bitrate that is not finite is sent as null, like a missing
  // one.
  j["bitrateMbps"] =
      status.bitrate_mbps && std::isfinite(*status.bitrate_mbps) ? Json(*status.bitrate_mbps) : Json(nullptr);
  return base::json::compact(j);
}

std::string stopped_payload(const std::string& reason, bool failed) {
  return base::json::compact(Json{{"reason", reason}, {"failed", failed}});
}

std::string reason_payload(const std::string& reason) { return base::json::compact(Json{{"reason", reason}}); }

void StreamWatcher::tick(shell::AppHandle& app) {
  auto state = app.state<commands::AppState>();
  if (!state) return;
  commands::StreamController& stream = state->stream;

  ++ticks_;
  // Every fourth tick, about 2 s apart, and in between only when streaming starts or ends; never
  // twice in one tick.
  if (ticks_ % 4 == 0) {
    commands::refresh_performance_mode(app);
  } else if (commands::is_streaming(stream) != was_active_) {
    commands::refresh_performance_mode(app);
  }

  commands::StreamStatus status = commands::build_stream_status(stream);

  // tray_state_ is empty at first, so the first tick sets the item whatever the status.
  if (!tray_state_ || *tray_state_ != status.active) {
    if (auto holder = app.state<TrayStopItem>()) {
      auto item = holder->item.lock();
      if (!item.poisoned() && *item) {
        std::shared_ptr<shell::MenuItem> menu_item = *item;
        bool enable = status.active;
        (void)app.run_on_main_thread([menu_item, enable] { (void)menu_item->set_enabled(enable); });
      }
    }
    tray_state_ = status.active;
  }

  if (status.active) {
    // The bitrate is left out on purpose: it is sent along but causes no event by itself.
    bool changed = !last_quality_ || last_quality_->picture != status.picture ||
                   last_quality_->health_label != status.health_label;
    if (changed) {
      last_quality_ = Quality{status.picture, std::string(status.health_label)};
      (void)app.emit("stream_quality_changed", quality_payload(status));
    }
  } else if (was_active_) {
    const std::string reason = status.snapshot.stopped_because.value_or("");
    const bool failed = status.snapshot.failed;
    // The cause goes out before stream_stopped, which is sent for every end.
    if (is_source_lost_reason(reason)) (void)app.emit("stream_source_lost", reason_payload(reason));
    if (failed) (void)app.emit("stream_error", reason_payload(reason));
    (void)app.emit("stream_stopped", stopped_payload(reason, failed));
    // Forgotten so that the next stream reports its quality even if it is the same.
    last_quality_.reset();
  }
  // Updated last, because the checks above need the previous tick's value.
  was_active_ = status.active;
}

void WatcherStop::request() {
  {
    // Under the mutex, or a waiter could test the flag, miss the notification and sleep on.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool WatcherStop::wait_for(std::chrono::milliseconds d) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, d, [this] { return stop_; });
}

void watch_stream(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<WatcherStop> stop) {
  StreamWatcher watcher;
  // The wait comes first, so the first tick falls 500 ms after the start.
  while (!stop->wait_for(kWatcherTick)) {
    if (app) watcher.tick(*app);
  }
}

base::Status start_watcher(shell::AppHandle& app, size_t stack_bytes) {
  auto stop = std::make_shared<WatcherStop>();
  auto self = app.shared_from_this();
  // The thread shares ownership of the application until its loop ends. If spawning fails, nothing
  // is registered and stop_watcher has nothing to join.
  BT_TRY(auto thread, base::spawn(kWatcherThreadName, stack_bytes, [self, stop] { watch_stream(self, stop); }));
  auto holder = std::make_shared<WatcherThread>();
  holder->stop = stop;
  holder->thread = std::move(thread);
  app.manage(holder);
  return {};
}

void stop_watcher(shell::AppHandle& app) {
  auto holder = app.state<WatcherThread>();
  if (!holder || !holder->stop) return;
  holder->stop->request();
  (void)holder->thread.join();
}

}  // namespace app
