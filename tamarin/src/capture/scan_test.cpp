/*
 * Checks how desktop windows are judged and listed as capture candidates. The rules that need no
 * desktop (score, exclusion by program name, path splitting, ordering) run on values built by
 * hand. The scan itself runs against a FakeDesktop that reads a DesktopScript: a test fills the
 * script through the fixture, may then change the entries it made, and calls scan last. Every scan
 * opens a new fake desktop on the same script, so a change made between two scans shows in the
 * second. The closing test takes the platform's own desktop instead, with a display that cannot be
 * reached.
 */
#include "tamarin/scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake/windows.h"

namespace tamarin {
namespace {

using platform::fake::DesktopScript;
using platform::fake::FakeDesktop;
using platform::fake::FakeProcess;
using platform::fake::FakeWindow;

// Handle and pid are the same for every window built here, so two of them tie on pid until a test
// sets it. The default program path is one that is not excluded, which leaves the score to the
// other arguments.
WindowInfo game(int32_t w, int32_t h, bool covers, bool fg, std::string title, std::string exe = "C:\\Games\\game.exe") {
  WindowInfo i;
  i.exe_path = std::move(exe);
  i.title = std::move(title);
  i.hwnd = 1;
  i.pid = 10;
  i.width = w;
  i.height = h;
  i.covers_monitor = covers;
  i.foreground = fg;
  return i;
}

TEST(ScoreWindow, Table) {
  struct Case {
    const char* what;
    WindowInfo window;
    int32_t score;
  };
  // The rows are chosen so that their differences show the weights. At 1280x720, dropping the
  // title lifts 20 to 25, so a blank title is worth 5. Going from 1850x1000 to 1860x1000 drops 20
  // to 15, so a ratio from 1.6 to 1.85, both ends included, is worth 5. A titled 640x360 window
  // has only those ratio points, and the larger 1280x720 adds 15. Covering the monitor and being
  // in front add 80 together: 15 + 5 + 80 = 100, or 105 untitled. A size below 640x360 or an
  // excluded program gives -1, whatever else holds.
  const Case cases[] = {
      {"full screen, foreground, untitled", game(1920, 1080, true, true, ""), 105},
      {"full screen, foreground, blank title", game(1920, 1080, true, true, " \t\xE3\x80\x80"), 105},
      {"full screen, foreground, titled", game(1920, 1080, true, true, "Game"), 100},
      {"1280x720 titled, neither", game(1280, 720, false, false, "Game"), 20},
      {"1280x720 untitled, neither", game(1280, 720, false, false, ""), 25},
      {"ratio exactly 1.6", game(1600, 1000, false, false, "x"), 20},
      {"ratio exactly 1.85", game(1850, 1000, false, false, "x"), 20},
      {"ratio 1.86", game(1860, 1000, false, false, "x"), 15},
      {"639 wide", game(639, 1080, true, true, ""), -1},
      {"359 high", game(1920, 359, true, true, ""), -1},
      {"smallest game size", game(640, 360, false, false, "x"), 5},
      {"explorer in any case and folder", game(1920, 1080, true, true, "", "D:\\x\\Explorer.EXE"), -1},
      {"forward slashes", game(1920, 1080, true, true, "", "C:/Tools/steam.exe"), -1},
      {"Linux program of an excluded name", game(1920, 1080, true, true, "", "/usr/bin/steam"), -1},
      {"name with a space", game(1920, 1080, true, true, "", "C:\\P\\Streamlabs OBS.exe"), -1},
      {"path without a slash taken whole", game(1920, 1080, true, true, "", "discord.exe"), -1},
      {"excluded name as a folder only", game(1920, 1080, true, true, "", "C:\\steam.exe\\game.exe"), 105},
      {"a near name is not excluded", game(1920, 1080, true, true, "", "/opt/steamgame"), 105},
      {"huge window", game(INT32_MAX, INT32_MAX, false, false, "x"), 15},
  };
  for (const auto& c : cases) EXPECT_EQ(score_window(c.window), c.score) << c.what;
}

TEST(ScoreWindow, ExclusionListHasItsWindowsAndLinuxNames) {
  // The list holds 62 names and then 69 more, 131 in all. Index 61 is the last of the first group,
  // so the next check fails if an entry is added to or dropped from that group even when the total
  // still fits.
  EXPECT_EQ(excluded_programs().size(), 62u + 69u);
  EXPECT_EQ(excluded_programs()[61], "authy desktop.exe");
  for (auto name : excluded_programs()) {
    EXPECT_TRUE(is_excluded_program(name)) << name;
    std::string upper(name);
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF, which a plain char above 127 can become.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(is_excluded_program(upper)) << upper;
  }
  EXPECT_TRUE(is_excluded_program("keepassxc"));
  // This system's own names of those kinds of programs.
  for (const char* name : {"gnome-terminal-server", "konsole", "xterm", "kitty", "firefox-esr", "chromium",
                           "gnome-control-center", "gnome-shell", "obs", "gedit", "seahorse"})
    EXPECT_TRUE(is_excluded_program(name)) << name;
  EXPECT_FALSE(is_excluded_program("supertuxkart"));
  // A match needs the whole name: an excluded name with something after it stays allowed, as does
  // an empty name.
  EXPECT_FALSE(is_excluded_program("keepassxc.exe.bak"));
  EXPECT_FALSE(is_excluded_program(""));
}

// The two helpers differ at the end of a path. image_file_name takes what follows the last slash
// of either kind, so a trailing slash leaves an empty name. file_name_of ignores the trailing
// slash and answers "games" for "/usr/games/". Where no real name is left, as with "/" or a final
// "..", it gives the whole path back.
TEST(FileNames, ImageNameAndPathRules) {
  EXPECT_EQ(image_file_name("C:/Games/app.exe"), "app.exe");
  EXPECT_EQ(image_file_name("C:\\Games/sub\\app.exe"), "app.exe");
  EXPECT_EQ(image_file_name("app.exe"), "app.exe");
  EXPECT_EQ(image_file_name("/usr/bin/"), "");
  EXPECT_EQ(file_name_of("/usr/bin/game"), "game");
  EXPECT_EQ(file_name_of("C:\\Games\\Game.EXE"), "Game.EXE");
  EXPECT_EQ(file_name_of("/usr/games/"), "games");
  EXPECT_EQ(file_name_of("/"), "/");
  EXPECT_EQ(file_name_of("/a/.."), "/a/..");
  EXPECT_EQ(file_name_of(""), "");
}

TEST(CompareWindows, OrderTable) {
  WindowInfo a = game(1920, 1080, false, false, "t");
  WindowInfo b = a;
  // Same score and area: the lower pid first.
  a.pid = 5;
  b.pid = 9;
  // Both directions are checked because a comparator that answered true both ways would break the
  // strict weak ordering that std::sort requires.
  EXPECT_TRUE(compare_windows(a, b));
  EXPECT_FALSE(compare_windows(b, a));
  // A larger area wins over a lower pid.
  b.width = 1921;
  // One pixel more of width makes 1921 * 1080 = 2074680 against 2073600, while the ratio stays
  // inside the scored range. The scores still tie, so area decides even though a has the lower
  // pid.
  EXPECT_FALSE(compare_windows(a, b));
  EXPECT_TRUE(compare_windows(b, a));
  // A higher score wins over a larger area.
  a.foreground = true;
  EXPECT_TRUE(compare_windows(a, b));
  // Equal in all three: neither goes first.
  WindowInfo c = a;
  EXPECT_FALSE(compare_windows(a, c));
  EXPECT_FALSE(compare_windows(c, a));
  // Areas beyond 32 bits compare by their true size.
  WindowInfo big1 = game(70000, 40000, false, false, "t");
  WindowInfo big2 = game(60000, 40000, false, false, "t");
  big1.pid = 9;
  big2.pid = 1;
  EXPECT_TRUE(compare_windows(big1, big2));
}

// The script is shared between the test and the fake desktops, so the test can still read its
// counters after scan has dropped the desktop.
struct ScanFixture : ::testing::Test {
  std::shared_ptr<DesktopScript> script = std::make_shared<DesktopScript>();
  // An empty exe registers no process for the window's pid. To get a process whose image path is
  // empty, a test must add the entry to the script itself.
  void add(FakeWindow w, std::string exe) {
    script->windows.push_back(w);
    if (!exe.empty()) script->processes[w.pid] = FakeProcess{std::move(exe)};
  }
  std::vector<WindowInfo> scan() {
    FakeDesktop d(script);
    return list_windows(d);
  }
};

TEST_F(ScanFixture, KeepRules) {
  add({.hwnd = 1, .pid = 11, .title = "kept", .rect = {0, 0, 800, 600}}, "/games/kept");
  add({.hwnd = 2, .pid = 12, .title = "hidden", .rect = {0, 0, 800, 600}, .visible = false}, "/games/a");
  add({.hwnd = 3, .pid = 13, .title = "cloaked", .rect = {0, 0, 800, 600}, .cloaked = 1}, "/games/b");
  // A failed cloak query does not drop the window, whereas a failed rectangle query does.
  add({.hwnd = 4, .pid = 14, .title = "cloak unreadable", .rect = {0, 0, 800, 600},
       .cloak_error = platform::E_FAIL},
      "/games/c");
  // Rectangles are left, top, right, bottom, so this one has a height of 10 - 10 = 0. The last
  // window of the test has a width of 50 - 100 = -50. Neither is kept.
  add({.hwnd = 5, .pid = 15, .title = "zero height", .rect = {0, 10, 800, 10}}, "/games/d");
  add({.hwnd = 6, .pid = 16, .title = "no rect", .rect = {0, 0, 800, 600}, .rect_error = platform::E_FAIL},
      "/games/e");
  add({.hwnd = 7, .pid = 0, .title = "no pid", .rect = {0, 0, 800, 600}}, "");
  add({.hwnd = 8, .pid = 18, .title = "no process", .rect = {0, 0, 800, 600}}, "");
  add({.hwnd = 9, .pid = 19, .title = "", .rect = {0, 0, 800, 600}}, "/games/untitled");
  add({.hwnd = 10, .pid = 20, .title = "empty image", .rect = {0, 0, 800, 600}}, "");
  script->processes[20] = FakeProcess{""};
  add({.hwnd = 11, .pid = 21, .title = "open denied", .rect = {0, 0, 800, 600}}, "/x");
  // The add call before this made the process entry, so only its error is changed here and the
  // rest of the entry stays valid. The image failure further down works the same way.
  script->processes[21].open_error = platform::E_ACCESSDENIED;
  add({.hwnd = 12, .pid = 22, .title = "image fails", .rect = {0, 0, 800, 600}}, "/x");
  script->processes[22].image_error = platform::E_FAIL;
  add({.hwnd = 13, .pid = 23, .title = "negative width", .rect = {100, 0, 50, 600}}, "/games/f");

  auto list = scan();
  std::vector<std::string> titles;
  for (auto& w : list) titles.push_back(w.title);
  // The result keeps the order of enumeration. Ranking would have moved the untitled window ahead,
  // since a blank title raises the score.
  EXPECT_EQ(titles, (std::vector<std::string>{"kept", "cloak unreadable", ""}));
  // Every process opened was closed again.
  EXPECT_EQ(script->open_handles, 0);
  // Only windows that passed the earlier rules had their process opened.
  EXPECT_EQ(script->opened_total, 5);
}

TEST_F(ScanFixture, MonitorForegroundAndTitle) {
  // The second monitor's work area ends 40 pixels above its bottom edge, so a window can fill the
  // work area without covering the monitor.
  script->monitors.push_back({2, {1920, 0, 3840, 1440}, {1920, 0, 3840, 1400}, false, "right"});
  add({.hwnd = 1, .pid = 11, .title = "near edges", .rect = {-4, 4, 1924, 1076}, .monitor = 1}, "/g/a");
  add({.hwnd = 2, .pid = 12, .title = "5 px off", .rect = {5, 0, 1920, 1080}, .monitor = 1}, "/g/b");
  add({.hwnd = 3, .pid = 13, .title = "work area is not the monitor", .rect = {1920, 0, 3840, 1400},
       .monitor = 2},
      "/g/c");
  add({.hwnd = 4, .pid = 14, .title = std::string(300, 'x') + "\xff", .rect = {1920, 0, 3840, 1440},
       .monitor = 2},
      "/g/d");
  script->foreground = 3;
  auto list = scan();
  ASSERT_EQ(list.size(), 4u);
  // Each edge may be off by up to 4 pixels in either direction. The first window is 4 off on all
  // sides and counts as covering; the second is 5 off on one side and does not.
  EXPECT_TRUE(list[0].covers_monitor);
  EXPECT_FALSE(list[1].covers_monitor);
  EXPECT_FALSE(list[2].covers_monitor);
  EXPECT_TRUE(list[3].covers_monitor);
  // Titles are cut to 255 bytes, so neither the remaining letters nor the invalid byte at the end
  // reaches the result.
  EXPECT_EQ(list[3].title, std::string(255, 'x'));
  EXPECT_EQ(list[0].width, 1928);
  EXPECT_EQ(list[0].height, 1072);
  EXPECT_EQ(list[0].exe_path, "/g/a");
  std::vector<bool> fg;
  for (auto& w : list) fg.push_back(w.foreground);
  EXPECT_EQ(fg, (std::vector<bool>{false, false, true, false}));
  // One read serves all four windows. Reading it per window could mark two of them, or none, if
  // the focus moved during the scan.
  EXPECT_EQ(script->foreground_reads, 1);

  // A failing monitor query only leaves covers_monitor false.
  script->monitor_info_error = platform::E_FAIL;
  list = scan();
  ASSERT_EQ(list.size(), 4u);
  for (auto& w : list) EXPECT_FALSE(w.covers_monitor);
}

TEST_F(ScanFixture, FailedEnumerationKeepsWhatItHad) {
  for (int i = 1; i <= 4; ++i)
    add({.hwnd = i, .pid = uint32_t(10 + i), .title = "w", .rect = {0, 0, 800, 600}}, "/g/" + std::to_string(i));
  // Enumeration breaks off after two of the four windows, and those two are still returned rather
  // than an empty list.
  script->enum_fails_after = 2;
  EXPECT_EQ(scan().size(), 2u);
  script->windows.clear();
  script->enum_fails_after.reset();
  EXPECT_TRUE(scan().empty());
}

TEST(ListWindows, NoDisplayGivesAnEmptyList) {
  // The test counts on this display being absent. open_desktop must still give an object, since
  // the next lines use it unchecked; each query then answers with an empty list or 0.
  auto desktop = platform::windows::open_desktop(":65000");
  EXPECT_TRUE(list_windows(*desktop).empty());
  EXPECT_TRUE(desktop->enum_display_monitors().empty());
  EXPECT_EQ(desktop->get_foreground_window(), 0);
}

}  // namespace
}  // namespace tamarin
