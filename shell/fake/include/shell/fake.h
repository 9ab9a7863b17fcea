#pragma once
// A headless shell for unit tests of the program's handlers.
//
// FakeApp implements AppHandle without a display: windows are records that
// remember every call made on them, events are delivered to native listeners at
// once and recorded, run_on_main_thread runs its closure inline, and exit()
// only records the code. Every operation that can fail in the real shell can be
// told to fail here, so tests can walk the failure paths the handlers have.
//
// Everything is safe to call from any thread (tests with a watcher thread).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell::fake {

// A switchboard of operations told to fail: name -> error message.
class Failures {
 public:
  void fail(const std::string& op, std::string message = "");
  void heal(const std::string& op);
  void heal_all();
  // The error for op when it is told to fail ("<op> failed" when no message was given).
  std::optional<Error> check(const std::string& op) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> failing_;
};

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label, WindowOptions options = {});

  // ---- Window ----
  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_focused() override;
  Status navigate(const std::string& url) override;
  Result<std::string> url() override;
  Status set_webview_visible(bool visible) override;
  Status set_memory_target(MemoryTarget target) override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Status set_position(PhysicalPosition p) override;
  Status set_inner_size(PhysicalSize s) override;
  Status center() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status eval(const std::string& script) override;

  // ---- what happened ----
  // Every call by its operation name ("show", "hide", "navigate", "set_position", ...),
  // failed ones included, in order.
  std::vector<std::string> calls() const;
  size_t count(const std::string& op) const;
  void clear_calls();
  std::vector<std::string> navigations() const;        // successful navigations, in order
  std::vector<bool> webview_visibility_calls() const;  // arguments of successful calls
  std::vector<MemoryTarget> memory_target_calls() const;
  std::vector<std::string> evaluated_scripts() const;
  std::vector<PhysicalPosition> position_calls() const;
  std::vector<PhysicalSize> inner_size_calls() const;
  const WindowOptions& options() const { return options_; }

  // ---- scripted state ----
  // Operation names for Failures are the Window method names above.
  Failures& failures() { return failures_; }
  void set_visible(bool v);
  void set_minimized(bool v);
  void set_maximized(bool v);
  void set_focused(bool v);
  bool webview_visible() const;
  std::optional<MemoryTarget> memory_target() const;
  void set_url(std::string url);
  // Position and outer size; the inner size is the outer size minus the frame.
  void set_geometry(PhysicalPosition position, PhysicalSize outer);
  void set_frame(PhysicalSize frame);  // outer minus inner (default 0 by 0)
  void set_monitors(std::vector<Monitor> monitors);
  // The monitor current_monitor() gives; without it, the one under the window's
  // centre, else the first one that overlaps it, else none.
  void set_current_monitor(std::optional<Monitor> m);
  void clear_current_monitor_override();
  // Called by close(): by default it records a close request and marks the window closed.
  bool closed() const;

 private:
  Status record(const std::string& op);

  std::string label_;
  WindowOptions options_;
  Failures failures_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> navigations_;
  std::vector<bool> webview_calls_;
  std::vector<MemoryTarget> memory_calls_;
  std::vector<std::string> scripts_;
  std::vector<PhysicalPosition> position_calls_;
  std::vector<PhysicalSize> inner_size_calls_;
  bool visible_ = true, minimized_ = false, maximized_ = false, focused_ = false, closed_ = false;
  bool webview_visible_ = true;
  std::optional<MemoryTarget> memory_target_;
  std::string url_;
  PhysicalPosition position_{0, 0};
  PhysicalSize outer_{1180, 760};
  PhysicalSize frame_{0, 0};
  std::vector<Monitor> monitors_;
  bool current_override_ = false;
  std::optional<Monitor> current_;
};

class FakeMenuItem : public MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  const std::string& text() const { return text_; }
  Status set_enabled(bool enabled) override;
  bool is_enabled() const override;
  std::vector<bool> set_enabled_calls() const;
  Failures& failures() { return failures_; }  // "set_enabled"

 private:
  std::string id_, text_;
  mutable std::mutex mu_;
  bool enabled_;
  std::vector<bool> calls_;
  Failures failures_;
};

// ---- plugins: each records its calls and can be told to fail (by method name) ----

class FakeNotification : public NotificationPlugin {
 public:
  struct Shown {
    std::string title, body;
  };
  Status show(const std::string& title, const std::string& body) override;
  std::vector<Shown> shown() const;  // successful ones
  size_t attempts() const;
  Failures& failures() { return failures_; }  // "show"

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  size_t attempts_ = 0;
  Failures failures_;
};

class FakeAutostart : public AutostartPlugin {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  bool enabled() const;
  void set_enabled(bool v);
  std::vector<std::string> calls() const;  // "enable", "disable", "is_enabled"
  Failures& failures() { return failures_; }

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::vector<std::string> calls_;
  Failures failures_;
};

class FakeOpener : public OpenerPlugin {
 public:
  Status open_url(const std::string& url) override;
  std::vector<std::string> opened() const;
  Failures& failures() { return failures_; }  // "open_url"

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  Failures failures_;
};

class FakeDeepLink : public DeepLinkPlugin {
 public:
  explicit FakeDeepLink(std::vector<std::string> schemes = {"brighttarn"}) : schemes_(std::move(schemes)) {}
  std::vector<std::string> configured_schemes() override;
  Status register_scheme(const std::string& scheme) override;
  std::vector<std::string> registered() const;  // successful registrations
  std::vector<std::string> attempts() const;
  void set_configured_schemes(std::vector<std::string> s);
  Failures& failures() { return failures_; }  // "register_scheme" or "register_scheme:<scheme>"

