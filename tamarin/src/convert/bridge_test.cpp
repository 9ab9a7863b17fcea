// The NV12 converter (rectangles, pixels, resizing) and the adapter bridge
// (shared-texture and system-memory paths, their failures and rebuilds).

#include "tamarin/src/convert/bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu_fake.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/convert/framepool.h"
#include "tamarin/media/adapters.h"

namespace tamarin::media {
namespace {

using gpu::Call;
using gpu::FakeGpu;

TEST(DestRect, LetterboxAndPillarboxTable) {
  struct Case {
    uint32_t iw, ih, ow, oh;
    DestRect want;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {2560, 1080, 1280, 720, {0, 90, 1280, 540}},   // wider: bars top and bottom
      {1080, 1920, 1280, 720, {436, 0, 406, 720}},   // taller: 405 rounds to 406
      {1280, 1024, 1920, 1080, {284, 0, 1350, 1080}},
      {1, 1, 1, 1, {0, 0, 2, 2}},                    // outputs below 3 count as 2
      {1000, 1, 1280, 720, {0, 358, 1280, 2}},       // a sliver is at least 2 high
      {1, 1000, 1280, 720, {638, 0, 2, 720}},
      {0, 1080, 1280, 720, {0, 0, 1280, 720}},       // no input size: the whole output
      {1920, 0, 1281, 721, {0, 0, 1280, 720}},
      {0, 0, 0, 0, {0, 0, 2, 2}},
      {3, 3, 1279, 719, {278, 0, 720, 718}},        // odd outputs: even rectangle
  };
  for (const Case& c : cases) {
    DestRect r = dest_rect(c.iw, c.ih, c.ow, c.oh);
    EXPECT_EQ(r, c.want) << c.iw << "x" << c.ih << " into " << c.ow << "x" << c.oh << ": got " << r.left << ","
                         << r.top << " " << r.width << "x" << r.height;
    EXPECT_EQ(r.left % 2 + r.top % 2 + r.width % 2 + r.height % 2, 0u);
  }
}

struct Converter : ::testing::Test {
  FakeGpu fake = FakeGpu::single(kVendorIntel);
  std::shared_ptr<gpu::Device> device = create_d3d_device(0, fake.system).value.device;
  std::shared_ptr<gpu::DeviceContext> ctx;

  void SetUp() override { ASSERT_TRUE(device->get_immediate_context(&ctx).is_ok()); }

  std::shared_ptr<gpu::Texture2D> picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    auto t = new_bgra_texture(*device, w, h);
    EXPECT_TRUE(t.ok());
    std::vector<uint8_t> row(size_t(w) * 4);
    for (uint32_t x = 0; x < w; ++x) row[x * 4] = b, row[x * 4 + 1] = g, row[x * 4 + 2] = r, row[x * 4 + 3] = 255;
    for (uint32_t y = 0; y < h; ++y) std::memcpy(t.value->data() + size_t(y) * t.value->row_pitch(), row.data(), row.size());
    return t.value;
  }
};

struct Yuv {
  int y, u, v;
};

Yuv at(const gpu::Texture2D& t, uint32_t x, uint32_t y) {
  const uint8_t* uv = t.plane(1) + (y / 2) * t.row_pitch() + (x & ~1u);
  return {t.plane(0)[y * t.row_pitch() + x], uv[0], uv[1]};
}

TEST_F(Converter, ConvertedPixelsAndBlackBars) {
  struct Case {
    const char* name;
    uint32_t iw, ih;
    uint8_t r, g, b;
    Yuv colour;                 // BT.601 video range
    std::vector<std::pair<uint32_t, uint32_t>> inside, bars;  // points of the 1280x720 output
  };
  const Case cases[] = {
      {"red, same shape", 1920, 1080, 255, 0, 0, {81, 90, 240}, {{0, 0}, {640, 360}, {1279, 719}}, {}},
      {"grey, wider", 2560, 1080, 128, 128, 128, {126, 128, 128}, {{0, 90}, {640, 360}, {1279, 629}},
       {{0, 0}, {640, 89}, {640, 630}, {1279, 719}}},
      {"blue, taller", 1080, 1920, 0, 0, 255, {41, 240, 110}, {{436, 0}, {841, 719}},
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
      EXPECT_NEAR(p.y, c.colour.y, 1) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(p.u, c.colour.u, 1) << c.name << " at " << x << "," << y;
      EXPECT_NEAR(p.v, c.colour.v, 1) << c.name << " at " << x << "," << y;
    }
    for (auto [x, y] : c.bars) {
      Yuv p = at(*out, x, y);
      EXPECT_EQ(p.y, 16) << c.name << " at " << x << "," << y;
      EXPECT_EQ(p.u, 128) << c.name << " at " << x << "," << y;
      EXPECT_EQ(p.v, 128) << c.name << " at " << x << "," << y;
    }
  }
}

TEST_F(Converter, ResizeBuildsOnlyForNewSizesAndKeepsTheOldOnFailure) {
  auto conv = new_converter(device, 1920, 1080, 1280, 720);
  ASSERT_TRUE(conv.ok());
  auto before = fake.faults->count(Call::CreateVideoProcessor);
  auto same = resize_converter(conv.value, 1920, 1080, 1280, 720);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same.value);
  EXPECT_EQ(fake.faults->count(Call::CreateVideoProcessor), before);

