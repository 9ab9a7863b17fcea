#pragma once
// The page's source list (desktop_get_sources) and the source ids it hands out:
// parsing an id back into a choice and resolving that choice in a fresh scan.
// Nothing is kept between calls: the id itself says where to look.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tamarin/source.h"

namespace commands {

struct WindowSource {
  std::string id;
  std::string title;
  std::string exe;
  uint32_t pid = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool foreground = false;
  bool covers_monitor = false;
  int32_t score = 0;
};

struct DeviceSource {
  std::string id;
  std::string name;
  std::string label;
};

// The fixed status texts, one per kind of source.
struct Validation {
  static constexpr std::string_view kWindows = "proven: real streams on the AMD path, WGC window capture";
  static constexpr std::string_view kDevices =
      "partly proven: the upload path with a drawn pattern on prod; no real capture card has run on this machine";
  static constexpr std::string_view kDisplays = "not available: the engine has no monitor capture path";
};
base::json::Ordered validation_json();

struct SourceList {
  std::vector<WindowSource> windows;
  std::vector<DeviceSource> devices;
  std::optional<std::string> device_error;
};
base::json::Ordered to_json(const SourceList& list);

// The texts of this module.
inline constexpr std::string_view kDeviceLabelSuffix = "  (capture card or camera)";
inline constexpr std::string_view kNotOurSourceId = "that source id is not one this app made";
inline constexpr std::string_view kWindowGone = "that window is no longer open";
inline constexpr std::string_view kDeviceGone = "that capture card or camera is no longer plugged in";
inline constexpr std::string_view kDeviceListFailed = "could not list capture cards or cameras (";
// Longest source id accepted, in bytes.
inline constexpr size_t kMaxSourceIdBytes = 512;

struct WindowChoice {
  uint32_t pid = 0;  // never 0
  int64_t hwnd = 0;  // never 0
  bool operator==(const WindowChoice&) const = default;
};
struct DeviceChoice {
  std::string symbolic_link;  // never empty
  bool operator==(const DeviceChoice&) const = default;
};
using SourceChoice = std::variant<WindowChoice, DeviceChoice>;

// Where the listing and the resolution look: the window scan, the device list
// and the program's own process id. The defaults are the real ones.
struct SourceServices {
  std::function<std::vector<tamarin::WindowInfo>()> list_windows;
  std::function<platform::Outcome<std::vector<tamarin::DeviceInfo>>()> list_devices;
  std::function<uint32_t()> own_pid;
};
SourceServices default_source_services();

std::string window_source_id(uint32_t pid, int64_t hwnd);
std::string device_source_id(std::string_view symbolic_link);

// The failure text of a device call: "message (0x...)", or the code alone.
std::string device_failure_text(const platform::Hr& status);

// The source list as the page gets it.
SourceList list_sources(const SourceServices& services);
SourceList list_sources();

base::Result<SourceChoice> parse_source_id(std::string_view id);

// The source a choice names now, or a sentence for the user. The program's own
// windows and windows of excluded programs are refused as ids this app never
// made; a window that has shrunk since it was listed still resolves.
base::Result<tamarin::CaptureSource> resolve_source(const SourceChoice& choice, const SourceServices& services);
base::Result<tamarin::CaptureSource> resolve_source(const SourceChoice& choice);

// The page command: the SourceList record (windows and capture devices). It
// never fails: a failed device list becomes deviceError.
base::Result<base::json::Ordered> desktop_get_sources();

}  // namespace commands
