// The windows layer against a private X server without a window manager.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "platform/fake/x11_client.h"
#include "platform/gpu.h"
#include "platform/windows.h"
#include "testsupport/support.h"

namespace platform::windows {
namespace {

using fake::X11TestWindow;

X11TestWindow::Options at(int x, int y, int w, int h, std::string title, uint32_t pid) {
  X11TestWindow::Options o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.title = std::move(title);
  o.pid = pid;
  return o;
}

TEST(X11Desktop, WindowsMonitorsFocusAndProcesses) {
  testsupport::Xvfb xvfb("1600x900x24");
  ASSERT_TRUE(xvfb.ok());
  const uint32_t me = static_cast<uint32_t>(getpid());
  X11TestWindow a(xvfb.display(), at(100, 50, 300, 200, "Spiel \xC3\xBC \xF0\x9F\x8E\xAE", me));
  auto remote_opts = at(0, 0, 300, 200, "remote", me);
  remote_opts.client_machine = "some-other-host.invalid";
  X11TestWindow remote(xvfb.display(), remote_opts);
  ASSERT_TRUE(a.ok() && remote.ok());
  a.focus();

  auto d = open_desktop(xvfb.display());
  // One monitor, the whole screen, numbered as the graphics layer numbers its outputs.
  auto monitors = d->enum_display_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].handle, 1);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].monitor, (Rect{0, 0, 1600, 900}));
  EXPECT_EQ(d->monitor_from_window(a.id()), 1);
  EXPECT_EQ(d->get_monitor_info(2).status.code, E_INVALID_PARAMETER);

  std::vector<HWND> seen;
  EXPECT_TRUE(d->enum_windows([&](HWND h) {
    seen.push_back(h);
    return true;
  }));
  EXPECT_NE(std::find(seen.begin(), seen.end(), a.id()), seen.end());
  // A visitor that answers false ends the enumeration.
  int visits = 0;
  d->enum_windows([&](HWND) { return ++visits < 1; });
  EXPECT_EQ(visits, 1);

  EXPECT_EQ(d->get_foreground_window(), a.id());
  EXPECT_TRUE(d->is_window_visible(a.id()));
  auto cloak = d->cloaked(a.id());
  ASSERT_TRUE(cloak.ok());
  EXPECT_EQ(cloak.value, 0u);
  auto rect = d->get_window_rect(a.id());
  ASSERT_TRUE(rect.ok());
  EXPECT_EQ(rect.value, (Rect{100, 50, 400, 250}));
  EXPECT_EQ(d->get_window_text(a.id(), 255), "Spiel \xC3\xBC \xF0\x9F\x8E\xAE");
  EXPECT_EQ(d->get_window_text(a.id(), 7), "Spiel \xC3\xBC");

  // The process behind the window, by /proc.
  EXPECT_EQ(d->get_window_process_id(a.id()), me);
  auto process = d->open_process(me);
  ASSERT_TRUE(process.ok());
  auto image = d->query_full_process_image_name(process.value);
  d->close_handle(process.value);
  ASSERT_TRUE(image.ok());
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(image.value, self);
  EXPECT_FALSE(d->open_process(0).ok());
  // A client of another machine names a process that is not ours.
  EXPECT_EQ(d->get_window_process_id(remote.id()), 0u);

  // Unmapped, then gone.
  a.unmap();
  EXPECT_FALSE(d->is_window_visible(a.id()));
  EXPECT_TRUE(d->is_window(a.id()));
  a.destroy();
  EXPECT_FALSE(d->is_window(a.id()));
  EXPECT_FALSE(d->get_window_rect(a.id()).ok());
  EXPECT_FALSE(d->cloaked(a.id()).ok());
  EXPECT_EQ(d->get_window_text(a.id(), 255), "");
  EXPECT_EQ(d->get_window_process_id(a.id()), 0u);
  // Handles that cannot be windows.
  for (HWND bad : {HWND(0), HWND(-1), HWND(1) << 40}) {
    EXPECT_FALSE(d->is_window(bad));
    EXPECT_FALSE(d->get_window_rect(bad).ok());
  }
}

}  // namespace
}  // namespace platform::windows
