/*
 * Lists the desktop's visible windows with their programs and ranks them by how much they look
 * like a running game. list_windows drives the scan: collect_window is called for each window and
 * appends to the ScanContext, which carries the desktop, the foreground window and the growing
 * list. score_window and compare_windows then work on the finished records alone, without the
 * desktop. Programs on the exclusion list still appear in the scan and are turned down only by a
 * score of -1, so a caller has to look at the score.
 */
#include "tamarin/scan.h"

#include <array>
#include <cstdlib>

#include "base/text.h"

namespace tamarin {

namespace win = platform::windows;

namespace {

// Entries must be in lower case, because only the name being looked up is lowered. The size has to
// match the number of entries: a larger one would leave empty names at the end, and those would
// match an empty file name.
constexpr std::array<std::string_view, 62> kExcluded = {
    "explorer.exe",        "searchhost.exe",        "shellexperiencehost.exe", "startmenuexperiencehost.exe",
    "applicationframehost.exe", "textinputhost.exe", "systemsettings.exe",     "taskmgr.exe",
    "lockapp.exe",         "tamarin.exe",           "tamarin-probe.exe",       "steam.exe",
    "steamwebhelper.exe",  "epicgameslauncher.exe", "battle.net.exe",          "riotclientux.exe",
    "riotclientservices.exe", "galaxyclient.exe",   "upc.exe",                 "ubisoftconnect.exe",
    "eadesktop.exe",       "origin.exe",            "xboxpcapp.exe",           "gamingservices.exe",
    "chrome.exe",          "msedge.exe",            "firefox.exe",             "brave.exe",
    "opera.exe",           "arc.exe",               "vivaldi.exe",             "discord.exe",
    "discordptb.exe",      "discordcanary.exe",     "slack.exe",               "teams.exe",
    "obs64.exe",           "obs32.exe",             "streamlabs obs.exe",      "nvidia share.exe",
    "nvidia overlay.exe",  "windowsterminal.exe",   "openconsole.exe",         "cmd.exe",
    "powershell.exe",      "pwsh.exe",              "conhost.exe",             "wt.exe",
    "code.exe",            "devenv.exe",            "idea64.exe",              "pycharm64.exe",
    "sublime_text.exe",    "notepad.exe",           "notepad++.exe",           "1password.exe",
    "bitwarden.exe",       "keepass.exe",           "keepassxc.exe",           "lastpass.exe",
    "dashlane.exe",        "authy desktop.exe",
};

// The same kinds of programs as Debian ships them, by their process image names.
constexpr std::string_view kExcludedLinux[] = {
    // the desktop's own shell, file managers and settings
    "gnome-shell",
    "gnome-control-center",
    "gnome-software",
    "nautilus",
    "plasmashell",
    "kwin_x11",
    "kwin_wayland",
    "krunner",
    "dolphin",
    "xfce4-panel",
    "xfdesktop",
    "xfwm4",
    "xfce4-settings-manager",
    "thunar",
    "cinnamon",
    "nemo",
    "mate-panel",
    "mate-control-center",
    "caja",
    "lxpanel",
    "lxqt-panel",
    "pcmanfm",
    "pcmanfm-qt",
    "budgie-panel",
    // terminals
    "gnome-terminal-server",
    "gnome-terminal",
    "kgx",
    "konsole",
    "xterm",
    "kitty",
    "alacritty",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "tilix",
    "urxvt",
    "foot",
    "stterm",
    // browsers
    "firefox-esr",
    "firefox",
    "chromium",
    "epiphany",
    "epiphany-browser",
    "falkon",
    "konqueror",
    // chat and streaming tools
    "obs",
    "pidgin",
    "hexchat",
    "telegram-desktop",
    "konversation",
    "quassel",
    "dino",
    "polari",
    "simplescreenrecorder",
    // editors
    "gedit",
    "gnome-text-editor",
    "kate",
    "kwrite",
    "mousepad",
    "pluma",
    "xed",
    "geany",
    "gvim",
    "emacs",
    "featherpad",
    "leafpad",
    // password managers
    "seahorse",
    "kwalletmanager5",
};

// Matches lower case only, so callers lower the name first. Used on both sides of the comparison,
// it lets a name match with or without the ending.
std::string_view without_exe(std::string_view name) {
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") return name.substr(0, name.size() - 4);
  return name;
}

// The code point at s[i] and its length; invalid bytes count as one unit.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // `len` is still 1 here, so the caller steps over just the bad byte and tries again at the next.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    // Each following byte adds six bits: E3 80 80 starts as 3 and becomes 0x3000, a space to
    // is_unicode_space.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Widened before subtracting, since two int32_t edges far apart would overflow.
bool within(int32_t a, int32_t b) { return std::llabs(int64_t(a) - int64_t(b)) <= kCoverSlack; }

int64_t area_of(const WindowInfo& w) { return int64_t(w.width) * int64_t(w.height); }

}  // namespace

// Built once, on the first call. Both lists are used on either platform, so a Linux name is
// excluded on Windows too.
const std::vector<std::string_view>& excluded_programs() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> all(kExcluded.begin(), kExcluded.end());
    all.insert(all.end(), std::begin(kExcludedLinux), std::end(kExcludedLinux));
    return all;
  }();
  return list;
}

// Compares whole names, not parts: "Chrome.EXE" is lowered and cut to "chrome" and matches, while
// "chromeplus.exe" does not.
bool is_excluded_program(std::string_view file_name) {
  std::string lowered = base::to_lower_ascii(file_name);
  std::string_view stem = without_exe(lowered);
  for (auto name : excluded_programs())
    if (without_exe(name) == stem) return true;
  return false;
}

