// The adapter bridge: the shared-texture and system-memory paths, their
// failures and rebuilds.

#include "tamarin/src/convert/bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu_fake.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/media/adapters.h"

namespace tamarin::media {
namespace {

using gpu::Call;
using gpu::FakeGpu;

// Two adapters: capture on the Intel one, encoding on the NVIDIA one.
struct Bridge : ::testing::Test {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  // Adapter 1 captures and adapter 0 encodes. The fault rules in the tests use these numbers to
  // hit one side only.
  std::shared_ptr<gpu::Device> capture = create_d3d_device(1, fake.system).value.device;
  std::shared_ptr<gpu::Device> encoder = create_d3d_device(0, fake.system).value.device;

  std::shared_ptr<gpu::Texture2D> frame(uint32_t w, uint32_t h, uint8_t seed) {
    auto t = new_bgra_texture(*capture, w, h).value;
    // Bytes wrap at 256, and two different seeds differ at every position. A picture left over
    // from an earlier frame therefore cannot pass for the new one.
    for (size_t i = 0; i < t->size_bytes(); ++i) t->data()[i] = uint8_t(i * 13 + seed);
    return t;
  }
  static bool same_pixels(const gpu::Texture2D& a, const gpu::Texture2D& b) {
    // Rows are compared one by one over width * 4 bytes, because the two textures may have
    // different pitches and their padding is not part of the picture.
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
    // The answer is the bridge's own encoder texture, the same one for all three pictures.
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
  // Each of these calls is used only while the shared pair is built, so breaking one must still
  // give a working bridge on the other path. Clearing the faults after each round keeps a single
  // step broken at a time.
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
  // Without a limit on its uses, the rule breaks both textures made on the capture adapter. The
  // first failure only causes the fallback; the second, for the staging texture, is the one
  // reported. The encoder texture on adapter 0 is still made.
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
  // The capture side still gets the texture, copies and releases it under key 1; only then does
  // the encoder's wait fail. The capture side's attempt to take it back is not hit by the rule
  // either.
  timeout.adapter = 0;  // the encoder side
  fake.faults->add(timeout);
  auto f = frame(16, 16, 4);
  auto first = bridge_frame(b.value, f);
  EXPECT_FALSE(first.ok());
  EXPECT_LT(first.status.code, 0);
  // The wait failed before the second copy, so the encoder texture never received this picture.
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
    // On the shared path the first copy, on the capture side, fails while the mutex is held. On
    // the memory path the upload fails while the staging texture is mapped. The next picture works
    // only if the mutex or the mapping was given back.
    once.call = system_memory ? Call::UpdateSubresource : Call::CopyResource;
    once.times = 1;
    fake.faults->add(once);
    EXPECT_FALSE(bridge_frame(b.value, frame(16, 16, 1)).ok()) << system_memory;
    auto f = frame(16, 16, 2);
    ASSERT_TRUE(bridge_frame(b.value, f).ok()) << system_memory;
    EXPECT_TRUE(same_pixels(*f, *b.value.encoder_texture)) << system_memory;
    // Two pictures were sent but the failed one is not counted, so the memory path shows 1.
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
  // Limiting the rule to the encoder adapter keeps the test's own frames, made on the capture
  // device, from using up its single failure. It hits the encoder texture of the first rebuild.
  once.adapter = 0;
  once.times = 1;
  fake.faults->add(once);
  EXPECT_FALSE(bridge_frame(b.value, frame(32, 8, 1)).ok());
  EXPECT_EQ(b.value.width, 16u);
  auto big = frame(32, 8, 3);
  ASSERT_TRUE(bridge_frame(b.value, big).ok());
  EXPECT_EQ(b.value.width, 32u);
  // One picture before the size change and one after it: the failed rebuild added nothing, and the
  // successful one kept the earlier count.
  EXPECT_EQ(b.value.cpu_readbacks, 2u);
  EXPECT_TRUE(same_pixels(*big, *b.value.encoder_texture));
}

}  // namespace
}  // namespace tamarin::media
