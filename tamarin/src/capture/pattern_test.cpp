// The test pattern's geometry and pixels at chosen frames, and its thread.

#include "tamarin/src/capture/pattern.h"

#include <gtest/gtest.h>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"

namespace tamarin::media {
namespace {

// Colour without alpha; pixel() checks that alpha is 255 on each read.
struct Bgr {
  int b, g, r;
  bool operator==(const Bgr&) const = default;
};
constexpr Bgr kEvenShade{48, 36, 24}, kOddShade{34, 26, 20}, kRed{90, 77, 255}, kWhite{255, 255, 255};

Bgr pixel(const PatternPainter& p, uint32_t x, uint32_t y) {
  const uint8_t* px = &p.pixels()[(size_t(y) * p.width() + x) * 4];
  EXPECT_EQ(px[3], 255) << x << "," << y;
  return {px[0], px[1], px[2]};
}

TEST(PatternGeometry, Table) {
  struct Case {
    uint32_t w, h, fps;
    PatternGeometry want;
  };
  // Wanted values follow the field order: period, side, travel, top, bottom, strip. For 20x10 the
  // side rises from 2 to 8, so the travel is 12 and the top 5 - 4 = 1. For 4x4 the side exceeds
  // the picture, so the travel is held at 1 and the rows at 0 to 4.
  const Case cases[] = {
      {1280, 720, 60, {16'666, 144, 1136, 288, 432, 18}},
      {1280, 720, 0, {1'000'000, 144, 1136, 288, 432, 18}},
      {1280, 720, 1, {1'000'000, 144, 1136, 288, 432, 18}},
      {1920, 1080, 30, {33'333, 216, 1704, 432, 648, 27}},
      {20, 10, 60, {16'666, 8, 12, 1, 9, 2}},
      {4, 4, 60, {16'666, 8, 1, 0, 4, 2}},
  };
  for (const Case& c : cases) {
    PatternGeometry g = pattern_geometry(c.w, c.h, c.fps);
    EXPECT_EQ(g.period_us, c.want.period_us) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(g.bar, c.want.bar) << c.w << "x" << c.h;
    EXPECT_EQ(g.travel, c.want.travel) << c.w << "x" << c.h;
    EXPECT_EQ(g.bar_top, c.want.bar_top) << c.w << "x" << c.h;
    EXPECT_EQ(g.bar_bottom, c.want.bar_bottom) << c.w << "x" << c.h;
    EXPECT_EQ(g.strip, c.want.strip) << c.w << "x" << c.h;
  }
}

// Pixels of the 1280x720 pattern at chosen frames.
TEST(PatternPixels, AtTheChosenFrames) {
  struct Probe {
    uint32_t x, y;
    Bgr want;
  };
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<Probe> probes;
  };
  // Probes sit on both sides of each boundary: row 287 is the last above the square and 288 its
  // first, column 95 ends a stripe and 96 starts the next. Frames 1136, 1137 and 2272 fall in the
  // swapped phase (1136 / 30 = 37, 2272 / 30 = 75, both odd), which is why column 1135, in stripe
  // 11, has the even shade.
  const Case cases[] = {
      {"frame 0",
       0,
       {{1, 287, kEvenShade},
        {95, 287, kEvenShade},
        {96, 287, kOddShade},
        {191, 287, kOddShade},
        {192, 287, kEvenShade},
        {1, 288, kRed},
        {143, 431, kRed},
        {144, 300, kOddShade},
        {100, 432, kOddShade},
        {5, 5, kEvenShade},  // the strip is empty
        {0, 0, kWhite},
        {1279, 300, kWhite},
        {600, 719, kWhite},
        {0, 500, kWhite}}},
      {"frame 30 swaps the shades", 30, {{50, 100, kOddShade}, {100, 100, kEvenShade}}},
      {"frame 1,136: the square at the right edge",
       1136,
       {{1135, 300, kEvenShade}, {1136, 300, kRed}, {1278, 300, kRed}, {1279, 300, kWhite}}},
      {"frame 1,137: one column back", 1137, {{1135, 300, kRed}, {1278, 300, kRed}, {1279, 300, kWhite}}},
      {"frame 2,272: back at the left", 2272, {{1, 300, kRed}, {143, 300, kRed}, {144, 300, kEvenShade}}},
  };
  // One painter serves all the cases in order. Frame 30 forces a full redraw; the later frames
  // share its phase, so they also test that a partial redraw clears the old square.
  PatternPainter p(1280, 720, 60);
  for (const Case& c : cases) {
    p.draw(c.n, uint8_t(c.n));
    for (const Probe& pr : c.probes) {
      EXPECT_EQ(pixel(p, pr.x, pr.y), pr.want) << c.name << " at " << pr.x << "," << pr.y;
    }
  }
}

TEST(PatternPixels, TheStripAtFrame128CoversHalfTheWidth) {
  PatternPainter p(1280, 720, 60);
  p.draw(128, 128);
  // Rows 1 and 17 are the strip's first and last below the border; row 0 would be white in any
  // case.
  for (uint32_t y : {1u, 17u}) {
    EXPECT_EQ(pixel(p, 1, y), kWhite);
    EXPECT_EQ(pixel(p, 639, y), kWhite);
    EXPECT_NE(pixel(p, 640, y), kWhite) << y;
  }
  EXPECT_NE(pixel(p, 100, 18), kWhite);
  p.draw(255, 255);
  EXPECT_EQ(pixel(p, 1274, 5), kWhite);  // 255 x 1280 / 256 = 1275 columns
  EXPECT_NE(pixel(p, 1275, 5), kWhite);
  // Frames 128, 255 and 256 share a phase, so the strip can only vanish here if its rows get their
  // background back on a partial redraw.
  p.draw(256, 0);
  EXPECT_NE(pixel(p, 5, 5), kWhite);  // starts again
}

TEST(PatternThread, UploadsAlternateTexturesAndHandsThemOnUntilStopped) {
  auto fake = gpu::FakeGpu::single(kVendorIntel);
  auto device = create_d3d_device(0, fake.system).value.device;
  // Time moves only with the thread's sleeps, so a rate of 50 fps gives exact steps of 20,000 us,
  // or 200,000 units of 100 ns.
  auto clock = std::make_shared<base::ManualClock>();
  PatternThreadArgs args;
  args.device = device;
  args.state = std::make_shared<ProducerState>();
  args.textures = {new_bgra_texture(*device, 64, 40).value, new_bgra_texture(*device, 64, 40).value};
  args.width = 64;
  args.height = 40;
  args.fps = 50;
  args.clock = clock;
  std::vector<CapturedFrame> seen;
  // Kept apart because `args` is moved into the thread body, as are the textures copied below.
  auto state = args.state;
  *state->sink.lock() = FrameHandlerFn([&](const CapturedFrame& f) {
    seen.push_back(f);
    // The flag is cleared inside the fifth delivery. The loop tests it only at the top, so that
    // pass still finishes and no sixth frame comes.
    if (seen.size() == 5) state->running.store(false);
  });
  auto textures = args.textures;
  run_test_pattern(std::move(args));
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].texture, textures[i % 2]) << i;
    EXPECT_EQ(seen[i].width, 64u);
    EXPECT_EQ(seen[i].time, int64_t(i) * 200'000) << i;  // 20 ms a frame on the manual clock
  }
  // The latest frame is stored after the handler returns, so the fifth picture is here although
  // its handler stopped the loop. Being number 4, it went into the first texture.
  auto latest = state->latest_frame.lock();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->texture, textures[0]);
  // The upload holds frame 4: its square starts at column 4 (side 8, rows 16..23).
  const gpu::Texture2D& t = *textures[0];
  // Row 20 crosses the square, and byte 2 of a pixel is red. Frame 2 went into this same texture
  // with its square from column 2, so column 3 shows the even shade's 24 only if the partial
  // upload replaced the old square.
  const uint8_t* row = t.data() + 20 * t.row_pitch();
  EXPECT_EQ(row[4 * 4 + 2], 255);
  EXPECT_EQ(row[3 * 4 + 2], 24);
}

TEST(PatternThread, EndsAtOnceWithoutAContextAndLeavesTheFlag) {
  auto fake = gpu::FakeGpu::single(kVendorIntel);
  auto device = create_d3d_device(0, fake.system).value.device;
  // Without a context the body returns before its loop. Nothing here clears the flag, so a body
  // that went on would never end the test.
  fake.faults->fail(gpu::Call::GetImmediateContext);
  PatternThreadArgs args;
  args.device = device;
  args.state = std::make_shared<ProducerState>();
  auto state = args.state;
  run_test_pattern(std::move(args));
  EXPECT_TRUE(state->running.load());
}

}  // namespace
}  // namespace tamarin::media
