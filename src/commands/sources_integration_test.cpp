// The source list against a real X server: windows of other processes, made by
// this test, are listed and ranked the way the page will see them.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include <cstdlib>

#include "commands/sources_command.h"
#include "platform/fake/x11_client.h"
#include "testsupport/support.h"

namespace commands {
namespace {

using platform::fake::X11TestWindow;

// Each test gets its own X server and its own pair of child processes, so no window carries over
// from another test. The children only lend their pids: a window labelled with one of them passes
// for another program's.
struct XSources : ::testing::Test {
  testsupport::Xvfb xvfb{"1280x800x24"};
  // Two processes for the windows to belong to.
  testsupport::Child sleeper{{"sleep", "60"}};
  testsupport::Child tailer{{"tail", "-f", "/dev/null"}};

  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    // The last argument replaces a DISPLAY that is already set, so code reading the variable
    // reaches this server.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // Until a child has called exec, its image is still this test program.
    for (auto* child : {&sleeper, &tailer}) {
      const auto exe = "/proc/" + std::to_string(child->pid()) + "/exe";
      // The ranking test expects the names "sleep" and "tail", so no test may begin while a link
      // still names the test binary.
      ASSERT_TRUE(testsupport::eventually(
          [&] {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(exe, ec).filename().string();
            return !ec && (target == "sleep" || target == "tail");
          },
          std::chrono::seconds(10)));
    }
  }

