// The Linux graphics backend against a real X server: the CPU adapter and its
// monitors, and no outputs without a display.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu.h"
#include "testsupport/support.h"

namespace platform::gpu {
namespace {

// Runs the probe and the process-wide graphics system against the real environment, steered only
// by DISPLAY. One test clears the variable and probes directly; the other starts Xvfb, points
// DISPLAY at it and walks factory, adapter and output.
TEST(LinuxGpu, WithoutADisplayTheCpuAdapterHasNoOutputs) {
  unsetenv("DISPLAY");
  Machine m = probe_linux_machine();
  ASSERT_EQ(m.adapters.size(), 1u);
  EXPECT_FALSE(m.adapters[0].software);
  EXPECT_TRUE(m.adapters[0].outputs.empty());
  EXPECT_FALSE(m.display.has_value());
  EXPECT_NE(m.adapters[0].luid.low, 0u);
  EXPECT_FALSE(m.adapters[0].description.empty());
}

TEST(LinuxGpu, TheXServersMonitorsAreTheCpuAdaptersOutputs) {
  testsupport::Xvfb x("1600x900x24");
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  std::shared_ptr<Factory> f;
  ASSERT_TRUE(system().create_dxgi_factory1(&f).is_ok());
  std::shared_ptr<Adapter> a;
  ASSERT_TRUE(f->enum_adapters1(0, &a).is_ok());
  std::shared_ptr<Output> o;
  ASSERT_TRUE(a->enum_outputs(0, &o).is_ok());
  OutputDesc d;
  ASSERT_TRUE(o->get_desc(&d).is_ok());
  EXPECT_EQ(d.monitor, 1);
  // Right and bottom are exclusive edges, so a 1600x900 screen at the origin gives {0, 0, 1600,
  // 900}.
  EXPECT_EQ(d.desktop_coordinates, (Rect{0, 0, 1600, 900}));
  EXPECT_EQ(f->enum_adapters1(1, &a).code, DXGI_ERROR_NOT_FOUND);
  DisplayMode mode;
  ASSERT_TRUE(system().enum_display_settings_current(&mode));
  EXPECT_EQ(mode.width, 1600u);
  // The environment belongs to the whole process, so the variable is cleared again for tests that
  // run later.
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace platform::gpu