// Takes either kind of slash. A path ending in a slash gives an empty name, unlike file_name_of,
// which falls back to the component before it.
std::string_view image_file_name(std::string_view path) {
  size_t p = path.find_last_of("\\/");
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

// Walks the components and remembers the last real one, passing over empty parts and ".", so
// "games/x.exe/" gives "x.exe". When no file is named, the whole path comes back instead of an
// empty string.
std::string file_name_of(std::string_view path) {
  std::string_view last;
  bool dotdot = false;
  size_t start = 0;
  // `<=` lets a path that ends in a slash run one more pass on an empty part, which then leaves
  // through the break.
  while (start <= path.size()) {
    size_t p = path.find_first_of("\\/", start);
    std::string_view part = path.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (!part.empty() && part != ".") {
      last = part;
      // Set again for each part, so "a/../b" gives "b" while "a/.." counts as naming no file.
      dotdot = part == "..";
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  // A path that ends in ".." or has no component names no file.
  if (last.empty() || dotdot) return std::string(path);
  // A drive ("C:") alone is no file either.
  if (last.size() == 2 && last[1] == ':' && last.data() == path.data()) return std::string(path);
  return std::string(last);
}

// Empty text is blank. A broken byte decodes to 0xFFFD, which is no space, so such a title is not
// blank.
bool is_blank_text(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(text, i, len))) return false;
    i += len;
  }
  return true;
}

// Returns true on every path, which keeps the enumeration going: a window that fails a check is
// skipped and does not end the scan.
bool collect_window(win::HWND hwnd, ScanContext& cx) {
  win::Desktop& d = *cx.desktop;
  if (!d.is_window_visible(hwnd)) return true;
  auto cloak = d.cloaked(hwnd);
  if (cloak.ok() && cloak.value != 0) return true;  // unreadable counts as not cloaked
  auto rect = d.get_window_rect(hwnd);
  if (!rect.ok()) return true;
  const win::Rect& r = rect.value;
  int64_t width = int64_t(r.right) - r.left;
  int64_t height = int64_t(r.bottom) - r.top;
  // The edges are 32-bit, so their distance can exceed INT32_MAX; checking here makes the
  // narrowing casts below lossless.
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return true;
  uint32_t pid = d.get_window_process_id(hwnd);
  if (pid == 0) return true;
  auto process = d.open_process(pid);
  if (!process.ok()) return true;
  auto image = d.query_full_process_image_name(process.value);
  // Closed before the result is looked at, so a failed query does not leave the handle open.
  d.close_handle(process.value);
  if (!image.ok() || image.value.empty()) return true;

  WindowInfo w;
  w.exe_path = std::move(image.value);
  w.title = d.get_window_text(hwnd, kMaxTitleChars);
  w.hwnd = hwnd;
  w.pid = pid;
  w.width = static_cast<int32_t>(width);
  w.height = static_cast<int32_t>(height);
  win::HMONITOR monitor = d.monitor_from_window(hwnd);
  auto info = d.get_monitor_info(monitor);
  // Without monitor data the window is still listed, and covers_monitor keeps its default.
  if (info.ok()) {
    const win::Rect& m = info.value.monitor;
    // All four edges have to agree within the slack, so a window stretched over two monitors does
    // not count as covering one.
    w.covers_monitor = within(r.left, m.left) && within(r.top, m.top) && within(r.right, m.right) &&
                       within(r.bottom, m.bottom);
  }
  w.foreground = hwnd == cx.foreground;
  cx.windows.push_back(std::move(w));
  return true;
}

std::vector<WindowInfo> list_windows(win::Desktop& desktop) {
  ScanContext cx;
  cx.desktop = &desktop;
  // Read once before the enumeration, so all windows are compared with the same foreground window
  // even if the focus moves meanwhile.
  cx.foreground = desktop.get_foreground_window();
  // A failed enumeration ends the scan with what it had.
  (void)desktop.enum_windows([&](win::HWND h) { return collect_window(h, cx); });
  // A member of a local is not moved on return by itself; without std::move the list would be
  // copied.
  return std::move(cx.windows);
}

std::vector<WindowInfo> list_windows() {
  auto desktop = win::make_desktop();
  return list_windows(*desktop);
}

// -1 means refused, while 0 is a valid low score, so callers must test for a negative value. A
// titled 1920x1080 window in the foreground that covers its monitor gets 50 + 30 + 15 + 5 = 100; a
// blank title would make it 105, the highest possible.
int32_t score_window(const WindowInfo& w) {
  if (is_excluded_program(image_file_name(w.exe_path))) return -1;
  if (w.width < kMinGameWidth || w.height < kMinGameHeight) return -1;
  int32_t score = 0;
  if (w.covers_monitor) score += 50;
  if (w.foreground) score += 30;
  if (w.width >= 1280 && w.height >= 720) score += 15;
  float ratio = static_cast<float>(w.width) / static_cast<float>(w.height);
  // Lets in 16:10 (1.6) and 16:9 (about 1.78) but not 4:3 (1.33) or 21:9 (2.33). The height is at
  // least kMinGameHeight by now.
  if (ratio >= 1.6f && ratio <= 1.85f) score += 5;
  if (is_blank_text(w.title)) score += 5;
  return score;
}

// Ordering for a best-first sort: higher score, then larger area, then lower pid. Two windows of
// one process with equal score and area compare as equal, so their order is up to the sort. Scores
// are worked out afresh on each call, including the walk through the exclusion list.
bool compare_windows(const WindowInfo& a, const WindowInfo& b) {
  int32_t sa = score_window(a), sb = score_window(b);
  if (sa != sb) return sa > sb;
  int64_t aa = area_of(a), ab = area_of(b);
  if (aa != ab) return aa > ab;
  return a.pid < b.pid;
}

}  // namespace tamarin
