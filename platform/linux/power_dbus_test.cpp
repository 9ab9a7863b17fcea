#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/power.h"

namespace platform::power {
namespace {

// With no bus at all the requests are answered and nothing hangs.
TEST(DbusPower, WithoutABusTheStateStillMovesAndNothingIsHeld) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brighttarn-test-bus", 1);
  auto p = system_power();
  EXPECT_EQ(p->SetThreadExecutionState(kKeepAwake), ES_CONTINUOUS);
  EXPECT_EQ(p->SetThreadExecutionState(kReleaseAwake), kKeepAwake);
  EXPECT_EQ(p->SetThreadExecutionState(ES_SYSTEM_REQUIRED), kReleaseAwake) << "a one-off request keeps the state";
}

}  // namespace
}  // namespace platform::power