 private:
  mutable std::mutex mu_;
  std::vector<std::string> schemes_, registered_, attempts_;
  Failures failures_;
};

class FakeWindowState : public WindowStatePlugin {
 public:
  struct Saved {
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> outer_size;
    bool maximized = false;
  };
  // restore() applies the saved state (if any) to the window; without one it changes nothing.
  Status restore(Window& window) override;
  Status save(Window& window) override;
  void set_saved(std::optional<Saved> s);
  std::vector<std::string> restored_labels() const;
  std::vector<std::string> saved_labels() const;
  Failures& failures() { return failures_; }  // "restore", "save"

 private:
  mutable std::mutex mu_;
  std::optional<Saved> saved_;
  std::vector<std::string> restored_, saved_labels_;
  Failures failures_;
};

// A responder that records its answers. answers() counts every call, so a test
// can check that a handler answered exactly once.
class FakeResponder : public Responder {
 public:
  void resolve(std::string json_text) override;
  void reject(std::string json_text) override;
  size_t answers() const;
  bool resolved() const;
  bool rejected() const;
  // The first answer's JSON text.
  std::optional<std::string> value() const;
  // The first answer parsed (null when it is not JSON).
  Json json() const;

 private:
  mutable std::mutex mu_;
  size_t answers_ = 0;
  std::optional<bool> ok_;
  std::optional<std::string> first_;
};

class FakeApp : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    std::string payload;  // JSON text
  };

  static std::shared_ptr<FakeApp> create();

  // ---- AppHandle ----
  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text,
                                                     bool enabled) override;
  std::string local_page_origin() const override;
  std::optional<std::string> webview_runtime_version() override;
  Status emit(const std::string& event, const std::string& json_payload) override;
  EventId listen(const std::string& event, std::function<void(const std::string& payload)> handler) override;
  void unlisten(EventId id) override;
  Status run_on_main_thread(std::function<void()> f) override;
  void exit(int code) override;
  NotificationPlugin* notification() override;
  AutostartPlugin* autostart() override;
  OpenerPlugin* opener() override;
  DeepLinkPlugin* deep_link() override;
  WindowStatePlugin* window_state() override;
  Result<std::string> app_config_dir() override;

  // ---- windows and menus ----
  // Adds a window directly (as if the shell had made it).
  std::shared_ptr<FakeWindow> add_window(const std::string& label, WindowOptions options = {});
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  void remove_window(const std::string& label);
  // The options of every create_window call, failed ones included.
  std::vector<WindowOptions> window_requests() const;
  std::shared_ptr<FakeMenuItem> menu_item(const std::string& id);
  // Applied to every window create_window makes (e.g. a monitor list).
  void set_new_window_monitors(std::vector<Monitor> monitors);

  // ---- events ----
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted(const std::string& event) const;
  void clear_emitted();
  size_t listener_count(const std::string& event) const;

  // ---- loop and exit ----
  // After this, run_on_main_thread fails as the real one does once the loop has ended.
  void end_loop();
  std::vector<int> exit_codes() const;
  size_t main_thread_runs() const;

  // ---- configuration ----
  void set_app_config_dir(std::optional<std::string> dir);  // nothing: the lookup fails
  void set_local_page_origin(std::string origin);
  void set_webview_runtime_version(std::optional<std::string> v);

  // ---- plugins (each present by default; remove one to test its absence) ----
  FakeNotification& fake_notification() { return *notification_; }
  FakeAutostart& fake_autostart() { return *autostart_; }
  FakeOpener& fake_opener() { return *opener_; }
  FakeDeepLink& fake_deep_link() { return *deep_link_; }
  FakeWindowState& fake_window_state() { return *window_state_; }
  void remove_plugin(const std::string& name);  // "notification", "autostart", "opener", "deep-link", "window-state"

  // Operations of the app: "create_window", "create_menu_item", "emit", "run_on_main_thread".
  Failures& failures() { return failures_; }

  // ---- page calls ----
  // A call as the shell would hand it to the program's command handler, with a
  // FakeResponder; `payload` is the JSON object of named arguments.
  struct Call {
    InvokeCall call;
    std::shared_ptr<FakeResponder> responder;
  };
  Call make_call(const std::string& command, Json payload = Json::object(), const std::string& window_label = "main");
  Call make_raw_call(const std::string& command, std::string bytes, const std::string& window_label = "main");

 protected:
  FakeApp();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowOptions> window_requests_;
  std::map<std::string, std::shared_ptr<FakeMenuItem>> menu_items_;
  std::vector<Monitor> new_window_monitors_;
  std::vector<Emitted> emitted_;
  struct Listener {
    std::string event;
    std::function<void(const std::string&)> handler;
  };
  std::map<EventId, Listener> listeners_;
  EventId next_listener_ = 1;
  bool loop_ended_ = false;
  std::vector<int> exit_codes_;
  size_t main_runs_ = 0;
  std::optional<std::string> config_dir_ = std::string("/tmp/brighttarn-fake-config");
  std::string local_origin_ = kLocalPageOrigin;
  std::optional<std::string> runtime_version_;
  std::shared_ptr<FakeNotification> notification_ = std::make_shared<FakeNotification>();
  std::shared_ptr<FakeAutostart> autostart_ = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeDeepLink> deep_link_ = std::make_shared<FakeDeepLink>();
  std::shared_ptr<FakeWindowState> window_state_ = std::make_shared<FakeWindowState>();
  std::set<std::string> removed_plugins_;
  Failures failures_;
};

}  // namespace shell::fake
