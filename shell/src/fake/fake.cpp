/*
 * Plays the desktop shell in memory for tests: windows, menu items, plugins, a responder and the
 * app that holds them. An operation that can fail typically notes the attempt, asks Failures
 * whether a failure was planted under its name, and only then changes its fields, so a test sees
 * both the attempt and the untouched state. Setters meant for tests, such as set_visible, change
 * the fields directly and leave no trace in the call logs. State sits behind mutexes, which are
 * released before callbacks run, so a callback may call into the app again.
 */
#include "shell/fake.h"

#include <algorithm>

namespace shell::fake {

// ---- Failures ----

void Failures::fail(const std::string& op, std::string message) {
  std::lock_guard g(mu_);
  // A second fail for the same operation replaces the message. An empty message is allowed and is
  // filled in by check.
  failing_[op] = std::move(message);
}
void Failures::heal(const std::string& op) {
  std::lock_guard g(mu_);
  failing_.erase(op);
}
void Failures::heal_all() {
  std::lock_guard g(mu_);
  failing_.clear();
}
// A planted failure is not used up by being seen: it returns on each check until heal or heal_all
// removes it. With an empty message, "show" gives "show failed".
std::optional<Error> Failures::check(const std::string& op) const {
  std::lock_guard g(mu_);
  auto it = failing_.find(op);
  if (it == failing_.end()) return std::nullopt;
  return Error(it->second.empty() ? op + " failed" : it->second);
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::string label, WindowOptions options)
    : label_(std::move(label)), options_(std::move(options)) {
  // Copied out of the options, so later navigation or hiding changes the live state while options_
  // keeps what was asked for.
  url_ = options_.url;
  visible_ = options_.visible;
}

// Logs the operation before looking for a planted failure, so count includes failed attempts. The
// inner block gives mu_ back before Failures takes its own lock.
Status FakeWindow::record(const std::string& op) {
  {
    std::lock_guard g(mu_);
    calls_.push_back(op);
  }
  if (auto e = failures_.check(op)) return *e;
  return {};
}

// record takes mu_ itself, so the lock here has to come after it. A planted failure leaves the
// method at once and visible_ keeps its value. The other window operations follow the same order.
Status FakeWindow::show() {
  BT_TRY_VOID(record("show"));
  std::lock_guard g(mu_);
  visible_ = true;
  return {};
}
Status FakeWindow::hide() {
  BT_TRY_VOID(record("hide"));
  std::lock_guard g(mu_);
  visible_ = false;
  // A hidden window cannot keep the focus; show does not bring it back, so set_focus must be
  // called again.
  focused_ = false;
  return {};
}
Status FakeWindow::unminimize() {
  BT_TRY_VOID(record("unminimize"));
  std::lock_guard g(mu_);
  // Restoring does not give focus, even though minimize took it away.
  minimized_ = false;
  return {};
}
Status FakeWindow::set_focus() {
  BT_TRY_VOID(record("set_focus"));
  std::lock_guard g(mu_);
  focused_ = true;
  return {};
}
Status FakeWindow::minimize() {
  BT_TRY_VOID(record("minimize"));
  std::lock_guard g(mu_);
  // Being minimized is kept apart from being visible, so is_visible still reports true for a
  // window that was shown before.
  minimized_ = true;
  focused_ = false;
  return {};
}
Status FakeWindow::toggle_maximize() {
  BT_TRY_VOID(record("toggle_maximize"));
  std::lock_guard g(mu_);
  maximized_ = !maximized_;
  return {};
}
Status FakeWindow::close() {
  BT_TRY_VOID(record("close"));
  std::lock_guard g(mu_);
  // Only sets a flag. The app still finds the window under its label until remove_window is
  // called.
  closed_ = true;
  return {};
}
// Dragging has no state to model; the log entry and a planted failure are all there is.
Status FakeWindow::start_dragging() { return record("start_dragging"); }

// Questions are logged and can fail just like actions, so a test that counts calls sees these
// reads too.
Result<bool> FakeWindow::is_visible() {
  if (auto s = record("is_visible"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return visible_;
}
Result<bool> FakeWindow::is_minimized() {
  if (auto s = record("is_minimized"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return minimized_;
}
Result<bool> FakeWindow::is_maximized() {
  if (auto s = record("is_maximized"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return maximized_;
}
Result<bool> FakeWindow::is_focused() {
  if (auto s = record("is_focused"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return focused_;
}
Status FakeWindow::navigate(const std::string& url) {
  BT_TRY_VOID(record("navigate"));
  std::lock_guard g(mu_);
  // Keeps the history as well as the current address. A failed navigate appears in calls but not
  // in this list.
  navigations_.push_back(url);
  url_ = url;
  return {};
}
Result<std::string> FakeWindow::url() {
  if (auto s = record("url"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return url_;
}
Status FakeWindow::set_webview_visible(bool visible) {
  BT_TRY_VOID(record("set_webview_visible"));
  std::lock_guard g(mu_);
  // The webview's visibility is separate from the window's: hiding one leaves the other as it is.
  webview_calls_.push_back(visible);
  webview_visible_ = visible;
  return {};
}
Status FakeWindow::set_memory_target(MemoryTarget target) {
  BT_TRY_VOID(record("set_memory_target"));
  std::lock_guard g(mu_);
  memory_calls_.push_back(target);
  memory_target_ = target;
  return {};
}
Result<PhysicalPosition> FakeWindow::outer_position() {
  if (auto s = record("outer_position"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return position_;
}
Result<PhysicalSize> FakeWindow::outer_size() {
  if (auto s = record("outer_size"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return outer_;
}
// Only the outer size is stored; the inner one is worked out by taking off the frame. An outer
// size of 816 by 639 with a frame of 16 by 39 gives 800 by 600.
Result<PhysicalSize> FakeWindow::inner_size() {
  if (auto s = record("inner_size"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return PhysicalSize{outer_.width - frame_.width, outer_.height - frame_.height};
}
Status FakeWindow::set_position(PhysicalPosition p) {
  BT_TRY_VOID(record("set_position"));
  std::lock_guard g(mu_);
  position_calls_.push_back(p);
  position_ = p;
  return {};
}
Status FakeWindow::set_inner_size(PhysicalSize s) {
  BT_TRY_VOID(record("set_inner_size"));
  std::lock_guard g(mu_);
  inner_size_calls_.push_back(s);
  // The reverse of inner_size: 800 by 600 with a frame of 16 by 39 is stored as 816 by 639, so
  // inner_size then returns what was set.
  outer_ = PhysicalSize{s.width + frame_.width, s.height + frame_.height};
  return {};
}

namespace {
// True when the rectangles share some area. Touching edges do not count: a window at x 1920 does
// not overlap a monitor that covers 0 to 1919.
bool overlaps(const Monitor& m, PhysicalPosition p, PhysicalSize s) {
  return p.x < m.position.x + m.size.width && p.x + s.width > m.position.x && p.y < m.position.y + m.size.height &&
         p.y + s.height > m.position.y;
}
// The left and top edges belong to the monitor, the right and bottom ones do not, so a point on
// the border of two adjoining monitors lies in just one.
bool contains(const Monitor& m, int x, int y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height;
}
}  // namespace

Status FakeWindow::center() {
  BT_TRY_VOID(record("center"));
  std::lock_guard g(mu_);
  // Centre on the monitor the window is on, else the first monitor.
  const Monitor* target = nullptr;
  // An override that holds no monitor leaves target null, so the search by position and then the
  // first monitor still apply.
  if (current_override_ && current_) target = &*current_;
  for (const auto& m : monitors_)
    if (!target && contains(m, position_.x + outer_.width / 2, position_.y + outer_.height / 2)) target = &m;
  if (!target && !monitors_.empty()) target = &monitors_.front();
  if (!target) return Error("no monitor to centre on");
  // Uses the work area and not the full monitor. With a work area of 1920 by 1040 at 0,0 and an
  // outer size of 800 by 600, the window lands at 560,220. The move is not added to
  // position_calls.
  position_ = PhysicalPosition{target->work_position.x + (target->work_size.width - outer_.width) / 2,
                               target->work_position.y + (target->work_size.height - outer_.height) / 2};
  return {};
}
Result<std::vector<Monitor>> FakeWindow::available_monitors() {
  if (auto s = record("available_monitors"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return monitors_;
}
// Picks the monitor that holds the window's centre, so a window lying across two belongs to one.
// With monitors starting at x 0 and 1920, a window at x 1500 that is 1000 wide has its centre at
// 2000 and is on the second.
Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  if (auto s = record("current_monitor"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  // Returned even when empty, which lets a test act out a window that is on no monitor.
  if (current_override_) return current_;
  for (const auto& m : monitors_)
    if (contains(m, position_.x + outer_.width / 2, position_.y + outer_.height / 2)) return std::optional<Monitor>(m);
  // For a window whose centre is off the screen: at x -600 and 800 wide the centre is at -200, but
  // the last 200 pixels still show.
  for (const auto& m : monitors_)
    if (overlaps(m, position_, outer_)) return std::optional<Monitor>(m);
  // Being on no monitor is a successful, empty answer and not an error.
  return std::optional<Monitor>();
}
Status FakeWindow::eval(const std::string& script) {
  BT_TRY_VOID(record("eval"));
  std::lock_guard g(mu_);
  // The script is only stored, never run, so its effects on a page cannot be seen here.
  scripts_.push_back(script);
  return {};
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}
size_t FakeWindow::count(const std::string& op) const {
  std::lock_guard g(mu_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), op));
}
// Empties the logs and nothing else: the address, visibility, geometry and planted failures stay,
// so a test can set things up and then watch only what follows.
void FakeWindow::clear_calls() {
  std::lock_guard g(mu_);
  calls_.clear();
  navigations_.clear();
  webview_calls_.clear();
  memory_calls_.clear();
  scripts_.clear();
  position_calls_.clear();
  inner_size_calls_.clear();
}
std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard g(mu_);
  return navigations_;
}
std::vector<bool> FakeWindow::webview_visibility_calls() const {
  std::lock_guard g(mu_);
  return webview_calls_;
}
std::vector<MemoryTarget> FakeWindow::memory_target_calls() const {
  std::lock_guard g(mu_);
  return memory_calls_;
}
std::vector<std::string> FakeWindow::evaluated_scripts() const {
  std::lock_guard g(mu_);
  return scripts_;
}
std::vector<PhysicalPosition> FakeWindow::position_calls() const {
  std::lock_guard g(mu_);
  return position_calls_;
}
std::vector<PhysicalSize> FakeWindow::inner_size_calls() const {
  std::lock_guard g(mu_);
  return inner_size_calls_;
}
// For a test to arrange state, as if the user had acted: nothing is logged and planted failures do
// not apply. The same goes for the setters below.
void FakeWindow::set_visible(bool v) {
  std::lock_guard g(mu_);
  visible_ = v;
}
void FakeWindow::set_minimized(bool v) {
  std::lock_guard g(mu_);
  minimized_ = v;
}
void FakeWindow::set_maximized(bool v) {
  std::lock_guard g(mu_);
  maximized_ = v;
}
void FakeWindow::set_focused(bool v) {
  std::lock_guard g(mu_);
  focused_ = v;
}
bool FakeWindow::webview_visible() const {
  std::lock_guard g(mu_);
  return webview_visible_;
}
std::optional<MemoryTarget> FakeWindow::memory_target() const {
  std::lock_guard g(mu_);
  return memory_target_;
}
void FakeWindow::set_url(std::string url) {
  std::lock_guard g(mu_);
  url_ = std::move(url);
}
// Takes the outer size, frame included, unlike set_inner_size.
void FakeWindow::set_geometry(PhysicalPosition position, PhysicalSize outer) {
  std::lock_guard g(mu_);
  position_ = position;
  outer_ = outer;
}
void FakeWindow::set_frame(PhysicalSize frame) {
  std::lock_guard g(mu_);
  // The outer size stays put, so a new frame changes what inner_size reports from now on.
  frame_ = frame;
}
void FakeWindow::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard g(mu_);
  monitors_ = std::move(monitors);
}
void FakeWindow::set_current_monitor(std::optional<Monitor> m) {
  std::lock_guard g(mu_);
  // The flag tells "no monitor" from "no override": passing nullopt here makes current_monitor
  // answer with none, while clearing the override brings the search by position back.
  current_override_ = true;
  current_ = std::move(m);
}
void FakeWindow::clear_current_monitor_override() {
  std::lock_guard g(mu_);
  current_override_ = false;
  current_.reset();
}
bool FakeWindow::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

// ---- FakeMenuItem ----

Status FakeMenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard g(mu_);
    // Logged before the failure check, so the list shows what was asked for even where enabled_
    // did not change.
    calls_.push_back(enabled);
  }
  if (auto e = failures_.check("set_enabled")) return *e;
  std::lock_guard g(mu_);
  enabled_ = enabled;
  return {};
}
bool FakeMenuItem::is_enabled() const {
  std::lock_guard g(mu_);
  return enabled_;
}
std::vector<bool> FakeMenuItem::set_enabled_calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// ---- plugins ----

Status FakeNotification::show(const std::string& title, const std::string& body) {
  {
    std::lock_guard g(mu_);
    // Attempts count the failed ones too; shown_ gets an entry only on success, so the difference
    // is the number of failures.
    ++attempts_;
  }
  if (auto e = failures_.check("show")) return *e;
  std::lock_guard g(mu_);
  shown_.push_back({title, body});
  return {};
}
std::vector<FakeNotification::Shown> FakeNotification::shown() const {
  std::lock_guard g(mu_);
  return shown_;
}
size_t FakeNotification::attempts() const {
  std::lock_guard g(mu_);
  return attempts_;
}

Status FakeAutostart::enable() {
  {
    std::lock_guard g(mu_);
    calls_.push_back("enable");
  }
  if (auto e = failures_.check("enable")) return *e;
  std::lock_guard g(mu_);
  enabled_ = true;
  return {};
}
Status FakeAutostart::disable() {
  {
    std::lock_guard g(mu_);
    calls_.push_back("disable");
  }
  if (auto e = failures_.check("disable")) return *e;
  std::lock_guard g(mu_);
  enabled_ = false;
  return {};
}
// The plugin's own question, which is logged and can fail. A test that only wants the state uses
// enabled, which does neither.
Result<bool> FakeAutostart::is_enabled() {
  {
    std::lock_guard g(mu_);
    calls_.push_back("is_enabled");
  }
  if (auto e = failures_.check("is_enabled")) return *e;
  std::lock_guard g(mu_);
  return enabled_;
}
bool FakeAutostart::enabled() const {
  std::lock_guard g(mu_);
  return enabled_;
}
void FakeAutostart::set_enabled(bool v) {
  std::lock_guard g(mu_);
  enabled_ = v;
}
std::vector<std::string> FakeAutostart::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

Status FakeOpener::open_url(const std::string& url) {
  // No attempt is noted before this check, so a failed open leaves nothing in opened.
  if (auto e = failures_.check("open_url")) return *e;
  std::lock_guard g(mu_);
  opened_.push_back(url);
  return {};
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}

std::vector<std::string> FakeDeepLink::configured_schemes() {
  std::lock_guard g(mu_);
  return schemes_;
}
Status FakeDeepLink::register_scheme(const std::string& scheme) {
  {
    std::lock_guard g(mu_);
    attempts_.push_back(scheme);
  }
  if (auto e = failures_.check("register_scheme")) return *e;
  // The second key makes a single scheme fail: with a failure planted under "register_scheme:foo",
  // "foo" is refused while "bar" still registers. Both attempts are listed either way.
  if (auto e = failures_.check("register_scheme:" + scheme)) return *e;
  std::lock_guard g(mu_);
  registered_.push_back(scheme);
  return {};
}
std::vector<std::string> FakeDeepLink::registered() const {
  std::lock_guard g(mu_);
  return registered_;
}
std::vector<std::string> FakeDeepLink::attempts() const {
  std::lock_guard g(mu_);
  return attempts_;
}
void FakeDeepLink::set_configured_schemes(std::vector<std::string> s) {
  std::lock_guard g(mu_);
  schemes_ = std::move(s);
}

Status FakeWindowState::restore(Window& window) {
  std::optional<Saved> saved;
  {
    std::lock_guard g(mu_);
    restored_.push_back(window.label());
    // Copied under the lock, since the calls on the window further down run without it.
    saved = saved_;
  }
  if (auto e = failures_.check("restore")) return *e;
  // Nothing saved counts as success and leaves the window as it was, like a first start.
  if (!saved) return {};
  if (auto* fw = dynamic_cast<FakeWindow*>(&window)) {
    // A part that was not saved keeps the window's present value. Reading it goes through
    // outer_position, which logs a call and may fail, and then a default position is used.
    auto pos = saved->position ? *saved->position : fw->outer_position().value_or(PhysicalPosition{});
    auto size = saved->outer_size ? *saved->outer_size : fw->outer_size().value_or(PhysicalSize{});
    // Goes through the test setters, so the restore does not show up as set_position in the
    // window's log.
    fw->set_geometry(pos, size);
    fw->set_maximized(saved->maximized);
    return {};
  }
  // Other kinds of window only get the position back; size and maximized state are skipped.
  if (saved->position) BT_TRY_VOID(window.set_position(*saved->position));
  return {};
}
Status FakeWindowState::save(Window& window) {
  {
    std::lock_guard g(mu_);
    saved_labels_.push_back(window.label());
  }
  // Only the label is noted. The state that restore uses comes from set_saved and is not touched
  // by saving.
  if (auto e = failures_.check("save")) return *e;
  return {};
}
void FakeWindowState::set_saved(std::optional<Saved> s) {
  std::lock_guard g(mu_);
  saved_ = std::move(s);
}
std::vector<std::string> FakeWindowState::restored_labels() const {
  std::lock_guard g(mu_);
  return restored_;
}
std::vector<std::string> FakeWindowState::saved_labels() const {
  std::lock_guard g(mu_);
  return saved_labels_;
}

// ---- FakeResponder ----

void FakeResponder::resolve(std::string json_text) {
  std::lock_guard g(mu_);
  // The first answer wins and later ones are only counted, so a test can catch a command answered
  // twice by checking that answers is 1.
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
// Before the first answer both resolved and rejected are false, so neither is the opposite of the
// other.
bool FakeResponder::resolved() const {
  std::lock_guard g(mu_);
  return ok_.has_value() && *ok_;
}
bool FakeResponder::rejected() const {
  std::lock_guard g(mu_);
  return ok_.has_value() && !*ok_;
}
std::optional<std::string> FakeResponder::value() const {
  std::lock_guard g(mu_);
  return first_;
}
// No answer, an answer that is not JSON and a plain null all come back as null; value tells them
// apart.
Json FakeResponder::json() const {
  auto v = value();
  if (!v) return Json();
  auto parsed = Json::parse(*v, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

// ---- FakeApp ----

FakeApp::FakeApp() = default;

// The app has to be held by a shared_ptr from the start, because make_call uses shared_from_this,
// which throws otherwise.
std::shared_ptr<FakeApp> FakeApp::create() { return std::shared_ptr<FakeApp>(new FakeApp()); }

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard g(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// The request is noted first, so window_requests also lists those that failed. A planted failure
// comes before the URL check, and that before the check for a label in use.
Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowOptions& options) {
  std::vector<Monitor> monitors;
  {
    std::lock_guard g(mu_);
    window_requests_.push_back(options);
    monitors = new_window_monitors_;
  }
  if (auto e = failures_.check("create_window")) return *e;
  if (options.url.find("://") == std::string::npos) return Error("relative URL without a base");
  // Held from the label check through the insert, so two threads cannot both create the same
  // label.
  std::lock_guard g(mu_);
  if (windows_.count(options.label)) return Error("a window with the label `" + options.label + "` already exists");
  auto w = std::make_shared<FakeWindow>(options.label, options);
  w->set_monitors(std::move(monitors));
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

// Puts a window in place for a test without the checks of create_window and without noting a
// request. The label argument overrides the one in the options, and an existing window with that
// label is replaced in the map.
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
  // Takes the window out of the map only; whoever still holds its shared_ptr can go on using it.
  windows_.erase(label);
}
std::vector<WindowOptions> FakeApp::window_requests() const {
  std::lock_guard g(mu_);
  return window_requests_;
}
void FakeApp::set_new_window_monitors(std::vector<Monitor> monitors) {
  std::lock_guard g(mu_);
  // Applies to windows made from now on; those that exist keep their own list.
  new_window_monitors_ = std::move(monitors);
}

Result<std::shared_ptr<MenuItem>> FakeApp::create_menu_item(const std::string& id, const std::string& text,
                                                            bool enabled) {
  if (auto e = failures_.check("create_menu_item")) return *e;
  auto item = std::make_shared<FakeMenuItem>(id, text, enabled);
  std::lock_guard g(mu_);
  // A second item with the same id takes the first one's place in the lookup.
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
  // A failed emit is neither listed in emitted nor delivered.
  if (auto e = failures_.check("emit")) return *e;
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard g(mu_);
    emitted_.push_back({event, json_payload});
    // The handlers are copied for this round: one removed by an earlier handler still runs, and
    // one added during the round waits for the next emit.
    for (auto& [id, l] : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
  }
  // Outside the lock: a handler may emit or listen again.
  for (auto& h : handlers) h(json_payload);
  return {};
}
EventId FakeApp::listen(const std::string& event, std::function<void(const std::string&)> handler) {
  std::lock_guard g(mu_);
  // The counter only goes up, so an id from an ended subscription never removes a newer listener.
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

// Runs the function at once on the calling thread, so its effects are there when this returns. An
// ended loop is reported before a planted failure, and in both cases the function does not run and
// main_runs_ stays the same.
Status FakeApp::run_on_main_thread(std::function<void()> f) {
  {
    std::lock_guard g(mu_);
    if (loop_ended_) return Error("the event loop has ended");
  }
  if (auto e = failures_.check("run_on_main_thread")) return *e;
  {
    std::lock_guard g(mu_);
    ++main_runs_;
  }
  // Called with the lock released, so the function can use the app freely.
  f();
  return {};
}
void FakeApp::end_loop() {
  std::lock_guard g(mu_);
  loop_ended_ = true;
}
void FakeApp::exit(int code) {
  std::lock_guard g(mu_);
  // Only notes the code: neither the process nor the loop ends, so the test goes on and can check
  // it.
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

// Null once the plugin is removed, which lets a test try a shell that lacks it. The app keeps
// ownership of the object behind the raw pointer.
NotificationPlugin* FakeApp::notification() {
  std::lock_guard g(mu_);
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
  // The name must match the text in the getters, such as "deep-link" with its hyphen; any other
  // name has no effect. The plugin object itself is kept, so pointers fetched earlier stay valid.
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

// Builds a call that can be handed straight to a handler, without a dispatcher or its permission
// check. The responder is shared between the call and the result, so the test reads the answer
// from the same object the handler writes to.
FakeApp::Call FakeApp::make_call(const std::string& command, Json payload, const std::string& window_label) {
  Call c;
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
  // Replaces the JSON object with a byte string, the form dispatch gives to raw arguments.
  c.call.payload = std::move(bytes);
  return c;
}

}  // namespace shell::fake
