// The test double's application and responder.

#include "shell/fake.h"

#include <algorithm>

namespace shell::fake {

// ---- FakeResponder ----

void FakeResponder::resolve(std::string json_text) {
  std::lock_guard g(mu_);
  // Every answer is counted but only the first is stored, so a test can detect a command that
  // answers twice and still see what the caller would have received.
  if (answers_++ == 0) {
    ok_ = true;
    first_ = std::move(json_text);
  }
}
void FakeResponder::reject(std::string json_text) {
  std::lock_guard g(mu_);
  if (answers_++ == 0) {
    ok_ = false;
    first_ = std::move(json_text);
  }
}
size_t FakeResponder::answers() const {
  std::lock_guard g(mu_);
  return answers_;
}
bool FakeResponder::resolved() const {
  std::lock_guard g(mu_);
  // ok_ has no value before the first answer, so resolved() and rejected() are both false until
  // then.
  return ok_.has_value() && *ok_;
}
bool FakeResponder::rejected() const {
  std::lock_guard g(mu_);
  return ok_.has_value() && !*ok_;
}
std::optional<std::string> FakeResponder::value() const {
  std::lock_guard g(mu_);
  // Holds the text of the first answer whether it was a resolve or a reject; use resolved() to
  // tell them apart.
  return first_;
}
Json FakeResponder::json() const {
  // value() takes the lock itself, so it must not be held here. No answer and unparsable text both
  // come back as a null Json, the same as an answer of "null".
  auto v = value();
  if (!v) return Json();
  auto parsed = Json::parse(*v, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

// ---- FakeApp ----

FakeApp::FakeApp() = default;

// make_call uses shared_from_this(), which needs an app already owned by a shared_ptr; creating it
// here ensures that.
std::shared_ptr<FakeApp> FakeApp::create() { return std::shared_ptr<FakeApp>(new FakeApp()); }

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard g(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowOptions& options) {
  std::vector<Monitor> monitors;
  {
    std::lock_guard g(mu_);
    // Recorded before any check, so window_requests() also lists the requests that are refused
    // below.
    window_requests_.push_back(options);
    monitors = new_window_monitors_;
  }
  if (auto e = failures_.check("create_window")) return *e;
  // Looks only for "://": "not a url" is refused, while anything with a scheme separator passes
  // without further parsing.
  if (options.url.find("://") == std::string::npos) return Error("relative URL without a base");
  std::lock_guard g(mu_);
  // The label check and the insertion share one lock, so two threads asking for the same label
  // cannot both succeed.
  if (windows_.count(options.label)) return Error("a window with the label `" + options.label + "` already exists");
  auto w = std::make_shared<FakeWindow>(options.label, options);
  w->set_monitors(std::move(monitors));
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

// Test setup that skips the checks of create_window: it ignores injected failures, records no
// request and replaces a window that already has this label. The label argument overrides the one
// in options.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, WindowOptions options) {
  options.label = label;
  auto w = std::make_shared<FakeWindow>(label, std::move(options));
  std::lock_guard g(mu_);
  w->set_monitors(new_window_monitors_);
  windows_[label] = w;
  return w;
}
void FakeApp::remove_window(const std::string& label) {
  std::lock_guard g(mu_);
  // Only the map entry goes; anyone still holding the shared pointer keeps a usable window.
  windows_.erase(label);
}
std::vector<WindowOptions> FakeApp::window_requests() const {
  std::lock_guard g(mu_);
  return window_requests_;
}
void FakeApp::set_new_window_monitors(std::vector<Monitor> monitors) {
  std::lock_guard g(mu_);
  // Applies to windows made from now on; existing ones keep the monitors they were given.
  new_window_monitors_ = std::move(monitors);
}

Result<std::shared_ptr<MenuItem>> FakeApp::create_menu_item(const std::string& id, const std::string& text,
                                                            bool enabled) {
  if (auto e = failures_.check("create_menu_item")) return *e;
  auto item = std::make_shared<FakeMenuItem>(id, text, enabled);
  std::lock_guard g(mu_);
  // A repeated id replaces the earlier item in the lookup, though its holders keep it alive. An
  // injected failure returns before this and registers nothing.
  menu_items_[id] = item;
  return std::shared_ptr<MenuItem>(item);
}
std::shared_ptr<FakeMenuItem> FakeApp::menu_item(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = menu_items_.find(id);
  return it == menu_items_.end() ? nullptr : it->second;
}

std::string FakeApp::local_page_origin() const {
  std::lock_guard g(mu_);
  return local_origin_;
}
std::optional<std::string> FakeApp::webview_runtime_version() {
  std::lock_guard g(mu_);
  return runtime_version_;
}

Status FakeApp::emit(const std::string& event, const std::string& json_payload) {
  // An emit that is told to fail is neither recorded nor delivered.
  if (auto e = failures_.check("emit")) return *e;
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard g(mu_);
    emitted_.push_back({event, json_payload});
    // The handlers are copied, so one that is unlistened by an earlier handler during this emit
    // still runs once more. They all run on the emitting thread before emit() returns.
    for (auto& [id, l] : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
  }
  // Outside the lock: a handler may emit or listen again.
  for (auto& h : handlers) h(json_payload);
  return {};
}
EventId FakeApp::listen(const std::string& event, std::function<void(const std::string&)> handler) {
  std::lock_guard g(mu_);
  // The counter only goes up, so an old id passed to unlisten() cannot remove a newer listener.
  EventId id = next_listener_++;
  listeners_[id] = Listener{event, std::move(handler)};
  return id;
}
void FakeApp::unlisten(EventId id) {
  std::lock_guard g(mu_);
  listeners_.erase(id);
}
size_t FakeApp::listener_count(const std::string& event) const {
  std::lock_guard g(mu_);
  return static_cast<size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& kv) { return kv.second.event == event; }));
}
std::vector<FakeApp::Emitted> FakeApp::emitted() const {
  std::lock_guard g(mu_);
  return emitted_;
}
std::vector<FakeApp::Emitted> FakeApp::emitted(const std::string& event) const {
  std::lock_guard g(mu_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}
void FakeApp::clear_emitted() {
  std::lock_guard g(mu_);
  emitted_.clear();
}

// There is no separate main thread here: f runs on the calling thread and has finished when this
// returns. If the loop has ended or a failure is injected, f is dropped without running.
Status FakeApp::run_on_main_thread(std::function<void()> f) {
  {
    std::lock_guard g(mu_);
    if (loop_ended_) return Error("the event loop has ended");
  }
  if (auto e = failures_.check("run_on_main_thread")) return *e;
  {
    std::lock_guard g(mu_);
    // Counted only after both checks have passed, and before f runs, so f already sees itself in
    // main_thread_runs().
    ++main_runs_;
  }
  // Called without the lock, so f may use the app again.
  f();
  return {};
}
void FakeApp::end_loop() {
  std::lock_guard g(mu_);
  loop_ended_ = true;
}
void FakeApp::exit(int code) {
  std::lock_guard g(mu_);
  // Only records the code. The caller carries on, and repeated exits add up in order.
  exit_codes_.push_back(code);
}
std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard g(mu_);
  return exit_codes_;
}
size_t FakeApp::main_thread_runs() const {
  std::lock_guard g(mu_);
  return main_runs_;
}

