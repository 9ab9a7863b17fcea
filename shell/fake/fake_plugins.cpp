// The test double's menu items and plugins.

#include "shell/fake.h"

#include <algorithm>

namespace shell::fake {

// ---- FakeMenuItem ----

Status FakeMenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard g(mu_);
    // Noted before the failure check, so set_enabled_calls() includes failed attempts while
    // enabled_ changes only on success. The lock is released in between, so the check runs without
    // it.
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
    // attempts() counts every call and shown() lists only those that succeeded; the difference is
    // the number of failures.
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
    // enable, disable and is_enabled log to the same list before they can fail, so calls() gives
    // their order, failures included.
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
Result<bool> FakeAutostart::is_enabled() {
  {
    std::lock_guard g(mu_);
    calls_.push_back("is_enabled");
  }
  if (auto e = failures_.check("is_enabled")) return *e;
  std::lock_guard g(mu_);
  return enabled_;
}
// Reads the state for a test without adding to calls() or meeting an injected failure, unlike
// is_enabled().
bool FakeAutostart::enabled() const {
  std::lock_guard g(mu_);
  return enabled_;
}
void FakeAutostart::set_enabled(bool v) {
  std::lock_guard g(mu_);
  // Changes the state as if from outside the program, so nothing is added to calls().
  enabled_ = v;
}
std::vector<std::string> FakeAutostart::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

Status FakeOpener::open_url(const std::string& url) {
  // Unlike the other plugins, a failed open leaves no record here.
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
  // Two failure keys: "register_scheme" covers any scheme, while "register_scheme:brighttarn"
  // fails that one and lets others through.
  if (auto e = failures_.check("register_scheme:" + scheme)) return *e;
  std::lock_guard g(mu_);
  // Duplicates are kept, so a scheme registered twice is listed twice.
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
    // Copied under the lock so that the window is changed below without holding it.
    saved = saved_;
  }
  if (auto e = failures_.check("restore")) return *e;
  // Nothing saved counts as success and leaves the window as it was.
  if (!saved) return {};
  if (auto* fw = dynamic_cast<FakeWindow*>(&window)) {
    // A part that was not saved keeps the window's current value, or a default one if that cannot
    // be read, because set_geometry needs both position and size.
    auto pos = saved->position ? *saved->position : fw->outer_position().value_or(PhysicalPosition{});
    auto size = saved->outer_size ? *saved->outer_size : fw->outer_size().value_or(PhysicalSize{});
    fw->set_geometry(pos, size);
    fw->set_maximized(saved->maximized);
    return {};
  }
  // Other kinds of window get only the position; the saved size and maximized state are not
  // applied.
  if (saved->position) BT_TRY_VOID(window.set_position(*saved->position));
  return {};
}
Status FakeWindowState::save(Window& window) {
  {
    std::lock_guard g(mu_);
    // Only the label is noted. The geometry is not captured, so restore() goes on using what
    // set_saved() supplied.
    saved_labels_.push_back(window.label());
  }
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

}  // namespace shell::fake
