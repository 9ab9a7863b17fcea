/*
 * Checks the user agent, the window options and the placement, with a fake window and a fake saved
 * state in place of a desktop. The placement tests set monitors and a starting geometry, call
 * place_main_window once, then compare the resulting geometry and the recorded calls.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "shell/fake.h"

namespace app {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::fake::FakeWindow;
using shell::fake::FakeWindowState;

// The digits before the first dot are the major version, and the dot is optional: "121.0.2277.83"
// gives 121 and "99" gives 99. A prefix that is empty or holds anything but digits, such as "12a",
// falls back to 120, as a missing version does.
TEST(UserAgent, TakesTheRuntimesMajorVersionOr120) {
  struct Case {
    std::optional<std::string> version;
    const char* major;
  } cases[] = {
      {"121.0.2277.83", "121"}, {"99", "99"}, {".121.0", "120"}, {"12a.0", "120"}, {"", "120"},
      {std::nullopt, "120"},    {"x", "120"}, {"-1.0", "120"},
  };
  for (const auto& c : cases) {
    std::string m = c.major;
    EXPECT_EQ(build_user_agent(c.version, "0.1.3"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + m +
                  ".0.0.0 Safari/537.36 Edg/" + m + ".0.0.0 BrightTarnDesktop/0.1.3")
        << c.version.value_or("(none)");
  }
}

TEST(MainWindow, OptionsMatchTheDesign) {
  auto o = main_window_options("https://brighttarn.app", "UA", "script");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->label, "main");
  EXPECT_EQ(o->url, "https://brighttarn.app/");
  EXPECT_EQ(o->title, "BrightTarn");
  EXPECT_EQ(o->inner_size, (shell::LogicalSize{1180, 760}));
  EXPECT_EQ(o->min_inner_size, (shell::LogicalSize{720, 480}));
  EXPECT_FALSE(o->decorations);
  EXPECT_TRUE(o->shadow);
  EXPECT_EQ(o->theme, shell::Theme::dark);
  EXPECT_EQ(o->background, (shell::Rgba{0x12, 0x18, 0x1D, 0xFF}));
  EXPECT_EQ(o->user_agent, "UA");
  EXPECT_EQ(o->initialization_scripts, std::vector<std::string>{"script"});
  EXPECT_FALSE(main_window_options("not an origin", "", "").ok());
}

// The taskbar takes its height off the bottom of the work area, which otherwise shares the
// monitor's origin and width: a height of 700 with the default 40 leaves 660.
Monitor monitor(const char* name, int x, int y, int w, int h, int taskbar = 40) {
  return Monitor{name, {x, y}, {w, h}, {x, y}, {w, h - taskbar}, 1.0};
}

// The state before the call, then the geometry it must end in. want_outer includes the frame, and
// moved is true when a centring or a position call is expected, even one that leaves the position
// as it was.
struct Placement {
  const char* name;
  std::vector<Monitor> monitors;
  std::optional<FakeWindowState::Saved> saved;
  PhysicalPosition start;
  PhysicalSize start_size;
  PhysicalSize frame;
  PhysicalPosition want_pos;
  PhysicalSize want_outer;
  bool moved;
};

TEST(PlaceMainWindow, FitsTheWindowIntoItsMonitorsWorkArea) {
  const Monitor big = monitor("big", 0, 0, 1920, 1080);
  const Monitor small = monitor("small", 0, 0, 1024, 700);
  const Monitor right = monitor("right", 1920, 0, 1280, 1024);
  // The targets follow from the work area, 1920 by 1040 on the big monitor. A window 1000 wide
  // saved at x 1400 would end at 2400, so it moves to 1920 - 1000 = 920. Centring 1180 by 760
  // gives x (1920 - 1180) / 2 = 370 and y (1040 - 760) / 2 = 140. A start at x -1061 leaves -1061
  // + 1180 = 119 pixels showing, too few to count as on the monitor.
  const std::vector<Placement> cases = {
      {"first start, fits already",
       {big},
       std::nullopt,
       {370, 160},
       {1180, 760},
       {0, 0},
       {370, 160},
       {1180, 760},
       false},
      {"screen smaller than the window: shrunk to the work area",
       {small},
       std::nullopt,
       {0, 0},
       {1180, 760},
       {0, 0},
       {0, 0},
       {1024, 660},
       true},
      {"frame kept out of the inner size",
       {small},
       std::nullopt,
       {0, 0},
       {1180, 760},
       {10, 30},
       {0, 0},
       {1024, 660},
       true},
      {"saved half off the right edge: moved left, size kept",
       {big},
       FakeWindowState::Saved{PhysicalPosition{1400, 100}, PhysicalSize{1000, 700}, false},
       {0, 0},
       {1180, 760},
       {0, 0},
       {920, 100},
       {1000, 700},
       true},
      {"saved on a monitor that is gone: centred, then fitted",
       {big},
       FakeWindowState::Saved{PhysicalPosition{2500, 300}, PhysicalSize{1180, 760}, false},
       {0, 0},
       {1180, 760},
       {0, 0},
       {370, 140},
       {1180, 760},
       true},
      {"on the second monitor, fits",
       {big, right},
       std::nullopt,
       {2000, 100},
       {1180, 760},
       {0, 0},
       {2000, 100},
       {1180, 760},
       false},
      {"above the work area's top: moved down",
       {big},
       std::nullopt,
       {100, -30},
       {1180, 760},
       {0, 0},
       {100, 0},
       {1180, 760},
       true},
      {"just 119 pixels on the monitor: centred",
       {big},
       std::nullopt,
       {-1061, 100},
       {1180, 760},
       {0, 0},
       {370, 140},
       {1180, 760},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w("main");
    FakeWindowState state;
    state.set_saved(c.saved);
    w.set_monitors(c.monitors);
    w.set_geometry(c.start, c.start_size);
    w.set_frame(c.frame);
    place_main_window(w, &state);
    EXPECT_EQ(*w.outer_position(), c.want_pos);
    EXPECT_EQ(*w.outer_size(), c.want_outer);
    EXPECT_EQ(w.count("center") > 0 || !w.position_calls().empty(), c.moved);
    EXPECT_EQ(state.restored_labels(), std::vector<std::string>{"main"});
  }
}

TEST(PlaceMainWindow, StopsQuietlyWhereAQueryFails) {
  const Monitor small = monitor("small", 0, 0, 1024, 700);
  for (const char* op : {"available_monitors", "outer_position", "outer_size", "current_monitor", "inner_size"}) {
    SCOPED_TRACE(op);
    FakeWindow w("main");
    w.set_monitors({small});
    // 1180 by 760 exceeds this monitor's 1024 by 660 work area, so a placement that ignored the
    // failed query would show up as a recorded call.
    w.set_geometry({0, 0}, {1180, 760});
    w.failures().fail(op);
    place_main_window(w, nullptr);
    EXPECT_TRUE(w.position_calls().empty());
    EXPECT_TRUE(w.inner_size_calls().empty());
  }
  // A failed restore or centring changes nothing else.
  FakeWindow w("main");
  FakeWindowState state;
  state.failures().fail("restore");
  w.set_monitors({small});
  // At x 5000 the window lies wholly off the 1024 wide monitor, so centring is tried, fails, and
  // leaves it there.
  w.set_geometry({5000, 0}, {800, 600});
  w.failures().fail("center");
  place_main_window(w, &state);
  EXPECT_EQ(w.count("center"), 1u);
  EXPECT_EQ(w.count("set_position"), 0u);  // no current monitor under the window either
  // No current monitor at all: nothing to fit into.
  FakeWindow none("main");
  none.set_monitors({small});
  none.set_geometry({0, 0}, {1180, 760});
  // The window does overlap the monitor here, so it is the missing current monitor that ends the
  // placement.
  none.set_current_monitor(std::nullopt);
  place_main_window(none, nullptr);
  EXPECT_TRUE(none.position_calls().empty());
}

}  // namespace
}  // namespace app
