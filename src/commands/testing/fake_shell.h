/*
 * Implements the shell's interfaces in memory, with state in public members that a test sets
 * beforehand and reads afterwards. The application holds its windows by label and owns its two
 * plugins, so one object gives access to what the code under test did. Calls take effect at once
 * on the caller's thread. Nothing here is locked, so use from several threads needs ordering by
 * the test.
 */
#pragma once
// A small headless shell for the command tests: windows that remember what was
// asked of them, an application handle that records events, plugins that can
// be told to fail, and a responder that records its one answer.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace commands::testing {

// Showing and minimizing are tracked separately: hide() leaves minimized as it was, and show()
// does not restore a minimized window. Actions without a matching field succeed and change
// nothing.
class RecordingWindow final : public shell::Window {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}

  bool visible = true;
  bool minimized = false;
  // These two make only the queries fail; show(), hide() and minimize() still succeed and update
  // the state underneath.
  bool fail_visible_query = false;
  bool fail_minimized_query = false;
  // Each call is appended, repeats included, so a test can see redundant calls as well as the last
  // value.
  std::vector<bool> webview_visible_calls;
  std::vector<shell::MemoryTarget> memory_target_calls;

  const std::string& label() const override { return label_; }
  shell::Status show() override { visible = true; return {}; }
  shell::Status hide() override { visible = false; return {}; }
  shell::Status unminimize() override { minimized = false; return {}; }
  shell::Status set_focus() override { return {}; }
  shell::Status minimize() override { minimized = true; return {}; }
  shell::Status toggle_maximize() override { return {}; }
  shell::Status close() override { return {}; }
  shell::Status start_dragging() override { return {}; }
  shell::Result<bool> is_visible() override {
    if (fail_visible_query) return shell::Error("visibility unknown");
    return visible;
  }
  shell::Result<bool> is_minimized() override {
    if (fail_minimized_query) return shell::Error("minimised state unknown");
    return minimized;
  }
  // Stays false even after toggle_maximize(), which keeps no state.
  shell::Result<bool> is_maximized() override { return false; }
  shell::Result<bool> is_focused() override { return true; }
  // Only stores the address for url() to return; no page is loaded. Before the first call url()
  // gives an empty string.
  shell::Status navigate(const std::string& url) override { url_ = url; return {}; }
  shell::Result<std::string> url() override { return url_; }
  // Recorded apart from visible, so hiding the web view does not change what is_visible() answers.
  shell::Status set_webview_visible(bool v) override { webview_visible_calls.push_back(v); return {}; }
  shell::Status set_memory_target(shell::MemoryTarget t) override { memory_target_calls.push_back(t); return {}; }
  shell::Result<shell::PhysicalPosition> outer_position() override { return shell::PhysicalPosition{}; }
  // Outer and inner size are the same fixed value, and set_inner_size() does not alter it.
  shell::Result<shell::PhysicalSize> outer_size() override { return shell::PhysicalSize{1280, 800}; }
  shell::Result<shell::PhysicalSize> inner_size() override { return shell::PhysicalSize{1280, 800}; }
  shell::Status set_position(shell::PhysicalPosition) override { return {}; }
  shell::Status set_inner_size(shell::PhysicalSize) override { return {}; }
  shell::Status center() override { return {}; }
  // Having no monitors is a success with an empty list, and current_monitor() likewise succeeds
  // with an empty optional, so callers take their "no monitor" path and not their error path.
  shell::Result<std::vector<shell::Monitor>> available_monitors() override { return std::vector<shell::Monitor>{}; }
  shell::Result<std::optional<shell::Monitor>> current_monitor() override { return std::optional<shell::Monitor>{}; }
  shell::Status eval(const std::string&) override { return {}; }

 private:
  std::string label_;
  std::string url_;
};

