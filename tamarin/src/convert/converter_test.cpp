// The NV12 converter: rectangles, pixels, resizing and its construction's failures.

#include "tamarin/src/convert/converter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/convert/framepool.h"

namespace tamarin::media {
namespace {

using gpu::Call;
using gpu::FakeGpu;

// Checks the converter's geometry, pixels, resizing and error paths, using a fake GPU whose
// textures the test can fill and read back directly. The DestRect table needs no device. The
// Converter fixture creates one on the fake, and its tests convert solid-colour pictures, resize a
// converter in place and make chosen creation calls fail through rules in fake.faults. Those rules
// are cleared before the next check that expects different behaviour.
TEST(DestRect, LetterboxAndPillarboxTable) {
  struct Case {
    uint32_t iw, ih, ow, oh;
    DestRect want;
  };
  // The offsets show the rounding as well: 1280x1024 into 1920x1080 gives a width of 1350, and
  // (1920 - 1350) / 2 = 285 goes down to 284.
  const Case cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {2560, 1080, 1280, 720, {0, 90, 1280, 540}},  // wider: bars top and bottom
      {1080, 1920, 1280, 720, {436, 0, 406, 720}},  // taller: 405 rounds to 406
      {1280, 1024, 1920, 1080, {284, 0, 1350, 1080}},
      {1, 1, 1, 1, {0, 0, 2, 2}},               // outputs below 3 count as 2
      {1000, 1, 1280, 720, {0, 358, 1280, 2}},  // a sliver is at least 2 high
      {1, 1000, 1280, 720, {638, 0, 2, 720}},
      {0, 1080, 1280, 720, {0, 0, 1280, 720}},  // no input size: the whole output
      {1920, 0, 1281, 721, {0, 0, 1280, 720}},
      {0, 0, 0, 0, {0, 0, 2, 2}},
      {3, 3, 1279, 719, {278, 0, 720, 718}},  // odd outputs: even rectangle
  };
  for (const Case& c : cases) {
    DestRect r = dest_rect(c.iw, c.ih, c.ow, c.oh);
    EXPECT_EQ(r, c.want) << c.iw << "x" << c.ih << " into " << c.ow << "x" << c.oh << ": got " << r.left << "," << r.top
                         << " " << r.width << "x" << r.height;
    // The remainders are unsigned, so their sum is 0 only when all four values are even.
    EXPECT_EQ(r.left % 2 + r.top % 2 + r.width % 2 + r.height % 2, 0u);
  }
}

struct Converter : ::testing::Test {
  // Must stay above device: members are initialised in the order of declaration, and the device is
  // created from fake.system.
  FakeGpu fake = FakeGpu::single(kVendorIntel);
  std::shared_ptr<gpu::Device> device = create_d3d_device(0, fake.system).value.device;
  std::shared_ptr<gpu::DeviceContext> ctx;

  void SetUp() override { ASSERT_TRUE(device->get_immediate_context(&ctx).is_ok()); }

  std::shared_ptr<gpu::Texture2D> picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    auto t = new_bgra_texture(*device, w, h);
    EXPECT_TRUE(t.ok());
    // One row is built and copied to each line at the texture's own row pitch, which may be larger
    // than w * 4.
    std::vector<uint8_t> row(size_t(w) * 4);
    // The bytes lie in memory as B, G, R, A, so the r argument goes to offset 2.
    for (uint32_t x = 0; x < w; ++x) row[x * 4] = b, row[x * 4 + 1] = g, row[x * 4 + 2] = r, row[x * 4 + 3] = 255;
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(t.value->data() + size_t(y) * t.value->row_pitch(), row.data(), row.size());
    return t.value;
  }
};

struct Yuv {
  int y, u, v;
};

Yuv at(const gpu::Texture2D& t, uint32_t x, uint32_t y) {
  // NV12 keeps one interleaved U, V pair for each 2x2 block of luma. The point 841,719 therefore
  // reads chroma row 359 at byte 840.
  const uint8_t* uv = t.plane(1) + (y / 2) * t.row_pitch() + (x & ~1u);
  return {t.plane(0)[y * t.row_pitch() + x], uv[0], uv[1]};
}

