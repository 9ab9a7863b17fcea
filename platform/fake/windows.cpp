/*
 * Plays a desktop from a shared script: queries look the window, process or monitor up in it and
 * return the errors it sets. Opening a process gives a made-up handle that later leads back to the
 * pid, and the script keeps count of the handles still open. ScopedFakeDesktop installs a factory
 * for such desktops and clears it when it goes.
 */
#include "platform/fake/windows.h"

#include "platform/linux/utf8.h"

namespace platform::fake {

using namespace platform::windows;

// The pointer leads into the script's window list, so do not keep it across a change to that list.
const FakeWindow* FakeDesktop::find(HWND hwnd) const {
  for (const auto& w : s_->windows)
    if (w.hwnd == hwnd) return &w;
  return nullptr;
}

HWND FakeDesktop::get_foreground_window() {
  ++s_->foreground_reads;
  return s_->foreground;
}

bool FakeDesktop::enum_windows(const std::function<bool(HWND)>& visit) {
  // Copy the handles: a visitor may change the script.
  std::vector<HWND> list;
  for (const auto& w : s_->windows) list.push_back(w.hwnd);
  for (size_t i = 0; i < list.size(); ++i) {
    // Checked before the visit: a value of 2 lets two windows through and fails at the third, and
    // with only two windows the call succeeds.
    if (s_->enum_fails_after && i >= *s_->enum_fails_after) return false;
    // A visitor that stops early is no failure; the call still returns true.
    if (!visit(list[i])) break;
  }
  return true;
}

bool FakeDesktop::is_window_visible(HWND hwnd) {
  auto* w = find(hwnd);
  return w && w->visible;
}

Outcome<uint32_t> FakeDesktop::cloaked(HWND hwnd) {
  auto* w = find(hwnd);
  if (!w) return {Hr(E_INVALID_WINDOW, "Invalid window handle."), 0};
  if (failed(w->cloak_error)) return {Hr(w->cloak_error, "cloaking could not be read"), 0};
  return {Hr(), w->cloaked};
}

Outcome<Rect> FakeDesktop::get_window_rect(HWND hwnd) {
  auto* w = find(hwnd);
  if (!w) return {Hr(E_INVALID_WINDOW, "Invalid window handle."), {}};
  if (failed(w->rect_error)) return {Hr(w->rect_error, "the rectangle could not be read"), {}};
  return {Hr(), w->rect};
}

uint32_t FakeDesktop::get_window_process_id(HWND hwnd) {
  auto* w = find(hwnd);
  return w ? w->pid : 0;
}

Outcome<ProcessHandle> FakeDesktop::open_process(uint32_t pid) {
  auto it = s_->processes.find(pid);
  if (it == s_->processes.end()) return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), 0};
  if (failed(it->second.open_error)) return {Hr(it->second.open_error, "Access is denied."), 0};
  // Each successful open gets a handle of its own, even for the same pid, and each needs its own
  // close.
  ProcessHandle h = next_handle_++;
  handles_[h] = pid;
  ++s_->open_handles;
  ++s_->opened_total;
  return {Hr(), h};
}

Outcome<std::string> FakeDesktop::query_full_process_image_name(ProcessHandle process) {
  auto h = handles_.find(process);
  if (h == handles_.end()) return {Hr(static_cast<HRESULT>(0x80070006u), "The handle is invalid."), {}};
  // The script is read now, so a path or error changed after the open is seen.
  const auto& p = s_->processes[h->second];
  if (failed(p.image_error)) return {Hr(p.image_error, "the image path could not be read"), {}};
  return {Hr(), p.image_path};
}

void FakeDesktop::close_handle(ProcessHandle process) {
  // An unknown or already closed handle erases nothing and leaves the count alone.
  if (handles_.erase(process)) --s_->open_handles;
}

std::string FakeDesktop::get_window_text(HWND hwnd, size_t max_chars) {
  auto* w = find(hwnd);
  return w ? x11::repair_utf8(w->title, max_chars) : std::string();
}

HMONITOR FakeDesktop::monitor_from_window(HWND hwnd) {
  auto* w = find(hwnd);
  return w ? w->monitor : 0;
}

Outcome<MonitorInfo> FakeDesktop::get_monitor_info(HMONITOR monitor) {
  // This error comes before the look-up, so it hides whether the monitor exists.
  if (failed(s_->monitor_info_error)) return {Hr(s_->monitor_info_error, "no monitor info"), {}};
  for (const auto& m : s_->monitors)
    if (m.handle == monitor) return {Hr(), m};
  return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), {}};
}

std::vector<MonitorInfo> FakeDesktop::enum_display_monitors() { return s_->monitors; }

bool FakeDesktop::is_window(HWND hwnd) { return find(hwnd) != nullptr; }

uint32_t FakeDesktop::current_process_id() { return s_->own_pid; }

ScopedFakeDesktop::ScopedFakeDesktop(std::shared_ptr<DesktopScript> script) : script_(std::move(script)) {
  // The factory holds its own share of the script through this copy instead of reaching into this
  // object.
  auto s = script_;
  set_desktop_factory([s] { return std::make_unique<FakeDesktop>(s); });
}

// Clears the factory and does not bring back an earlier one, so these scopes must not be nested.
ScopedFakeDesktop::~ScopedFakeDesktop() { set_desktop_factory(nullptr); }

}  // namespace platform::fake