class RecordingNotifications final : public shell::NotificationPlugin {
 public:
  // While set, show() returns this text as its error and records nothing, so shown lists
  // successful notifications only.
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::string>> shown;
  shell::Status show(const std::string& title, const std::string& body) override {
    if (failure) return shell::Error(*failure);
    shown.emplace_back(title, body);
    return {};
  }
};

// The attempt is recorded before the failure check. With failure set, enable() leaves calls as
// {"enable"} and enabled still false, so a test can tell a failed attempt from none.
class RecordingAutostart final : public shell::AutostartPlugin {
 public:
  std::optional<std::string> failure;
  std::vector<std::string> calls;  // "enable" / "disable"
  bool enabled = false;
  shell::Status enable() override {
    calls.push_back("enable");
    if (failure) return shell::Error(*failure);
    enabled = true;
    return {};
  }
  shell::Status disable() override {
    calls.push_back("disable");
    if (failure) return shell::Error(*failure);
    enabled = false;
    return {};
  }
  // Answers from the flag even while failure is set.
  shell::Result<bool> is_enabled() override { return enabled; }
};

class RecordingApp final : public shell::AppHandle {
 public:
  std::map<std::string, std::shared_ptr<shell::Window>> windows;
  std::vector<std::pair<std::string, std::string>> events;
  RecordingNotifications notifications;
  RecordingAutostart autostart_plugin;
  bool exited = false;

  // Returns the concrete type so a test can read the recorded fields, while the map shares the
  // same object as a plain window. Adding a label again replaces the entry; the earlier window
  // lives on only with those who hold it.
  std::shared_ptr<RecordingWindow> add_window(const std::string& label) {
    auto w = std::make_shared<RecordingWindow>(label);
    windows[label] = w;
    return w;
  }

  std::shared_ptr<shell::Window> get_window(const std::string& label) override {
    // find() is used because operator[] would insert a null window for an unknown label.
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  // Events are only logged, in order; no listener is called.
  shell::Status emit(const std::string& event, const std::string& payload) override {
    events.emplace_back(event, payload);
    return {};
  }
  // The callback is dropped and each caller gets the same id, 0, so the id cannot tell
  // registrations apart.
  shell::EventId listen(const std::string&, std::function<void(const std::string&)>) override { return 0; }
  void unlisten(shell::EventId) override {}
  // Runs the work inline, so it is complete when this returns. A caller holding a plain mutex that
  // f also takes would block itself.
  shell::Status run_on_main_thread(std::function<void()> f) override {
    f();
    return {};
  }
  // Only notes the request and discards the code. Control returns to the caller, so code after an
  // exit call still runs in a test.
  void exit(int) override { exited = true; }
  // Points into this object, so the pointer is valid only while the application lives.
  shell::NotificationPlugin* notification() override { return &notifications; }
  shell::AutostartPlugin* autostart() override { return &autostart_plugin; }
  // The three null plugins exercise the paths where a plugin is not available; callers must check
  // before use.
  shell::OpenerPlugin* opener() override { return nullptr; }
  shell::DeepLinkPlugin* deep_link() override { return nullptr; }
  shell::WindowStatePlugin* window_state() override { return nullptr; }
  shell::Result<std::string> app_config_dir() override { return shell::Error("no configuration folder"); }

  size_t count_events(const std::string& name) const {
    size_t n = 0;
    // The comparison adds 1 for an exact name match and 0 otherwise.
    for (const auto& e : events) n += e.first == name;
    return n;
  }
};

class RecordingResponder final : public shell::Responder {
 public:
  // Counts both kinds of answer, so a call answered twice shows 2 even though the texts keep only
  // the latest of each kind.
  int answers = 0;
  std::optional<std::string> resolved;
  std::optional<std::string> rejected;
  void resolve(std::string text) override {
    ++answers;
    resolved = std::move(text);
  }
  void reject(std::string text) override {
    ++answers;
    rejected = std::move(text);
  }
};

}  // namespace commands::testing
