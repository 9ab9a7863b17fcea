/*
 * Turns the main window's state, the stream and the page's stated activity into one of seven
 * modes, and each mode into a budget for the web view. refresh_performance_mode gathers the
 * inputs, lets decide_mode choose and compares the result with the code stored in AppState; a
 * difference is stored, applied to the window and announced. Both page commands run that refresh
 * and then build their reply from the stored mode. Activity and mode sit behind separate locks,
 * which are not held together here.
 */
#include "commands/performance.h"

#include "commands/stream_status.h"

namespace commands {

using base::json::Ordered;

namespace {

struct ModeRow {
  std::string_view json;
  std::string_view label;
  Budget budget;
};

// Indexed by the numeric value of PerformanceMode, so rows must stay in enum order: code 4 picks
// game_stream, code 6 tray. The braces fill Budget by position, so its field order matters too.
constexpr ModeRow kModes[] = {
    {"foreground_idle", "FOREGROUND_IDLE", {true, false, true, false, "idle"}},
    {"foreground_social", "FOREGROUND_SOCIAL", {true, false, true, false, "social"}},
    {"voice", "VOICE", {true, false, false, false, "voice"}},
    {"watch", "WATCH", {true, false, false, false, "watch"}},
    {"game_stream", "GAME_STREAM", {true, false, false, true, "stream"}},
    {"background", "BACKGROUND", {false, false, false, true, "background"}},
    {"tray", "TRAY", {false, true, false, false, "tray"}},
};

const ModeRow& row(uint8_t code) { return code < std::size(kModes) ? kModes[code] : kModes[0]; }

// The mode last applied, with never-evaluated and a poisoned lock read as foreground_idle.
uint8_t current_mode(AppState& state) {
  auto g = state.performance_mode.lock();
  if (g.poisoned() || *g == kModeNeverEvaluated) return static_cast<uint8_t>(PerformanceMode::foreground_idle);
  return *g;
}

}  // namespace

// The tests compare the serialised text exactly, so the order of these insertions is part of the
// format.
Ordered to_json(const Budget& b) {
  Ordered o = Ordered::object();
  o["webviewVisible"] = b.webview_visible;
  o["memoryLow"] = b.memory_low;
  o["decorativeMotion"] = b.decorative_motion;
  o["engineAllowed"] = b.engine_allowed;
  o["attribute"] = std::string(b.attribute);
  return o;
}

Ordered to_json(const Report& r) {
  Ordered o = Ordered::object();
  o["mode"] = std::string(r.mode);
  o["label"] = std::string(r.label);
  o["budget"] = to_json(r.budget);
  return o;
}

Budget budget_for_mode(uint8_t code) { return row(code).budget; }

Report report_for_mode(uint8_t code) {
  const ModeRow& r = row(code);
  return Report{r.json, r.label, budget_for_mode(code)};
}

std::optional<Activity> parse_activity(std::string_view text) {
  if (text == "idle") return Activity::idle;
  if (text == "social") return Activity::social;
  if (text == "voice") return Activity::voice;
  if (text == "watch") return Activity::watch;
  return std::nullopt;
}

PerformanceMode decide_mode(const ModeInputs& in) {
  const bool away = in.hidden || in.minimized;
  // A stream outranks the activity: with the window in view, watch plus a stream gives
  // game_stream.
  if (in.streaming) return away ? PerformanceMode::background : PerformanceMode::game_stream;
  if (in.activity == Activity::voice || in.activity == Activity::watch) {
    if (away) return PerformanceMode::background;
    return in.activity == Activity::voice ? PerformanceMode::voice : PerformanceMode::watch;
  }
  // Hidden is tested before minimized, so an idle window that is both gives tray. Voice and watch
  // have returned by now, which keeps a hidden call out of tray's low-memory budget.
  if (in.hidden) return PerformanceMode::tray;
  if (in.minimized) return PerformanceMode::background;
  return in.activity == Activity::social ? PerformanceMode::foreground_social : PerformanceMode::foreground_idle;
}

void apply_budget(shell::Window& window, bool webview_visible, bool memory_low) {
  (void)window.set_webview_visible(webview_visible);
  (void)window.set_memory_target(memory_low ? shell::MemoryTarget::low : shell::MemoryTarget::normal);
}

void refresh_performance_mode(shell::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) return;

  ModeInputs in;
  if (auto window = app.get_window("main")) {
    auto visible = window->is_visible();
    // A failed query counts as in view, so an error alone cannot hide the web view.
    in.hidden = visible.ok() ? !*visible : false;
    auto minimized = window->is_minimized();
    in.minimized = minimized.ok() ? *minimized : false;
  } else {
    in.hidden = true;
  }
  in.streaming = is_streaming(state->stream);
  {
    auto g = state->activity.lock();
    uint8_t code = g.poisoned() ? 0 : *g;
    // The stored byte is range-checked before the cast; 4 or more becomes idle.
    in.activity = code <= 3 ? static_cast<Activity>(code) : Activity::idle;
  }
  const auto mode = static_cast<uint8_t>(decide_mode(in));
  {
    auto g = state->performance_mode.lock();
    // Comparing and storing under one lock stops two refreshes that reach the same mode from both
    // announcing it.
    if (g.poisoned() || *g == mode) return;
    *g = mode;
  }
  // The mode lock is released by now, so the window calls and the event run without it. A missing
  // window skips the budget but not the event.
  if (auto window = app.get_window("main")) {
    Budget b = budget_for_mode(mode);
    apply_budget(*window, b.webview_visible, b.memory_low);
  }
  try {
    (void)app.emit(std::string(kModeChangedEvent), base::json::compact(to_json(report_for_mode(mode))));
  } catch (const std::exception&) {
    // Announcing is best effort.
  }
}

const base::json::RecordTable<ActivityArgs>& ActivityArgs::fields() {
  static const base::json::RecordTable<ActivityArgs> table =
      base::json::RecordTable<ActivityArgs>("ActivityArgs").required("activity", &ActivityArgs::activity);
  return table;
}

base::Result<Report> desktop_set_activity(shell::AppHandle& app, AppState& state, ActivityArgs args) {
  auto activity = parse_activity(args.activity);
  if (!activity) return base::Error(std::string(kNotAnActivity));
  {
    // The store must come before the refresh, which reads the activity back from state.
    auto g = state.activity.lock();
    if (!g.poisoned()) *g = static_cast<uint8_t>(*activity);
  }
  return desktop_performance_mode(app, state);
}

Report desktop_performance_mode(shell::AppHandle& app, AppState& state) {
  refresh_performance_mode(app);
  return report_for_mode(current_mode(state));
}

}  // namespace commands
