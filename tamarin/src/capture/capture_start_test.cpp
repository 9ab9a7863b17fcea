/*
 * Checks the start rules as plain calculations, with no device or display. The size, drain and
 * interval cases compare fixed inputs with worked results, while one test changes the process
 * environment and reads it back through the environment functions.
 */
#include "tamarin/src/capture/capture_start.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamarin::session {
namespace {

TEST(OutputSize, EvenAtLeast64AndAtMostFullHd) {
  EXPECT_EQ(output_size(2560, 1440), (Size{1920, 1080}));
  EXPECT_EQ(output_size(1366, 768), (Size{1366, 768}));
  EXPECT_EQ(output_size(3440, 1440), (Size{1920, 1080}));
  // The height of 51 first drops to 50 and is then raised to 64; the width of 101 only loses its
  // odd pixel.
  EXPECT_EQ(output_size(101, 51), (Size{100, 64}));
  EXPECT_EQ(output_size(1281, 721), (Size{1280, 720}));
}

TEST(EnvironmentValues, ParseOnlyWhatTheyShould) {
  EXPECT_EQ(parse_capture_adapter("+1"), 1u);
  EXPECT_EQ(parse_capture_adapter("4294967295"), 4294967295u);
  // 4294967296 is one past the uint32_t maximum, so it passes the digit check and fails in the
  // conversion.
  for (const char* bad : {"-1", "1 ", "", "4294967296", "x", "+"}) EXPECT_FALSE(parse_capture_adapter(bad)) << bad;
  EXPECT_EQ(parse_pool("5"), 5);
  EXPECT_EQ(parse_pool("-3"), -3);
  EXPECT_EQ(parse_pool("+1"), 1);
  for (const char* bad : {"two", "", "2147483648", " 2"}) EXPECT_FALSE(parse_pool(bad)) << bad;
  EXPECT_EQ(parse_raw_ms("16.6"), 16.6);
  EXPECT_EQ(parse_raw_ms("0"), 0.0);
  EXPECT_FALSE(parse_raw_ms("fast"));
  EXPECT_FALSE(parse_raw_ms(""));
}

TEST(EnvironmentValues, AreReadWhenAsked) {
  // Cleared first so that a value inherited from the shell cannot decide the result.
  unsetenv("TAMARIN_POOL");
  EXPECT_EQ(env_pool(), 2);
  setenv("TAMARIN_POOL", "5", 1);
  EXPECT_EQ(env_pool(), 5);
  // Text that does not parse gives the same default as an unset variable.
  setenv("TAMARIN_POOL", "many", 1);
  EXPECT_EQ(env_pool(), 2);
  unsetenv("TAMARIN_POOL");
  setenv("TAMARIN_CAPTURE_ADAPTER", "99", 1);
  EXPECT_EQ(env_capture_adapter(), 99u);
  unsetenv("TAMARIN_CAPTURE_ADAPTER");
  EXPECT_FALSE(env_capture_adapter());
  unsetenv("TAMARIN_DIAG");
  EXPECT_FALSE(env_diag());
  setenv("TAMARIN_DIAG", "", 1);
  EXPECT_TRUE(env_diag());
  unsetenv("TAMARIN_DIAG");
}

TEST(Drain, BuffersPlusTwo) {
  EXPECT_EQ(drain_count(2), 4);
  EXPECT_EQ(drain_count(5), 7);
  EXPECT_EQ(drain_count(1), 3);
  EXPECT_EQ(drain_count(-4), 3);
}

TEST(UpdateInterval, FollowsThePanelAndTheTarget) {
  EXPECT_EQ(requested_rate(60, 60), 60);
  EXPECT_EQ(update_interval(std::nullopt, 60), 166'666);
  EXPECT_EQ(requested_rate(144, 60), 144);
  EXPECT_EQ(update_interval(std::nullopt, 144), 69'444);
  EXPECT_EQ(requested_rate(120, 60), 60);
  EXPECT_EQ(requested_rate(0, 60), 60);
  EXPECT_EQ(requested_rate(60, 0), 0);
  EXPECT_FALSE(update_interval(std::nullopt, 0));
  // The explicit 16.6 ms wins over the rate of 60, which would have given 166,666.
  EXPECT_EQ(update_interval(16.6, 60), 166'000);
  EXPECT_EQ(update_interval(0.0, 60), 0);
  // An explicit value is not checked for sign; -1 ms times 10,000 comes out as it is.
  EXPECT_EQ(update_interval(-1.0, 60), -10'000);
  EXPECT_EQ(capture_diag_line(59.94, 60, 59.94), "  [capture] panel 59.94Hz, target 60fps, asking for 59.94fps");
}

}  // namespace
}  // namespace tamarin::session
