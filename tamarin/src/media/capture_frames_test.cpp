#include "tamarin/capture_frames.h"

#include <gtest/gtest.h>

namespace tamarin {
namespace {

TEST(PaceFrame, SixtyFramesASecond) {
  const int64_t I = 166'666;
  std::optional<int64_t> due;
  struct Step {
    int64_t t;
    bool passes;
    int64_t due_after;
  };
  const Step steps[] = {
      {0, true, 166'666},
      {124'999, false, 166'666},  // before due - I/4 = 125,000
      {125'000, true, 333'332},
      {333'332 + 3 * I, true, 333'332 + I},           // exactly three intervals late: one step
      {333'332 + I + 3 * I + 1, true, 333'332 + I + 3 * I + 1 + I},  // more than three late: reset
  };
  for (const auto& s : steps) {
    EXPECT_EQ(pace_frame(due, I, s.t), s.passes) << s.t;
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, s.due_after) << s.t;
  }
}

TEST(PaceFrame, NoIntervalPassesEverything) {
  std::optional<int64_t> due;
  for (int64_t t : {0, 0, 1, -5, 1'000'000}) EXPECT_TRUE(pace_frame(due, 0, t));
  EXPECT_FALSE(due);
  EXPECT_TRUE(pace_frame(due, 100, INT64_MAX - 10));
  EXPECT_FALSE(pace_frame(due, 100, INT64_MIN));
}

TEST(ScalePreview, Sizes) {
  struct Case {
    uint32_t w, h, ow, oh;
  };
  for (auto c : {Case{1920, 1080, 320, 180}, Case{100, 50, 100, 50}, Case{1000, 1, 320, 1}, Case{321, 2, 320, 1}}) {
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4, 7);
    auto p = scale_preview(px, c.w, c.h, c.w * 4);
    ASSERT_TRUE(p) << c.w << "x" << c.h;
    EXPECT_EQ(p->width, c.ow);
    EXPECT_EQ(p->height, c.oh);
    EXPECT_EQ(p->rgba.size(), size_t(c.ow) * c.oh * 4);
  }
}

TEST(ScalePreview, SwapsChannelsAndSamplesNearestLower) {
  // 4x2 BGRA with a padded pitch; each pixel (x, y) has B = x, G = y, R = 9.
  const uint32_t w = 4, h = 2, pitch = 20;
  std::vector<uint8_t> px(pitch * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      px[y * pitch + x * 4 + 0] = uint8_t(x);
      px[y * pitch + x * 4 + 1] = uint8_t(y);
      px[y * pitch + x * 4 + 2] = 9;
      px[y * pitch + x * 4 + 3] = 0;
    }
  auto p = scale_preview(px, w, h, pitch);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rgba.size(), 32u);
  EXPECT_EQ(p->rgba[0], 9);
  EXPECT_EQ(p->rgba[1], 0);
  EXPECT_EQ(p->rgba[2], 0);
  EXPECT_EQ(p->rgba[3], 255);
  // Pixel (3, 1).
  EXPECT_EQ(p->rgba[(1 * 4 + 3) * 4 + 1], 1);
  EXPECT_EQ(p->rgba[(1 * 4 + 3) * 4 + 2], 3);
}

TEST(ScalePreview, Refusals) {
  std::vector<uint8_t> px(64, 0);
  EXPECT_FALSE(scale_preview(px, 0, 4, 16));
  EXPECT_FALSE(scale_preview(px, 4, 0, 16));
  EXPECT_FALSE(scale_preview(px, 5, 2, 16));  // a row wider than the pitch
  // A copy that ends before the last sampled pixel abandons the whole preview.
  EXPECT_FALSE(scale_preview(std::span<const uint8_t>(px.data(), 60), 4, 4, 16));
  EXPECT_TRUE(scale_preview(px, 4, 4, 16));
}

}  // namespace
}  // namespace tamarin
