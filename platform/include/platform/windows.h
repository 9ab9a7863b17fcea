#pragma once
// The window system as the window scan, the capture and the shell see it:
// top-level windows in enumeration order, their visibility, cloaked (hidden)
// state, rectangle and owning process, the foreground window, monitors, and the
// image path of a process.
//
// A Desktop is one connection to the window system. Its calls have the shape of
// the platform calls they stand in for: each can fail on its own, and the caller
// decides what a failure means. The Linux backend speaks X11 with the EWMH
// properties a window manager keeps (or the root window's children when no
// window manager runs), XRandR for monitors and /proc for process images. The
// fake (platform/fake/windows.h) plays a scripted list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform::windows {

// A window handle: the window's id as a signed 64-bit value, 0 for none.
using HWND = int64_t;
// A monitor handle: 0 for none.
using HMONITOR = int64_t;
// An open process: a token the desktop hands out, 0 for none.
using ProcessHandle = int64_t;

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
  HMONITOR handle = 0;
  Rect monitor;  // the whole monitor
  Rect work;     // the part not taken by panels (the whole monitor when unknown)
  bool primary = false;
  std::string name;  // the output's name ("HDMI-1", "screen"), may be empty
};

// Status codes of the layer's own failures.
constexpr HRESULT E_INVALID_WINDOW = static_cast<HRESULT>(0x80070578u);     // the handle names no window
constexpr HRESULT E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057u);  // e.g. no such process
constexpr HRESULT E_NO_DISPLAY = static_cast<HRESULT>(0x8007001Fu);         // no window system to talk to

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window the user works in, 0 when there is none or it cannot be read.
  virtual HWND get_foreground_window() = 0;
  // Calls visit for each top-level window until it answers false. Returns false
  // when the enumeration itself failed (the windows visited so far stay visited).
  virtual bool enum_windows(const std::function<bool(HWND)>& visit) = 0;
  // True when the window is shown (mapped and viewable).
  virtual bool is_window_visible(HWND hwnd) = 0;
  // The cloaked state: 0 when the window can be seen, non-zero when the system
  // keeps it out of sight (minimised, on another workspace, hidden).
  virtual Outcome<uint32_t> cloaked(HWND hwnd) = 0;
  // The window's rectangle in screen coordinates.
  virtual Outcome<Rect> get_window_rect(HWND hwnd) = 0;
  // The process that owns the window, 0 when it cannot be known.
  virtual uint32_t get_window_process_id(HWND hwnd) = 0;
  // Opens a process for reading its image path (the least access that does).
  virtual Outcome<ProcessHandle> open_process(uint32_t pid) = 0;
  // The full path of the process's image.
  virtual Outcome<std::string> query_full_process_image_name(ProcessHandle process) = 0;
  virtual void close_handle(ProcessHandle process) = 0;
  // The window's title as UTF-8 (invalid sequences become U+FFFD), at most
  // max_chars characters; empty when it has none or it cannot be read.
  virtual std::string get_window_text(HWND hwnd, size_t max_chars) = 0;
  // The monitor nearest the window (the one it overlaps most, else the closest).
  virtual HMONITOR monitor_from_window(HWND hwnd) = 0;
  virtual Outcome<MonitorInfo> get_monitor_info(HMONITOR monitor) = 0;
  // Every monitor, the primary one first.
  virtual std::vector<MonitorInfo> enum_display_monitors() = 0;
  // True when the handle still names a window.
  virtual bool is_window(HWND hwnd) = 0;
  // The calling process's id.
  virtual uint32_t current_process_id() = 0;
};

// Opens the real window system: the X display named (or $DISPLAY when empty).
// Without a display the desktop is empty: no windows, no monitors, nothing in
// the foreground; it never fails.
std::unique_ptr<Desktop> open_desktop(const std::string& display_name = {});

// Whether a real display could be reached (for callers that want to say so).
bool display_available(const std::string& display_name = {});

// The process-wide source of desktops. Tests replace it to script the desktop;
// everything that scans calls open() through here.
using DesktopFactory = std::function<std::unique_ptr<Desktop>()>;
void set_desktop_factory(DesktopFactory factory);  // empty: the real one again
std::unique_ptr<Desktop> make_desktop();

}  // namespace platform::windows