TEST_F(Converter, ConvertedPixelsAndBlackBars) {
  struct Case {
    const char* name;
    uint32_t iw, ih;
    uint8_t r, g, b;
    Yuv colour;                                               // BT.601 video range
    std::vector<std::pair<uint32_t, uint32_t>> inside, bars;  // points of the 1280x720 output
  };
  // The points sit on both sides of the rectangle's edges. For the blue picture it covers columns
  // 436 to 841, so 435 and 842 must already be bar.
  const Case cases[] = {
      {"red, same shape", 1920, 1080, 255, 0, 0, {81, 90, 240}, {{0, 0}, {640, 360}, {1279, 719}}, {}},
      {"grey, wider",
       2560,
       1080,
       128,
       128,
       128,
       {126, 128, 128},
       {{0, 90}, {640, 360}, {1279, 629}},
       {{0, 0}, {640, 89}, {640, 630}, {1279, 719}}},
      {"blue, taller",
       1080,
       1920,
       0,
       0,
       255,
       {41, 240, 110},
       {{436, 0}, {841, 719}},
       {{0, 0}, {435, 360}, {842, 360}, {1279, 719}}},
      {"white, tiny", 4, 4, 255, 255, 255, {235, 128, 128}, {{280, 0}, {999, 719}}, {{0, 0}, {1279, 719}}},
  };
  for (const Case& c : cases) {
    auto conv = new_converter(device, c.iw, c.ih, 1280, 720);
    ASSERT_TRUE(conv.ok()) << c.name;
    auto out = new_nv12_texture(*device, 1280, 720).value;
    std::memset(out->data(), 0x77, out->size_bytes());  // stale contents must not show
    ASSERT_TRUE(convert_frame(conv.value, picture(c.iw, c.ih, c.r, c.g, c.b), out).is_ok()) << c.name;
    for (auto [x, y] : c.inside) {
      Yuv p = at(*out, x, y);
      // One step of tolerance leaves room for rounding in the colour conversion.
      EXPECT_NEAR(p.y, c.colour.y, 1) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(p.u, c.colour.u, 1) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(p.v, c.colour.v, 1) << c.name << " at " << x << "," << y;
    }
    for (auto [x, y] : c.bars) {
      Yuv p = at(*out, x, y);
      // The bars are a fixed fill, not converted picture content, so they must match video-range
      // black exactly.
      EXPECT_EQ(p.y, 16) << c.name << " at " << x << "," << y;
      EXPECT_EQ(p.u, 128) << c.name << " at " << x << "," << y;
      EXPECT_EQ(p.v, 128) << c.name << " at " << x << "," << y;
    }
  }
}

TEST_F(Converter, ResizeBuildsOnlyForNewSizesAndKeepsTheOldOnFailure) {
  auto conv = new_converter(device, 1920, 1080, 1280, 720);
  ASSERT_TRUE(conv.ok());
  // The number of processors created shows whether a resize built anything, which the returned
  // flag alone would not prove.
  auto before = fake.faults->count(Call::CreateVideoProcessor);
  auto same = resize_converter(conv.value, 1920, 1080, 1280, 720);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same.value);
  EXPECT_EQ(fake.faults->count(Call::CreateVideoProcessor), before);

  fake.faults->fail(Call::CreateVideoProcessor, platform::E_OUTOFMEMORY);
  // The new size forces a build, and that build fails at the processor. The old input width
  // checked below shows that the converter was not half replaced.
  auto failed = resize_converter(conv.value, 2560, 1440, 1280, 720);
  EXPECT_EQ(failed.status.code, platform::E_OUTOFMEMORY);
  EXPECT_EQ(conv.value.input_width, 1920u);
  fake.faults->clear();

  // A wider shape than before, so the rectangle checked below must have been worked out anew: 1280
  // * 1080 / 2560 = 540 high, with 90 above.
  auto grown = resize_converter(conv.value, 2560, 1080, 1280, 720);
  ASSERT_TRUE(grown.ok());
  EXPECT_TRUE(grown.value);
  EXPECT_EQ(conv.value.dest_rect, (DestRect{0, 90, 1280, 540}));
}

TEST_F(Converter, EachConstructionStepCanFail) {
  // The calls are listed in the order new_converter makes them. Each is tried twice, first failing
  // with a code that must come through unchanged, then succeeding with a null object.
  for (Call c : {Call::QueryVideoDevice, Call::GetImmediateContext, Call::QueryVideoContext,
                 Call::CreateVideoProcessorEnumerator, Call::CreateVideoProcessor}) {
    fake.faults->fail(c, platform::E_NOINTERFACE);
    EXPECT_EQ(new_converter(device, 64, 64, 64, 64).status.code, platform::E_NOINTERFACE) << gpu::call_name(c);
    fake.faults->clear();
    gpu::Faults::Rule none;
    none.call = c;
    none.null_object = true;
    fake.faults->add(none);
    // E_POINTER comes from no_object, so this result shows that the null check after the call was
    // reached.
    EXPECT_EQ(new_converter(device, 64, 64, 64, 64).status.code, platform::E_POINTER) << gpu::call_name(c);
    fake.faults->clear();
  }
}

}  // namespace
}  // namespace tamarin::media