  // The default lookups, except that windows come from this test's server. The lambda holds its
  // own copy of the display name and opens the desktop again on each call, so each scan sees the
  // windows as they are then.
  SourceServices services() {
    SourceServices s = default_source_services();
    s.list_windows = [d = xvfb.display()] {
      auto desktop = platform::windows::open_desktop(d);
      return tamarin::list_windows(*desktop);
    };
    return s;
  }
};

X11TestWindow::Options opts(int x, int y, int w, int h, std::string title, uint32_t pid, bool map = true) {
  X11TestWindow::Options o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.title = std::move(title);
  o.pid = pid;
  o.map = map;
  return o;
}

TEST_F(XSources, ListsAndRanksOtherProgramsWindows) {
  const auto& d = xvfb.display();
  auto sleep_pid = static_cast<uint32_t>(sleeper.pid());
  auto tail_pid = static_cast<uint32_t>(tailer.pid());
  // The escaped bytes are one non-ASCII UTF-8 character; the title check further down shows that
  // it comes through unchanged.
  X11TestWindow small(d, opts(50, 50, 800, 600, "Small Game \xE2\x98\x85", tail_pid));
  X11TestWindow full(d, opts(0, 0, 1280, 800, "", sleep_pid));
  X11TestWindow own(d, opts(0, 0, 1280, 800, "ours", static_cast<uint32_t>(getpid())));
  // Same size and pid as the full-screen window, so being unmapped is the only thing that can keep
  // it out.
  X11TestWindow hidden(d, opts(0, 0, 1280, 800, "unmapped", sleep_pid, false));
  X11TestWindow no_pid(d, opts(0, 0, 1280, 800, "no pid", 0));
  X11TestWindow thin(d, opts(0, 0, 1280, 1, "one pixel high", tail_pid));
  ASSERT_TRUE(small.ok() && full.ok() && own.ok() && hidden.ok() && no_pid.ok() && thin.ok());
  // Focus goes to the smaller window on purpose, to set it against the full-screen one in the
  // ranking.
  small.focus();

  // The scan keeps the viewable windows whose process it can read.
  auto scanned = services().list_windows();
  std::vector<int64_t> ids;
  for (auto& w : scanned) ids.push_back(w.hwnd);
  auto has = [&](int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  EXPECT_TRUE(has(small.id()));
  EXPECT_TRUE(has(full.id()));
  EXPECT_TRUE(has(own.id()));
  EXPECT_TRUE(has(thin.id()));
  EXPECT_FALSE(has(hidden.id()));
  EXPECT_FALSE(has(no_pid.id()));

  auto list = list_sources(services());
  // The scan is wider than the list: of the four windows found above, this process's own and the
  // one-pixel-high one are dropped, which leaves two.
  ASSERT_EQ(list.windows.size(), 2u);
  // The full-screen window: covers the monitor, 1280x800 (ratio 1.6), no title.
  const auto& first = list.windows[0];
  EXPECT_EQ(first.id, window_source_id(sleep_pid, full.id()));
  EXPECT_EQ(first.exe, "sleep");
  // The window was made with an empty title, so the program's name is shown in its place.
  EXPECT_EQ(first.title, "sleep");
  EXPECT_TRUE(first.covers_monitor);
  EXPECT_FALSE(first.foreground);
  // The sum is 75 against 30 for the focused window, so here covering the monitor outweighs having
  // the focus.
  EXPECT_EQ(first.score, 50 + 15 + 5 + 5);
  const auto& second = list.windows[1];
  EXPECT_EQ(second.id, window_source_id(tail_pid, small.id()));
  EXPECT_EQ(second.exe, "tail");
  EXPECT_EQ(second.title, "Small Game \xE2\x98\x85");
  EXPECT_EQ(second.width, 800);
  EXPECT_EQ(second.height, 600);
  EXPECT_TRUE(second.foreground);
  EXPECT_EQ(second.score, 30);
  // The streamed message is evaluated only when the check fails, so an empty optional is never
  // dereferenced.
  EXPECT_FALSE(list.device_error.has_value()) << *list.device_error;

  // The id the page got resolves to the same window while it is open.
  auto choice = parse_source_id(second.id);
  ASSERT_TRUE(choice.ok());
  auto resolved = resolve_source(*choice, services());
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(std::get<tamarin::WindowInfo>(*resolved).title, second.title);
  // Shrunk below the listing's minimum, it still resolves.
  small.resize(300, 200);
  resolved = resolve_source(*choice, services());
  ASSERT_TRUE(resolved.ok());
  // The choice was parsed before the resize, so a width of 300 shows that the size is read afresh.
  EXPECT_EQ(std::get<tamarin::WindowInfo>(*resolved).width, 300);
  // Our own window never does.
  EXPECT_EQ(resolve_source(WindowChoice{static_cast<uint32_t>(getpid()), own.id()}, services()).error().message,
            "that source id is not one this app made");
  small.destroy();
  // The choice is still well formed, so the error is about the closed window and not about the id.
  EXPECT_EQ(resolve_source(*choice, services()).error().message, "that window is no longer open");
}

TEST_F(XSources, FollowsTheWindowManagersListAndStates) {
  const auto& d = xvfb.display();
  auto sleep_pid = static_cast<uint32_t>(sleeper.pid());
  auto tail_pid = static_cast<uint32_t>(tailer.pid());
  X11TestWindow a(d, opts(0, 0, 1024, 768, "A", sleep_pid));
  X11TestWindow b(d, opts(0, 0, 1024, 768, "B", tail_pid));
  X11TestWindow minimised(d, opts(0, 0, 1024, 768, "minimised", tail_pid));
  X11TestWindow unlisted(d, opts(0, 0, 1024, 768, "not a client", tail_pid));
  X11TestWindow elsewhere(d, opts(0, 0, 1024, 768, "other workspace", tail_pid));
  X11TestWindow sticky(d, opts(0, 0, 1024, 768, "every workspace", tail_pid));
  // A one-pixel, unmapped window without a title, there only to play the window manager.
  X11TestWindow wm(d, opts(0, 0, 1, 1, "", 0, false));
  ASSERT_TRUE(a.ok() && b.ok() && minimised.ok() && unlisted.ok() && elsewhere.ok() && sticky.ok() && wm.ok());
  minimised.set_hidden(true);
  elsewhere.set_workspace(1);
  // All bits set is the window manager convention for a window shown on every workspace.
  sticky.set_workspace(0xFFFFFFFFu);
  a.set_workspace(0);
  // The unlisted window is left out of this client list although it is mapped and has a readable
  // process. The second argument names the active window, b.
  wm.act_as_window_manager({a.id(), b.id(), minimised.id(), elsewhere.id(), sticky.id()}, b.id());

  auto scanned = services().list_windows();
  // Dropped are the minimised window, the unlisted one and the one on workspace 1. Window b never
  // had a workspace set and is still kept.
  ASSERT_EQ(scanned.size(), 3u);
  // The scan keeps the order of the client list; only list_sources, below, moves the active window
  // to the front.
  EXPECT_EQ(scanned[0].hwnd, a.id());
  EXPECT_EQ(scanned[1].hwnd, b.id());
  EXPECT_EQ(scanned[2].hwnd, sticky.id());
  EXPECT_FALSE(scanned[0].foreground);
  EXPECT_TRUE(scanned[1].foreground);
  auto list = list_sources(services());
  ASSERT_EQ(list.windows.size(), 3u);
  EXPECT_EQ(list.windows[0].id, window_source_id(tail_pid, b.id()));  // the active one ranks first
}

}  // namespace
}  // namespace commands
