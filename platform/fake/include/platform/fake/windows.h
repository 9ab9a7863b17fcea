#pragma once
// A scripted desktop for tests: windows in enumeration order, processes by id,
// monitors, the foreground window, and a failure switch for each call.

#include <map>
#include <memory>
#include <mutex>

#include "platform/windows.h"

namespace platform::fake {

struct FakeWindow {
  windows::HWND hwnd = 0;
  uint32_t pid = 0;
  std::string title;
  windows::Rect rect;
  bool visible = true;
  uint32_t cloaked = 0;
  HRESULT cloak_error = S_OK;  // a failure code makes the cloak query fail
  HRESULT rect_error = S_OK;
  windows::HMONITOR monitor = 1;  // 0: no monitor found
};

struct FakeProcess {
  std::string image_path;
  HRESULT open_error = S_OK;
  HRESULT image_error = S_OK;
};

struct DesktopScript {
  std::vector<FakeWindow> windows;
  std::map<uint32_t, FakeProcess> processes;
  std::vector<windows::MonitorInfo> monitors{
      windows::MonitorInfo{1, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true, "screen"}};
  windows::HWND foreground = 0;
  HRESULT monitor_info_error = S_OK;
  // The enumeration stops after this many windows and reports a failure.
  std::optional<size_t> enum_fails_after;
  uint32_t own_pid = 4242;

  // What the desktop saw: open process handles right now, and in total.
  int open_handles = 0;
  int opened_total = 0;
  int foreground_reads = 0;
};

class FakeDesktop final : public windows::Desktop {
 public:
  explicit FakeDesktop(std::shared_ptr<DesktopScript> script) : s_(std::move(script)) {}

  windows::HWND get_foreground_window() override;
  bool enum_windows(const std::function<bool(windows::HWND)>& visit) override;
  bool is_window_visible(windows::HWND hwnd) override;
  Outcome<uint32_t> cloaked(windows::HWND hwnd) override;
  Outcome<windows::Rect> get_window_rect(windows::HWND hwnd) override;
  uint32_t get_window_process_id(windows::HWND hwnd) override;
  Outcome<windows::ProcessHandle> open_process(uint32_t pid) override;
  Outcome<std::string> query_full_process_image_name(windows::ProcessHandle process) override;
  void close_handle(windows::ProcessHandle process) override;
  std::string get_window_text(windows::HWND hwnd, size_t max_chars) override;
  windows::HMONITOR monitor_from_window(windows::HWND hwnd) override;
  Outcome<windows::MonitorInfo> get_monitor_info(windows::HMONITOR monitor) override;
  std::vector<windows::MonitorInfo> enum_display_monitors() override;
  bool is_window(windows::HWND hwnd) override;
  uint32_t current_process_id() override;

 private:
  const FakeWindow* find(windows::HWND hwnd) const;
  std::shared_ptr<DesktopScript> s_;
  std::map<windows::ProcessHandle, uint32_t> handles_;
  windows::ProcessHandle next_handle_ = 100;
};

// Installs the script as the process-wide desktop until the object goes.
class ScopedFakeDesktop {
 public:
  explicit ScopedFakeDesktop(std::shared_ptr<DesktopScript> script);
  ~ScopedFakeDesktop();
  DesktopScript& script() { return *script_; }

 private:
  std::shared_ptr<DesktopScript> script_;
};

}  // namespace platform::fake
