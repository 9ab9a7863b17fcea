/*
 * Builds the list of windows and capture devices a page can choose from, and turns a chosen id
 * back into a live source. Listing runs from desktop_get_sources through list_sources to to_json.
 * The way back runs from parse_source_id, which checks only the form of the id, to resolve_source,
 * which scans again and decides whether the source exists and may be used. Both scans go through
 * SourceServices, so they can be replaced together.
 */
#include "commands/sources_command.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/text.h"

namespace commands {

using base::json::Ordered;
using tamarin::DeviceInfo;
using tamarin::WindowInfo;

Ordered validation_json() {
  Ordered v = Ordered::object();
  v["windows"] = std::string(Validation::kWindows);
  v["devices"] = std::string(Validation::kDevices);
  v["displays"] = std::string(Validation::kDisplays);
  return v;
}

// Keys are written in the order the page receives them. displays is always an empty array, and
// deviceError is null unless listing the devices failed.
Ordered to_json(const SourceList& list) {
  Ordered windows = Ordered::array();
  for (const auto& w : list.windows) {
    Ordered o = Ordered::object();
    o["id"] = w.id;
    o["title"] = w.title;
    o["exe"] = w.exe;
    o["pid"] = w.pid;
    o["width"] = w.width;
    o["height"] = w.height;
    o["foreground"] = w.foreground;
    o["coversMonitor"] = w.covers_monitor;
    o["score"] = w.score;
    windows.push_back(std::move(o));
  }
  Ordered devices = Ordered::array();
  for (const auto& d : list.devices) {
    Ordered o = Ordered::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["label"] = d.label;
    devices.push_back(std::move(o));
  }
  Ordered out = Ordered::object();
  out["windows"] = std::move(windows);
  out["devices"] = std::move(devices);
  out["displays"] = Ordered::array();
  out["validation"] = validation_json();
  out["deviceError"] = base::json::optional(list.device_error);
  return out;
}

SourceServices default_source_services() {
  SourceServices s;
  s.list_windows = [] { return tamarin::list_windows(); };
  s.list_devices = [] { return tamarin::list_capture_devices(); };
  s.own_pid = [] { return static_cast<uint32_t>(getpid()); };
  return s;
}

// Both numbers are plain decimal and hwnd keeps its sign, for example w:42:-7, which
// parse_source_id accepts.
std::string window_source_id(uint32_t pid, int64_t hwnd) {
  return "w:" + std::to_string(pid) + ":" + std::to_string(hwnd);
}

// The link is not checked here: an empty one gives "d:", which parse_source_id refuses.
std::string device_source_id(std::string_view symbolic_link) { return "d:" + std::string(symbolic_link); }

std::string device_failure_text(const platform::Hr& status) {
  return status.message.empty() ? status.code_text() : status.text();
}

// Windows are filtered, then sorted, and only then copied into the records for the page. A failed
// device scan fills device_error but does not stop the windows from being listed.
SourceList list_sources(const SourceServices& services) {
  tamarin::start_media_foundation();
  const uint32_t own = services.own_pid();
  std::vector<WindowInfo> windows = services.list_windows();
  std::erase_if(windows, [&](const WindowInfo& w) { return w.pid == own; });
  // A negative score means the window is not offered at all, so the scores that reach the page are
  // zero or more.
  std::erase_if(windows, [](const WindowInfo& w) { return tamarin::score_window(w) < 0; });
  // The sort is stable, so windows that compare equal keep their scan order.
  if (windows.size() >= 2) std::stable_sort(windows.begin(), windows.end(), tamarin::compare_windows);

  SourceList list;
  auto devices = services.list_devices();
  if (devices.ok()) {
    for (const auto& d : devices.value)
      list.devices.push_back(
          DeviceSource{device_source_id(d.symbolic_link), d.name, d.name + std::string(kDeviceLabelSuffix)});
  } else {
    list.device_error = device_failure_text(devices.status);
  }
  for (const auto& w : windows) {
    WindowSource s;
    s.id = window_source_id(w.pid, w.hwnd);
    s.exe = tamarin::file_name_of(w.exe_path);
    // Only a blank title is replaced by the program's file name; other titles keep their
    // surrounding spaces.
    s.title = tamarin::is_blank_text(w.title) ? s.exe : w.title;
    s.pid = w.pid;
    s.width = w.width;
    s.height = w.height;
    s.foreground = w.foreground;
    s.covers_monitor = w.covers_monitor;
    s.score = tamarin::score_window(w);
    list.windows.push_back(std::move(s));
  }
  return list;
}

SourceList list_sources() { return list_sources(default_source_services()); }

base::Result<Ordered> desktop_get_sources() { return to_json(list_sources()); }

namespace {

base::Error not_ours() { return base::Error(std::string(kNotOurSourceId)); }

// Digits only after an optional sign; nothing else, no overflow.
bool parse_u32(std::string_view s, uint32_t& out) {
  // std::from_chars does not accept a plus sign, so it is removed here. A lone "+" becomes empty
  // and is refused on the next line.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Only digits are left, so what can still fail is the range: 4294967296 is one too large and
  // sets ec.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the digits as an unsigned magnitude and applies the sign afterwards, because the lowest
// int64_t has a magnitude that int64_t itself cannot hold.
bool parse_i64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // Only one sign is removed: "+-7" becomes "-7", and the digit check then refuses it.
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (!negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
    return true;
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  // Negating in two steps avoids overflow. For 9223372036854775808, subtracting 1 gives INT64_MAX,
  // its negation is -9223372036854775807, and the final -1 reaches INT64_MIN. Zero is handled
  // apart because magnitude - 1 would wrap.
  out = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  return true;
}

// True when the text holds a C0 control, DEL or a C1 control, or is not UTF-8.
bool has_control(std::string_view s) {
  // Checked first because the scan below relies on it: in valid UTF-8 the byte C2 can only start a
  // two-byte character, never sit inside another one.
  if (!base::is_utf8(s)) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<SourceChoice> parse_source_id(std::string_view id) {
  // The limit includes the two-byte prefix, so a device link may have at most 510 bytes.
  if (id.size() > kMaxSourceIdBytes) return not_ours();
  if (id.substr(0, 2) == "w:") {
    std::string_view rest = id.substr(2);
    // Splits at the first colon. In "w:42:7:1" the handle part is "7:1", which parse_i64 refuses.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return not_ours();
    uint32_t pid = 0;
    int64_t hwnd = 0;
    if (!parse_u32(rest.substr(0, colon), pid)) return not_ours();
    if (!parse_i64(rest.substr(colon + 1), hwnd)) return not_ours();
    // Keeps the rule that a WindowChoice holds no zero; "-0" parses to 0 and is refused here as
    // well.
    if (pid == 0 || hwnd == 0) return not_ours();
    return SourceChoice(WindowChoice{pid, hwnd});
  }
  if (id.substr(0, 2) == "d:") {
    std::string_view link = id.substr(2);
    if (link.empty() || has_control(link)) return not_ours();
    return SourceChoice(DeviceChoice{std::string(link)});
  }
  return not_ours();
}

base::Result<tamarin::CaptureSource> resolve_source(const SourceChoice& choice, const SourceServices& services) {
  tamarin::start_media_foundation();
  if (const auto* w = std::get_if<WindowChoice>(&choice)) {
    std::vector<WindowInfo> windows = services.list_windows();
    for (auto& info : windows) {
      // Both numbers must match, so a handle that now belongs to another process does not resolve
      // to that process's window.
      if (info.pid != w->pid || info.hwnd != w->hwnd) continue;
      // The listing never hands out ids of these windows, so a page that asks
      // for one made the id up.
      if (info.pid == services.own_pid() || tamarin::is_excluded_program(tamarin::image_file_name(info.exe_path)))
        return not_ours();
      // The vector is local and is not read again after the return, so the record can be moved out
      // of it.
      return tamarin::CaptureSource(std::move(info));
    }
    return base::Error(std::string(kWindowGone));
  }
  const auto& d = std::get<DeviceChoice>(choice);
  auto devices = services.list_devices();
  // The closing bracket completes the one that kDeviceListFailed opens.
  if (!devices.ok()) return base::Error(std::string(kDeviceListFailed) + device_failure_text(devices.status) + ")");
  for (auto& info : devices.value)
    if (info.symbolic_link == d.symbolic_link) return tamarin::CaptureSource(std::move(info));
  return base::Error(std::string(kDeviceGone));
}

base::Result<tamarin::CaptureSource> resolve_source(const SourceChoice& choice) {
  return resolve_source(choice, default_source_services());
}

}  // namespace commands