  fake.faults->fail(Call::CreateVideoProcessor, platform::E_OUTOFMEMORY);
  auto failed = resize_converter(conv.value, 2560, 1440, 1280, 720);
  EXPECT_EQ(failed.status.code, platform::E_OUTOFMEMORY);
  EXPECT_EQ(conv.value.input_width, 1920u);
  fake.faults->clear();

  auto grown = resize_converter(conv.value, 2560, 1080, 1280, 720);
  ASSERT_TRUE(grown.ok());
  EXPECT_TRUE(grown.value);
  EXPECT_EQ(conv.value.dest_rect, (DestRect{0, 90, 1280, 540}));
}

TEST_F(Converter, EachConstructionStepCanFail) {
  for (Call c : {Call::QueryVideoDevice, Call::GetImmediateContext, Call::QueryVideoContext,
                 Call::CreateVideoProcessorEnumerator, Call::CreateVideoProcessor}) {
    fake.faults->fail(c, platform::E_NOINTERFACE);
    EXPECT_EQ(new_converter(device, 64, 64, 64, 64).status.code, platform::E_NOINTERFACE) << gpu::call_name(c);
    fake.faults->clear();
    gpu::Faults::Rule none;
    none.call = c;
    none.null_object = true;
    fake.faults->add(none);
    EXPECT_EQ(new_converter(device, 64, 64, 64, 64).status.code, platform::E_POINTER) << gpu::call_name(c);
    fake.faults->clear();
  }
}

// Two adapters: capture on the Intel one, encoding on the NVIDIA one.
struct Bridge : ::testing::Test {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  std::shared_ptr<gpu::Device> capture = create_d3d_device(1, fake.system).value.device;
  std::shared_ptr<gpu::Device> encoder = create_d3d_device(0, fake.system).value.device;

  std::shared_ptr<gpu::Texture2D> frame(uint32_t w, uint32_t h, uint8_t seed) {
    auto t = new_bgra_texture(*capture, w, h).value;
    for (size_t i = 0; i < t->size_bytes(); ++i) t->data()[i] = uint8_t(i * 13 + seed);
    return t;
  }
  static bool same_pixels(const gpu::Texture2D& a, const gpu::Texture2D& b) {
    for (uint32_t y = 0; y < a.desc().height; ++y)
      if (std::memcmp(a.data() + y * a.row_pitch(), b.data() + y * b.row_pitch(), a.desc().width * 4) != 0)
        return false;
    return true;
  }
};

TEST_F(Bridge, SharedTexturePathMovesPicturesWithoutTheCpuCount) {
  auto b = new_bridge(capture, encoder, 64, 32);
  ASSERT_TRUE(b.ok()) << b.status.text();
  EXPECT_FALSE(b.value.uses_system_memory);
  EXPECT_STREQ(bridge_path_text(b.value), "shared texture, capture adapter to the encoder adapter");
  for (uint8_t seed : {1, 2, 3}) {
    auto f = frame(64, 32, seed);
    auto out = bridge_frame(b.value, f);
    ASSERT_TRUE(out.ok()) << out.status.text();
    EXPECT_EQ(out.value, b.value.encoder_texture);
    EXPECT_TRUE(same_pixels(*f, *out.value));
  }
  EXPECT_EQ(b.value.cpu_readbacks, 0u);
}