NotificationPlugin* FakeApp::notification() {
  std::lock_guard g(mu_);
  // Removal hides the plugin from this accessor but does not destroy it, so a pointer fetched
  // earlier stays valid for the life of the app.
  return removed_plugins_.count("notification") ? nullptr : notification_.get();
}
AutostartPlugin* FakeApp::autostart() {
  std::lock_guard g(mu_);
  return removed_plugins_.count("autostart") ? nullptr : autostart_.get();
}
OpenerPlugin* FakeApp::opener() {
  std::lock_guard g(mu_);
  return removed_plugins_.count("opener") ? nullptr : opener_.get();
}
DeepLinkPlugin* FakeApp::deep_link() {
  std::lock_guard g(mu_);
  return removed_plugins_.count("deep-link") ? nullptr : deep_link_.get();
}
WindowStatePlugin* FakeApp::window_state() {
  std::lock_guard g(mu_);
  return removed_plugins_.count("window-state") ? nullptr : window_state_.get();
}
void FakeApp::remove_plugin(const std::string& name) {
  std::lock_guard g(mu_);
  // The name must match the string in the accessor exactly, hyphens included: "deep-link" and
  // "window-state". Any other name is stored without effect.
  removed_plugins_.insert(name);
}

Result<std::string> FakeApp::app_config_dir() {
  std::lock_guard g(mu_);
  if (!config_dir_) return Error("no configuration folder");
  return *config_dir_;
}
void FakeApp::set_app_config_dir(std::optional<std::string> dir) {
  std::lock_guard g(mu_);
  config_dir_ = std::move(dir);
}
void FakeApp::set_local_page_origin(std::string origin) {
  std::lock_guard g(mu_);
  local_origin_ = std::move(origin);
}
void FakeApp::set_webview_runtime_version(std::optional<std::string> v) {
  std::lock_guard g(mu_);
  runtime_version_ = std::move(v);
}

FakeApp::Call FakeApp::make_call(const std::string& command, Json payload, const std::string& window_label) {
  Call c;
  // One responder is reachable two ways: the command answers through c.call.responder, and the
  // test inspects the same object through c.responder.
  c.responder = std::make_shared<FakeResponder>();
  c.call.command = command;
  c.call.payload = std::move(payload);
  c.call.window_label = window_label;
  c.call.webview_label = window_label;
  c.call.origin_url = "https://brighttarn.app/";
  c.call.responder = c.responder;
  c.call.app = std::static_pointer_cast<AppHandle>(shared_from_this());
  return c;
}
FakeApp::Call FakeApp::make_raw_call(const std::string& command, std::string bytes, const std::string& window_label) {
  Call c = make_call(command, Json::object(), window_label);
  // Replaces the empty JSON object from make_call with the bytes, so the payload holds a string
  // and not JSON.
  c.call.payload = std::move(bytes);
  return c;
}

}  // namespace shell::fake
