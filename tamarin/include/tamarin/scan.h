#pragma once
// The game-window scan and its ranking: the desktop's top-level windows that
// could be a game, a score for each, and the order that puts the most likely
// game first. The scan runs on the caller's thread, takes no locks and keeps no
// state between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.h"

namespace tamarin {

struct WindowInfo {
  std::string exe_path;  // full image path of the window's process
  std::string title;     // may be empty
  platform::windows::HWND hwnd = 0;
  uint32_t pid = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool covers_monitor = false;
  bool foreground = false;
  bool operator==(const WindowInfo&) const = default;
};

// What the enumeration callback works with.
struct ScanContext {
  platform::windows::Desktop* desktop = nullptr;
  platform::windows::HWND foreground = 0;
  std::vector<WindowInfo> windows;
};

// Longest title kept, in characters.
constexpr size_t kMaxTitleChars = 255;
// A window edge within this many pixels of its monitor's edge counts as on it.
constexpr int32_t kCoverSlack = 4;
// The smallest window that can be a game.
constexpr int32_t kMinGameWidth = 640;
constexpr int32_t kMinGameHeight = 360;

// The desktop's top-level windows that pass the keep rules, in enumeration order.
std::vector<WindowInfo> list_windows(platform::windows::Desktop& desktop);
// The same on the process-wide desktop (platform::windows::make_desktop()).
std::vector<WindowInfo> list_windows();

// Inspects one window; appends it to the context when it passes every keep rule.
// Always answers true (go on with the enumeration).
bool collect_window(platform::windows::HWND hwnd, ScanContext& context);

// -1 for a window that must never be offered as a game, else 0 to 105.
int32_t score_window(const WindowInfo& window);
// True when a goes before b: higher score, then larger area, then lower pid.
bool compare_windows(const WindowInfo& a, const WindowInfo& b);

// The programs that are never games, lower case: the 62 Windows image names, then
// the Linux names of the same kinds of programs.
const std::vector<std::string_view>& excluded_programs();
// True when the file name (any letter case, with or without ".exe") is excluded.
bool is_excluded_program(std::string_view file_name);
// The text after the last '\' or '/' of a path (the whole text without either).
std::string_view image_file_name(std::string_view path);
// The last component of a path by the path rules ('\' and '/' separate); the
// whole path unchanged when it has no file-name component.
std::string file_name_of(std::string_view path);
// True when the text is empty or holds only Unicode white space.
bool is_blank_text(std::string_view text);

}  // namespace tamarin
