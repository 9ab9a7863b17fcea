#pragma once
// The web-view application shell, as the program sees it.
//
// Two implementations stand behind these interfaces: the real one on GTK 3 and
// WebKitGTK 4.1 (shell/src/gtk), and a headless fake for tests (shell/fake.h).
// Everything here is called on the main thread unless it says otherwise.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace shell {

using base::Error;
using base::Result;
using base::Status;
using Json = base::json::Json;

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the work area: the monitor without panels
  PhysicalSize work_size;
  double scale = 1.0;
};

enum class MemoryTarget { normal, low };

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { system, light, dark };

// How a new web-view window looks and what it loads.
struct WindowOptions {
  std::string label;
  std::string url;  // an absolute URL; the shell refuses one it cannot parse
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool decorations = true;
  bool shadow = true;  // for an undecorated window: keep a resizable border band
  Theme theme = Theme::system;
  std::optional<Rgba> background;  // the window's and the web view's
  std::string user_agent;          // empty: the engine's own
  // Scripts run in the top frame of every page, before the page's own scripts,
  // after the shell's page-side API scripts.
  std::vector<std::string> initialization_scripts;
  bool visible = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status close() = 0;  // asks to close, as the title-bar button would
  virtual Status start_dragging() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Result<std::string> url() = 0;
  // Shows or hides the web view alone; the window stays.
  virtual Status set_webview_visible(bool visible) = 0;
  virtual Status set_memory_target(MemoryTarget target) = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Status set_position(PhysicalPosition p) = 0;
  virtual Status set_inner_size(PhysicalSize s) = 0;
  virtual Status center() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Runs script in the page's main frame (results ignored).
  virtual Status eval(const std::string& script) = 0;
};

// What the event loop tells the program about its own life.
struct RunEvent {
  enum class Kind {
    ready,           // the loop runs; setup has returned
    exit_requested,  // exit(code) was asked, or the last window closed; prevent_exit keeps running
    exit,            // the loop is about to end
  };
  Kind kind = Kind::ready;
  int code = 0;
  std::function<void()> prevent_exit;  // only for exit_requested
};

// What the shell tells the program about a window.
struct WindowEvent {
  enum class Kind { resized, moved, focused, close_requested, destroyed, scale_factor_changed, theme_changed, other };
  Kind kind = Kind::other;
  bool focused = false;  // for focused: gained (true) or lost
  PhysicalSize size;     // for resized
  // For close_requested: call to keep the window open.
  std::function<void()> prevent_close;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

// The answer to one page call: exactly one of resolve or reject, once; later
// answers are ignored. A responder may be kept and answered later, from any
// thread (the answer is carried to the page through the main loop). One dropped
// without an answer rejects the call with "the command ended without an answer".
class Responder {
 public:
  virtual ~Responder() = default;
  // Resolves the page's promise with the value of this JSON text.
  virtual void resolve(std::string json_text) = 0;
  // Rejects the page's promise with the value of this JSON text (usually a string).
  virtual void reject(std::string json_text) = 0;
};

class AppHandle;

// One page call as the shell hands it to the program's command handler.
struct InvokeCall {
  std::string command;
  // A JSON object of named arguments, or raw bytes.
  std::variant<Json, std::string> payload;
  std::string window_label;
  std::string webview_label;
  std::string origin_url;  // the calling frame's address
  bool local_origin = false;  // the page is one of the shell's own (built-in assets)
  std::string document;       // the calling document's token (may be empty)
  std::vector<std::string> grants;  // the capabilities that allowed the call
  std::shared_ptr<Responder> responder;
  std::shared_ptr<AppHandle> app;
};

// The program's command handler: true when it took (and answered) the call.
using InvokeHandler = std::function<bool(InvokeCall&)>;

using EventId = uint64_t;

// The window-event handler the program attaches to the builder.
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
// The run-event callback handed to the event loop.
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

// The origin of the pages the real shell serves itself (the built-in assets).
inline constexpr const char* kLocalPageOrigin = "brighttarn-local://localhost";
inline constexpr const char* kLocalPageScheme = "brighttarn-local";

// Names of events the shell itself emits.
inline constexpr const char* kWindowResizedEvent = "window://resized";

// Plugins reachable through the handle. Each may be missing (nullptr).
class NotificationPlugin {
 public:
  virtual ~NotificationPlugin() = default;
  virtual Status show(const std::string& title, const std::string& body) = 0;
};
class AutostartPlugin {
 public:
  virtual ~AutostartPlugin() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};
class OpenerPlugin {
 public:
  virtual ~OpenerPlugin() = default;
  virtual Status open_url(const std::string& url) = 0;
};
class DeepLinkPlugin {
 public:
  virtual ~DeepLinkPlugin() = default;
  virtual std::vector<std::string> configured_schemes() = 0;
  virtual Status register_scheme(const std::string& scheme) = 0;
};
class WindowStatePlugin {
 public:
  virtual ~WindowStatePlugin() = default;
  virtual Status restore(Window& window) = 0;
  virtual Status save(Window& window) = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_enabled(bool enabled) = 0;
  virtual bool is_enabled() const = 0;
};

// A handle to the running application. Cheap to copy (shared_ptr); safe to use
// from any thread for emit(), run_on_main_thread(), exit() and state lookups.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Creates a web-view window (main thread). Fails when the label is taken, the
  // URL does not parse or the window cannot be made.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

  // A menu item the program can enable and disable later (menus and the tray use it).
  virtual Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text,
                                                             bool enabled) = 0;

  // The origin of the pages the shell serves itself from the built-in assets,
  // kLocalPageOrigin (no trailing slash).
  virtual std::string local_page_origin() const = 0;
  // The version text of the installed web-view runtime, when there is one of the
  // kind the user agent names; WebKitGTK is not, so the real shell gives nothing.
  virtual std::optional<std::string> webview_runtime_version() = 0;

  // Sends an application-wide event with a JSON payload to every page and listener.
  virtual Status emit(const std::string& event, const std::string& json_payload) = 0;
  virtual EventId listen(const std::string& event, std::function<void(const std::string& payload)> handler) = 0;
  virtual void unlisten(EventId id) = 0;

  // Runs f on the main thread and waits for it; fails once the loop has ended.
  virtual Status run_on_main_thread(std::function<void()> f) = 0;
  // Asks the application to exit with this code (from any thread).
  virtual void exit(int code) = 0;

  virtual NotificationPlugin* notification() = 0;
  virtual AutostartPlugin* autostart() = 0;
  virtual OpenerPlugin* opener() = 0;
  virtual DeepLinkPlugin* deep_link() = 0;
  virtual WindowStatePlugin* window_state() = 0;

  // The per-user folder where the shell keeps application configuration
  // ($XDG_CONFIG_HOME/<identifier>); fails when it cannot be had.
  virtual Result<std::string> app_config_dir() = 0;

  // Application state, one value per type; the first registration wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard<std::mutex> g(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace shell