TEST_F(Bridge, WithoutASharedHandleItGoesThroughSystemMemoryAndCountsIt) {
  fake.faults->fail(Call::CreateSharedHandle, platform::E_NOTIMPL);
  auto b = new_bridge(capture, encoder, 64, 32);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b.value.uses_system_memory);
  EXPECT_STREQ(bridge_path_text(b.value), "system memory, because these two adapters would not share a texture");
  auto f = frame(64, 32, 9);
  ASSERT_TRUE(bridge_frame(b.value, f).ok());
  ASSERT_TRUE(bridge_frame(b.value, f).ok());
  EXPECT_TRUE(same_pixels(*f, *b.value.encoder_texture));
  EXPECT_EQ(b.value.cpu_readbacks, 2u);
}

TEST_F(Bridge, AnyStepOfTheSharedPathFallsBackQuietly) {
  for (Call c : {Call::QueryDevice1, Call::QueryDxgiResource1, Call::OpenSharedResource1, Call::QueryKeyedMutex}) {
    fake.faults->fail(c);
    auto b = new_bridge(capture, encoder, 16, 16);
    ASSERT_TRUE(b.ok()) << gpu::call_name(c);
    EXPECT_TRUE(b.value.uses_system_memory) << gpu::call_name(c);
    fake.faults->clear();
  }
  // Without a staging texture there is no bridge.
  gpu::Faults::Rule shared_texture;
  shared_texture.call = Call::CreateTexture2D;
  shared_texture.adapter = 1;  // the capture adapter: shared texture, then staging
  shared_texture.code = platform::E_OUTOFMEMORY;
  fake.faults->add(shared_texture);
  EXPECT_EQ(new_bridge(capture, encoder, 16, 16).status.code, platform::E_OUTOFMEMORY);
}

TEST_F(Bridge, AKeyedMutexTimeOutIsAFailureNotOwnership) {
  auto b = new_bridge(capture, encoder, 16, 16);
  ASSERT_TRUE(b.ok());
  gpu::Faults::Rule timeout;
  timeout.call = Call::AcquireSync;
  timeout.code = gpu::WAIT_TIMEOUT;  // a success code
  timeout.times = 1;
  timeout.adapter = 0;  // the encoder side
  fake.faults->add(timeout);
  auto f = frame(16, 16, 4);
  auto first = bridge_frame(b.value, f);
  EXPECT_FALSE(first.ok());
  EXPECT_LT(first.status.code, 0);
  EXPECT_FALSE(same_pixels(*f, *b.value.encoder_texture));
  // The picture left waiting under the encoder's key does not block the next one.
  auto second = bridge_frame(b.value, frame(16, 16, 5));
  ASSERT_TRUE(second.ok()) << second.status.text();
}

TEST_F(Bridge, AFailedCopyLeavesTheBridgeUsable) {
  for (bool system_memory : {false, true}) {
    fake.faults->clear();
    if (system_memory) fake.faults->fail(Call::CreateSharedHandle);
    auto b = new_bridge(capture, encoder, 16, 16);
    ASSERT_TRUE(b.ok());
    gpu::Faults::Rule once;
    once.call = system_memory ? Call::UpdateSubresource : Call::CopyResource;
    once.times = 1;
    fake.faults->add(once);
    EXPECT_FALSE(bridge_frame(b.value, frame(16, 16, 1)).ok()) << system_memory;
    auto f = frame(16, 16, 2);
    ASSERT_TRUE(bridge_frame(b.value, f).ok()) << system_memory;
    EXPECT_TRUE(same_pixels(*f, *b.value.encoder_texture)) << system_memory;
    EXPECT_EQ(b.value.cpu_readbacks, system_memory ? 1u : 0u);
  }
}

TEST_F(Bridge, ANewPictureSizeRebuildsAndKeepsTheCountOrKeepsTheOldBridge) {
  fake.faults->fail(Call::CreateSharedHandle);
  auto b = new_bridge(capture, encoder, 16, 16);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(bridge_frame(b.value, frame(16, 16, 1)).ok());
  gpu::Faults::Rule once;
  once.call = Call::CreateTexture2D;
  once.adapter = 0;
  once.times = 1;
  fake.faults->add(once);
  EXPECT_FALSE(bridge_frame(b.value, frame(32, 8, 1)).ok());
  EXPECT_EQ(b.value.width, 16u);
  auto big = frame(32, 8, 3);
  ASSERT_TRUE(bridge_frame(b.value, big).ok());
  EXPECT_EQ(b.value.width, 32u);
  EXPECT_EQ(b.value.cpu_readbacks, 2u);
  EXPECT_TRUE(same_pixels(*big, *b.value.encoder_texture));
}

}  // namespace
}  // namespace tamarin::media
