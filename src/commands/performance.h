#pragma once
// Performance mode: how much the page may spend, picked from whether the main
// window is seen, whether a stream runs and what the page says it is doing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "shell/shell.h"

namespace commands {

enum class PerformanceMode : uint8_t {
  foreground_idle = 0,
  foreground_social = 1,
  voice = 2,
  watch = 3,
  game_stream = 4,
  background = 5,
  tray = 6,
};

inline constexpr std::string_view kModeChangedEvent = "performance_mode_changed";
inline constexpr std::string_view kNotAnActivity = "that is not an activity (idle, social, voice, watch)";

struct Budget {
  bool webview_visible = true;
  bool memory_low = false;
  bool decorative_motion = true;
  bool engine_allowed = false;
  std::string_view attribute = "idle";
};

struct Report {
  std::string_view mode = "foreground_idle";
  std::string_view label = "FOREGROUND_IDLE";
  Budget budget;
};

base::json::Ordered to_json(const Budget& b);
base::json::Ordered to_json(const Report& r);

// A code outside 0..6 reads as foreground_idle.
Budget budget_for_mode(uint8_t code);
Report report_for_mode(uint8_t code);

// "idle", "social", "voice", "watch" exactly; anything else is nothing.
std::optional<Activity> parse_activity(std::string_view text);

struct ModeInputs {
  bool hidden = false;
  bool minimized = false;
  bool streaming = false;
  Activity activity = Activity::idle;
};

// The decision table; the first test that applies wins.
PerformanceMode decide_mode(const ModeInputs& in);

// Shows or hides the web view (not the window) and sets its memory target.
// Failures are dropped.
void apply_budget(shell::Window& window, bool webview_visible, bool memory_low);

// Evaluates the mode; on a change stores it, applies its budget to the main
// window and emits performance_mode_changed. Does nothing without an AppState.
void refresh_performance_mode(shell::AppHandle& app);

struct ActivityArgs {
  std::string activity;
  static const base::json::RecordTable<ActivityArgs>& fields();
};

// Page commands.
base::Result<Report> desktop_set_activity(shell::AppHandle& app, AppState& state, ActivityArgs args);
Report desktop_performance_mode(shell::AppHandle& app, AppState& state);

}  // namespace commands
