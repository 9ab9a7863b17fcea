// The pieces together as the frame handler strings them: test-pattern
// pictures drawn and uploaded on the capture adapter, moved across the bridge
// to the encoder adapter, converted into a pool slot and taken for the encoder.

#include <gtest/gtest.h>
#include <libyuv.h>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/capture/pattern.h"
#include "tamarin/src/convert/bridge.h"
#include "tamarin/src/convert/framepool.h"

namespace tamarin::media {
namespace {

struct Yuv {
  int y, u, v;
};

// What a flat area of this colour converts to.
Yuv reference(uint8_t b, uint8_t g, uint8_t r) {
  uint8_t bgra[16];
  for (int i = 0; i < 4; ++i) bgra[i * 4] = b, bgra[i * 4 + 1] = g, bgra[i * 4 + 2] = r, bgra[i * 4 + 3] = 255;
  uint8_t y[4], uv[2];
  libyuv::ARGBToNV12(bgra, 8, y, 2, uv, 2, 2, 2);
  return {y[0], uv[0], uv[1]};
}

Yuv at(const gpu::Texture2D& t, uint32_t x, uint32_t y) {
  const uint8_t* uv = t.plane(1) + (y / 2) * t.row_pitch() + (x & ~1u);
  return {t.plane(0)[y * t.row_pitch() + x], uv[0], uv[1]};
}

TEST(Pipeline, PatternAcrossAdaptersIntoAnEncoderSlot) {
  for (bool shared : {true, false}) {
    auto fake = gpu::FakeGpu::hybrid_laptop();
    if (!shared) fake.faults->fail(gpu::Call::OpenSharedResource1);
    auto capture = create_d3d_device(1, fake.system).value.device;
    auto encoder = create_d3d_device(0, fake.system).value.device;
    auto bridge = new_bridge(capture, encoder, kPatternWidth, kPatternHeight);
    ASSERT_TRUE(bridge.ok());
    EXPECT_EQ(bridge.value.uses_system_memory, !shared);
    // 1280x720 into 1920x1080: scaled up by 1.5 with no bars.
    auto pool = new_frame_pool(encoder, kPatternWidth, kPatternHeight, 1920, 1080);
    ASSERT_TRUE(pool.ok());

    PatternPainter painter(kPatternWidth, kPatternHeight, kPatternFps);
    auto upload = new_bgra_texture(*capture, kPatternWidth, kPatternHeight).value;
    std::shared_ptr<gpu::DeviceContext> ctx;
    ASSERT_TRUE(capture->get_immediate_context(&ctx).is_ok());
    for (uint64_t n = 0; n < 3; ++n) {
      painter.draw(n, uint8_t(n));
      ASSERT_TRUE(ctx->update_subresource(*upload, 0, nullptr, painter.pixels().data(), kPatternWidth * 4, 0));
      auto moved = bridge_frame(bridge.value, upload);
      ASSERT_TRUE(moved.ok()) << moved.status.text();
      EXPECT_EQ(pool_step(pool.value, moved.value, int64_t(n) * 166'666, kPatternWidth, kPatternHeight),
                PoolStep::Converted);
    }
    auto taken = take_pending(pool.value);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->time, 2 * 166'666);
    EXPECT_EQ(pool.value.ring.superseded, 2u);
    EXPECT_EQ(bridge.value.cpu_readbacks, shared ? 0u : 3u);

    // Frame 2: the square covers pattern columns 2..145, rows 288..431.
    Yuv red = reference(90, 77, 255), dark = reference(48, 36, 24), white = reference(255, 255, 255);
    const gpu::Texture2D& out = *taken->texture;
    for (auto [x, y, want] :
         {std::tuple{100u, 540u, red}, std::tuple{400u, 540u, dark}, std::tuple{960u, 200u, dark}}) {
      Yuv p = at(out, x, y);
      EXPECT_NEAR(p.y, want.y, 1) << x << "," << y << " shared " << shared;
      EXPECT_NEAR(p.u, want.u, 1) << x << "," << y << " shared " << shared;
      EXPECT_NEAR(p.v, want.v, 1) << x << "," << y << " shared " << shared;
    }
    // The one-pixel border, scaled by 1.5: its luma stays white.
    EXPECT_NEAR(at(out, 960, 1079).y, white.y, 1) << "shared " << shared;
  }
}

}  // namespace
}  // namespace tamarin::media
