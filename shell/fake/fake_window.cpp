// The test double's windows: every call recorded, any of them made to fail.

#include "shell/fake.h"

#include <algorithm>

namespace shell::fake {

// ---- Failures ----

void Failures::fail(const std::string& op, std::string message) {
  std::lock_guard g(mu_);
  // Assignment replaces an earlier message for the same operation. The entry stays until healed,
  // so each later check fails too, not just the next one.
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
std::optional<Error> Failures::check(const std::string& op) const {
  std::lock_guard g(mu_);
  auto it = failing_.find(op);
  if (it == failing_.end()) return std::nullopt;
  // Presence in the map decides failure, not the text: fail("show") stores an empty message and
  // yields "show failed".
  return Error(it->second.empty() ? op + " failed" : it->second);
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::string label, WindowOptions options)
    : label_(std::move(label)), options_(std::move(options)) {
  // The live state starts from the options but is kept apart, so options() still reports the
  // creation values after a navigation or hide.
  url_ = options_.url;
  visible_ = options_.visible;
}

// Logs the call before asking failures_, so a call told to fail still appears in calls(). Callers
// must not hold mu_ here: the mutex is not recursive, and they take it themselves once this
// returns.
Status FakeWindow::record(const std::string& op) {
  {
    std::lock_guard g(mu_);
    calls_.push_back(op);
  }
  if (auto e = failures_.check(op)) return *e;
  return {};
}

Status FakeWindow::show() {
  // A failure leaves here before the state changes, so a failed show() is counted but visible_
  // keeps its old value.
  BT_TRY_VOID(record("show"));
  std::lock_guard g(mu_);
  visible_ = true;
  return {};
}
Status FakeWindow::hide() {
  BT_TRY_VOID(record("hide"));
  std::lock_guard g(mu_);
  visible_ = false;
  // Hiding drops the focus, and a later show() does not give it back; that takes set_focus().
  focused_ = false;
  return {};
}
Status FakeWindow::unminimize() {
  BT_TRY_VOID(record("unminimize"));
  std::lock_guard g(mu_);
  minimized_ = false;
  return {};
}
Status FakeWindow::set_focus() {
  BT_TRY_VOID(record("set_focus"));
  std::lock_guard g(mu_);
  // Neither visible_ nor minimized_ is consulted, so a hidden window can be focused.
  focused_ = true;
  return {};
}
Status FakeWindow::minimize() {
  BT_TRY_VOID(record("minimize"));
  std::lock_guard g(mu_);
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
  // Only the flag changes: visibility stays as it was and later operations still work on a closed
  // window.
  closed_ = true;
  return {};
}
Status FakeWindow::start_dragging() { return record("start_dragging"); }

Result<bool> FakeWindow::is_visible() {
  // Queries made through the Window interface are recorded and can fail like any other operation,
  // so they add to calls().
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
  // The history and the current address are separate: set_url() changes only the address,
  // clear_calls() empties only the history.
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
  // The outer size is what is stored, so the frame is added here and subtracted again in
  // inner_size(). With a 10 by 40 frame, an inner 800 by 600 is stored as 810 by 640.
  outer_ = PhysicalSize{s.width + frame_.width, s.height + frame_.height};
  return {};
}

namespace {
// Strict comparisons mean that touching edges do not overlap: a window at x 1920 is off a monitor
// spanning 0 to 1920.
bool overlaps(const Monitor& m, PhysicalPosition p, PhysicalSize s) {
  return p.x < m.position.x + m.size.width && p.x + s.width > m.position.x && p.y < m.position.y + m.size.height &&
         p.y + s.height > m.position.y;
}
// The right and bottom edges are excluded, so a point on the border of two adjacent monitors
// belongs to just one.
bool contains(const Monitor& m, int x, int y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height;
}
}  // namespace

Status FakeWindow::center() {
  BT_TRY_VOID(record("center"));
  std::lock_guard g(mu_);
  // Centre on the monitor the window is on, else the first monitor.
  const Monitor* target = nullptr;
  // An override set to no monitor falls through to the search below, whereas current_monitor()
  // returns it as none. The pointer aims into members, so it is valid only while mu_ is held.
  if (current_override_ && current_) target = &*current_;
  for (const auto& m : monitors_)
    if (!target && contains(m, position_.x + outer_.width / 2, position_.y + outer_.height / 2)) target = &m;
  if (!target && !monitors_.empty()) target = &monitors_.front();
  // This error comes from the state rather than from failures_; the call has already been
  // recorded.
  if (!target) return Error("no monitor to centre on");
  // Centres within the work area, not the full monitor: a 1180 by 760 window in a 1920 by 1040
  // area at 0,0 lands at 370,140. Nothing is added to position_calls_.
  position_ = PhysicalPosition{target->work_position.x + (target->work_size.width - outer_.width) / 2,
                               target->work_position.y + (target->work_size.height - outer_.height) / 2};
  return {};
}
Result<std::vector<Monitor>> FakeWindow::available_monitors() {
  if (auto s = record("available_monitors"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  return monitors_;
}
Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  if (auto s = record("current_monitor"); !s.ok()) return s.error();
  std::lock_guard g(mu_);
  if (current_override_) return current_;
  // All centres are tested before any overlap. With monitors spanning x 0 to 1920 and 1920 to
  // 3840, a window at 1500 that is 1180 wide has its centre at 2090 and gets the second, though it
  // also overlaps the first.
  for (const auto& m : monitors_)
    if (contains(m, position_.x + outer_.width / 2, position_.y + outer_.height / 2)) return std::optional<Monitor>(m);
  for (const auto& m : monitors_)
    if (overlaps(m, position_, outer_)) return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}
Status FakeWindow::eval(const std::string& script) {
  BT_TRY_VOID(record("eval"));
  std::lock_guard g(mu_);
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
void FakeWindow::clear_calls() {
  std::lock_guard g(mu_);
  // Empties the histories only; window state, scripted monitors and told failures stay.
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
void FakeWindow::set_visible(bool v) {
  // The scripted setters bypass record(): no call is logged, no failure applies, and unlike hide()
  // this leaves focused_ alone.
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
  // Empty until a set_memory_target() call succeeds.
  std::lock_guard g(mu_);
  return memory_target_;
}
void FakeWindow::set_url(std::string url) {
  std::lock_guard g(mu_);
  url_ = std::move(url);
}
void FakeWindow::set_geometry(PhysicalPosition position, PhysicalSize outer) {
  std::lock_guard g(mu_);
  position_ = position;
  outer_ = outer;
}
void FakeWindow::set_frame(PhysicalSize frame) {
  std::lock_guard g(mu_);
  // The outer size is kept, so changing the frame shifts what inner_size() reports.
  frame_ = frame;
}
void FakeWindow::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard g(mu_);
  monitors_ = std::move(monitors);
}
void FakeWindow::set_current_monitor(std::optional<Monitor> m) {
  std::lock_guard g(mu_);
  // The separate flag tells "no monitor" apart from "not overridden", which an empty current_
  // alone could not.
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

}  // namespace shell::fake
