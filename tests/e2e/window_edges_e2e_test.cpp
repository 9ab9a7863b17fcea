// The frameless main window's edges, pressed as a user would (XTest on a private
// X server): a press on the page always reaches the page, right up to its edges,
// and the window still resizes from the band around the page.

#include <gtest/gtest.h>

#include "e2e_support.h"

// Xlib last: its macros (Status, Bool, None…) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;

// Four bars along the page's edges; every click is reported with the bar it hit
// (the top bar lies over the corners).
const char* kEdgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Edges</title>
<style>
  html, body { margin: 0; height: 100%; background: #1d2a33; }
  .bar { position: fixed; background: #4a6a80; }
  #top { top: 0; left: 0; right: 0; height: 12px; z-index: 2; }
  #bottom { bottom: 0; left: 0; right: 0; height: 12px; z-index: 2; }
  #left { top: 0; bottom: 0; left: 0; width: 12px; }
  #right { top: 0; bottom: 0; right: 0; width: 12px; }
</style></head><body>
<div class="bar" id="top"></div><div class="bar" id="bottom"></div>
<div class="bar" id="left"></div><div class="bar" id="right"></div>
<script>
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value }) });
const clicks = [];
for (const id of ['top', 'bottom', 'left', 'right'])
  document.getElementById(id).addEventListener('click', (e) => {
    clicks.push({ id, x: e.clientX, y: e.clientY });
    post('clicks', clicks);
  });
const size = () => post('size', { w: innerWidth, h: innerHeight });
addEventListener('resize', size);
size();
</script></body></html>)HTML";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The test's own connection to the X server: finds the main window, moves the
// pointer and presses its first button.
class Pointer {
 public:
  explicit Pointer(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Pointer() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const {
    int a, b, c, d;
    return dpy_ && XTestQueryExtension(dpy_, &a, &b, &c, &d);
  }
  // The mapped top-level window titled "BrightTarn", on the root window.
  std::optional<Rect> main_window() {
    Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::optional<Rect> out;
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n && !out; ++i) {
      char* name = nullptr;
      XWindowAttributes wa;
      if (XFetchName(dpy_, kids[i], &name) && name && std::string(name) == "BrightTarn" &&
          XGetWindowAttributes(dpy_, kids[i], &wa) && wa.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, kids[i], root, 0, 0, &x, &y, &child);
        out = Rect{x, y, wa.width, wa.height};
      }
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return out;
  }
  // The window once it has stopped changing: a busy machine may still be working
  // through a drag's last motions when its first effects show.
  std::optional<Rect> settled_window() {
    auto last = main_window();
    auto still_since = std::chrono::steady_clock::now();
    const auto give_up = still_since + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
      auto now = main_window();
      if (!now || !last || *now != *last) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >= 300ms) {
        break;
      }
    }
    return last;
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XFlush(dpy_);
    std::this_thread::sleep_for(40ms);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    XFlush(dpy_);
    std::this_thread::sleep_for(40ms);
  }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  // Presses at `from`, moves to `to` in small steps, releases.
  void drag(int fx, int fy, int tx, int ty) {
    move(fx, fy);
    button(true);
    for (int i = 1; i <= 10; ++i) move(fx + (tx - fx) * i / 10, fy + (ty - fy) * i / 10);
    button(false);
  }

 private:
  Display* dpy_;
};

class WindowEdgesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!fs::exists(e2e::Program::program_file())) GTEST_SKIP() << "brighttarn-e2e is not built";
  }
};

TEST_F(WindowEdgesE2E, PressesOnThePageReachItAndTheBandAroundItResizesTheWindow) {
  testsupport::TestCa ca;
  e2e::TestSite site(ca, kEdgePage);
  const int port = e2e::free_port();
  site.start(port);
  e2e::Program program("https://127.0.0.1:" + std::to_string(port), ca.cert_file());
  ASSERT_TRUE(program.ok());
  auto context = [&] { return "\nprogram:\n" + program.out() + program.err(); };
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("size").has_value() || !program.running(); }, 60s))
      << context();
  Pointer pointer(program.display());
  ASSERT_TRUE(pointer.ok()) << "no XTest on the test's X server";
  std::optional<Rect> win;
  ASSERT_TRUE(testsupport::eventually([&] { return (win = pointer.main_window()).has_value(); }, 20s)) << context();

  // Where the page lies in the window: the band around it is the page's no more.
  Json size = *site.report("size");
  const int page_w = size["w"].get<int>(), page_h = size["h"].get<int>();
  const int band_x = (win->w - page_w) / 2, band_y = (win->h - page_h) / 2;
  EXPECT_GT(band_x, 0) << win->w << " wide, page " << page_w;
  EXPECT_GT(band_y, 0) << win->h << " high, page " << page_h;
  EXPECT_LE(band_x, 16);
  const int px = win->x + band_x, py = win->y + band_y;

  // Two pixels inside each edge of the page, and the top right corner where a
  // page keeps its close button: each press is the page's.
  struct Press {
    int x, y;
    const char* bar;
  } presses[] = {
      {px + page_w / 2, py + 2, "top"},  {px + page_w / 2, py + page_h - 3, "bottom"},
      {px + 2, py + page_h / 2, "left"}, {px + page_w - 3, py + page_h / 2, "right"},
      {px + page_w - 3, py + 2, "top"},  {px + 2, py + page_h - 3, "bottom"},
  };
  size_t n = 0;
  for (const auto& p : presses) {
    pointer.click(p.x, p.y);
    ++n;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          auto c = site.report("clicks");
          return c && c->size() >= n;
        },
        20s))
        << "the press at " << p.x << "," << p.y << " (" << p.bar << ") did not reach the page" << context();
    EXPECT_EQ((*site.report("clicks"))[n - 1]["id"], p.bar) << (*site.report("clicks")).dump();
  }

  // The band's bottom right corner resizes the window both ways, its top edge the height.
  pointer.drag(win->x + win->w - 2, win->y + win->h - 2, win->x + win->w - 202, win->y + win->h - 152);
  std::optional<Rect> after;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        after = pointer.main_window();
        return after && after->w <= win->w - 150 && after->h <= win->h - 100;
      },
      20s))
      << "before " << win->w << "x" << win->h << ", after " << (after ? after->w : 0) << "x" << (after ? after->h : 0);
  after = pointer.settled_window();
  ASSERT_TRUE(after);
  const Rect shrunk = *after;
  EXPECT_EQ(shrunk.x, win->x);
  EXPECT_EQ(shrunk.y, win->y);

  pointer.drag(shrunk.x + shrunk.w / 2, shrunk.y + 2, shrunk.x + shrunk.w / 2, shrunk.y + 62);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        after = pointer.main_window();
        return after && after->h <= shrunk.h - 40 && after->y >= shrunk.y + 40;
      },
      20s))
      << "top edge: before y " << shrunk.y << " h " << shrunk.h << ", after y " << (after ? after->y : 0) << " h "
      << (after ? after->h : 0);
  if (after) {
    EXPECT_EQ(after->w, shrunk.w);
  }

  // The presses on the band were not the page's.
  EXPECT_EQ(site.report("clicks")->size(), n) << site.report("clicks")->dump();
  program.screenshot("window_edges");
}

}  // namespace
