// The per-frame handler and the frame-arrived callback against the scripted
// capture pool and a scripted graphics machine.

#include "tamarin/src/capture/capture.h"

#include <gtest/gtest.h>

#include "platform/fake/capture.h"
#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/media/preview.h"

namespace tamarin::media {
namespace {

using namespace std::chrono_literals;
using gpu::FakeGpu;
using platform::fake::CaptureScript;
using platform::fake::FakeCaptureSystem;

// Gives each test a capture device on adapter 1, a scripted capture pool and a handler whose frame
// pool sits on that same device, so no bridge is needed until a test installs one. The member
// order matters: the device is created from the fake machine and the capture system from the
// script, so both must come first. The preview slot lives outside the fixture, which is why it is
// switched off before and after each test.
struct Handler : ::testing::Test {
  FakeGpu fake = FakeGpu::hybrid_laptop();  // NVIDIA at 0, Intel at 1
  std::shared_ptr<gpu::Device> device = create_d3d_device(1, fake.system).value.device;
  std::shared_ptr<CaptureScript> script = std::make_shared<CaptureScript>();
  FakeCaptureSystem system{script};
  std::shared_ptr<platform::fake::FakeCapturePool> pool;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FrameHandler> handler = std::make_shared<FrameHandler>();

  void SetUp() override {
    auto p = system.create_free_threaded(device, capture::PixelFormat::B8G8R8A8UIntNormalized, 2, {64, 36});
    ASSERT_TRUE(p.ok());
    pool = system.pool();
    auto fp = new_frame_pool(device, 64, 36, 64, 36);
    ASSERT_TRUE(fp.ok()) << fp.status.text();
    handler->source_id = "w:42:77";
    handler->pool = std::make_shared<base::Guarded<FramePool>>(std::move(fp.value));
    handler->accepted = std::make_shared<std::atomic<uint64_t>>(0);
    handler->clock = clock;
    disable_preview();
  }
  void TearDown() override { disable_preview(); }

  uint64_t accepted() const { return handler->accepted->load(); }
  // Reads one counter through a member pointer under the pool lock. The tests call it only while
  // they hold no guard of their own on the pool.
  uint64_t pool_field(uint64_t FramePool::*field) {
    auto g = handler->pool->lock();
    return (*g).*field;
  }
};

TEST_F(Handler, AWindowFrameIsConvertedIntoASlot) {
  auto token = subscribe_frames(*pool, handler);
  ASSERT_TRUE(token.ok());
  // R 0x33, G 0x66, B 0xCC.
  ASSERT_TRUE(pool->push_solid(64, 36, 0x3366CC, 1234));
  // The subscribed handler runs inside the push, so the results can be checked at once without
  // waiting. The captured frame has already been closed, while its picture lives on in a slot.
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(script->frames_closed, 1);
  EXPECT_EQ(accepted(), 1u);
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 1u);
  EXPECT_EQ(pool_field(&FramePool::converted), 1u);
  auto g = handler->pool->lock();
  ASSERT_TRUE(g->ring.pending);
  EXPECT_EQ(g->ring.pending->time, 1234);
  const auto& slot = g->slot_textures[g->ring.pending->slot];
  EXPECT_NEAR(slot->plane(0)[0], 100, 2);
  EXPECT_NEAR(slot->plane(1)[0], 180, 2);
  EXPECT_NEAR(slot->plane(1)[1], 98, 2);
}

TEST_F(Handler, ACallbackTakesAtMostEightFrames) {
  // Nothing is subscribed here, so the pushed frames pile up until the callback is called by hand.
  // Of the ten, the first call takes eight and the second takes the remaining two.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->push_solid(64, 36, 0x101010, i));
  EXPECT_EQ(pool->waiting(), 10u);
  on_frame_arrived(*handler, pool.get());
  EXPECT_EQ(pool->waiting(), 2u);
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 8u);
  on_frame_arrived(*handler, pool.get());
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 10u);
  // A null sender does nothing.
  on_frame_arrived(*handler, nullptr);
}

TEST_F(Handler, FailingTakesEndTheRound) {
  ASSERT_TRUE(pool->push_solid(64, 36, 0, 1));
  ASSERT_TRUE(pool->push_solid(64, 36, 0, 2));
  script->surface_error = platform::E_FAIL;
  on_frame_arrived(*handler, pool.get());
  EXPECT_EQ(pool->waiting(), 1u);  // the first was closed, the second waits
  EXPECT_EQ(script->frames_closed, 1);
  // The picture failed before it reached the pool step, so the arrival counter did not move.
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 0u);
  script->surface_error = platform::S_OK;
  // A time that cannot be read counts as 0.
  script->time_error = platform::E_FAIL;
  on_frame_arrived(*handler, pool.get());
  // This is the second frame, pushed with time 2; its unreadable time did not stop it from being
  // handled.
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 1u);
  auto g = handler->pool->lock();
  ASSERT_TRUE(g->ring.pending);
  EXPECT_EQ(g->ring.pending->time, 0);
}

TEST_F(Handler, PacingAndFullRingAreAcceptedButNotConverted) {
  {
    auto g = handler->pool->lock();
    // With this interval the pacing edge lies at about three quarters of it: after the picture at
    // 0, the one at 124,999 is held back and the one at 125,000 goes through.
    g->interval = 166'666;
  }
  handler->placed = std::make_shared<FrameSignal>();
  auto sink = boxed_handler(handler);
  auto frame = [&](int64_t t) { return CapturedFrame{new_bgra_texture(*device, 64, 36).value, t, 64, 36}; };
  sink(frame(0));
  EXPECT_TRUE(handler->placed->wait_for(std::chrono::microseconds(0))) << "a converted picture wakes the loop";
  sink(frame(124'999));  // paced out
  EXPECT_FALSE(handler->placed->wait_for(std::chrono::microseconds(0))) << "one paced out does not";
  sink(frame(125'000));
  // All three finished the pool step, so all three are accepted, although the paced one was not
  // converted.
  EXPECT_EQ(accepted(), 3u);
  EXPECT_EQ(pool_field(&FramePool::converted), 2u);
  // Every slot with the encoder and nothing pending: no slot.
  {
    auto g = handler->pool->lock();
    g->interval = 0;
    // Each round takes the pending slot, as the encoder would, and tries to place another picture.
    // Once no slot is free nothing new becomes pending, and the loop ends with every slot in use.
    while (take_pending(*g)) {
      auto s = place_frame(*g, 9);
      if (s) g->context->end(*g->slot_queries[*s]);
    }
  }
  // Both counters are read after the ring has been filled, so the checks below see only what the
  // next picture changes.
  uint64_t before = accepted();
  uint64_t no_slot = pool_field(&FramePool::no_slot);
  sink(frame(10'000'000));
  EXPECT_EQ(accepted(), before + 1);
  EXPECT_EQ(pool_field(&FramePool::no_slot), no_slot + 1);
}

TEST_F(Handler, PoisonedLocksDropFramesSilently) {
  auto sink = boxed_handler(handler);
  handler->pool->poison_for_test();
  sink(CapturedFrame{new_bgra_texture(*device, 64, 36).value, 1, 64, 36});
  EXPECT_EQ(accepted(), 0u);
  {
    auto g = handler->pool->lock();
    // A poisoned guard still gives access to the data, which shows that the handler left the pool
    // untouched. The poison is cleared so that the second half tests the bridge lock alone.
    EXPECT_EQ(g->frames_arrived, 0u);
    g.clear_poison();
  }
  auto encoder = create_d3d_device(0, fake.system).value.device;
  auto bridge = new_bridge(device, encoder, 64, 36);
  ASSERT_TRUE(bridge.ok());
  handler->bridge = std::make_shared<base::Guarded<AdapterBridge>>(std::move(bridge.value));
  handler->bridge->poison_for_test();
  sink(CapturedFrame{new_bgra_texture(*device, 64, 36).value, 1, 64, 36});
  // The pool is usable again, yet nothing arrived: a picture that fails at the bridge does not go
  // on to the pool step.
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 0u);
}

TEST_F(Handler, FramesCrossToTheEncodersAdapter) {
  auto encoder = create_d3d_device(0, fake.system).value.device;
  // The frame pool now belongs to adapter 0 while the pictures are still captured on adapter 1, so
  // each one has to pass through the bridge.
  auto fp = new_frame_pool(encoder, 64, 36, 64, 36);
  ASSERT_TRUE(fp.ok());
  handler->pool = std::make_shared<base::Guarded<FramePool>>(std::move(fp.value));
  auto bridge = new_bridge(device, encoder, 64, 36);
  ASSERT_TRUE(bridge.ok());
  handler->bridge = std::make_shared<base::Guarded<AdapterBridge>>(std::move(bridge.value));
  ASSERT_TRUE(subscribe_frames(*pool, handler).ok());
  ASSERT_TRUE(pool->push_solid(64, 36, 0x3366CC, 5));
  EXPECT_EQ(accepted(), 1u);
  // A new picture size rebuilds the bridge and the converter.
  ASSERT_TRUE(pool->push_solid(80, 40, 0x3366CC, 6));
  EXPECT_EQ(accepted(), 2u);
  EXPECT_EQ(handler->bridge->lock()->width, 80u);
  {
    auto g = handler->pool->lock();
    EXPECT_EQ(g->converter.input_width, 80u);
    const auto& slot = g->slot_textures[g->ring.pending->slot];
    // Row 18, column 32 is the middle of the 64x36 slot, so the check does not depend on how the
    // edges of the 80x40 picture are fitted.
    EXPECT_NEAR(slot->plane(0)[slot->row_pitch() * 18 + 32], 100, 2);
  }
  // A bridge that cannot be rebuilt drops the frame (not counted) and keeps the old one.
  // (The first texture made is the capture pool's picture; the next is the bridge's.)
  gpu::Faults::Rule rule;
  rule.call = gpu::Call::CreateTexture2D;
  rule.code = platform::E_OUTOFMEMORY;
  rule.skip = 1;
  rule.times = 1;
  fake.faults->add(rule);
  ASSERT_TRUE(pool->push_solid(96, 40, 0x3366CC, 7));
  fake.faults->clear();
  EXPECT_EQ(accepted(), 2u);
  // The failed rebuild happens before the pool step, so neither counter includes the 96x40
  // picture.
  EXPECT_EQ(pool_field(&FramePool::frames_arrived), 2u);
  EXPECT_EQ(handler->bridge->lock()->width, 80u);
}

TEST_F(Handler, PreviewsAtMostTwiceASecondWhileEnabled) {
  ASSERT_TRUE(subscribe_frames(*pool, handler).ok());
  pool->push_solid(64, 36, 0x3366CC, 1);
  EXPECT_FALSE(copy_preview_frame(lock_preview_slot().slot()));  // not enabled: nothing kept
  {
    // The slot lock is released before the pushes, because the handler runs inside them and needs
    // the slot for its own preview copy.
    auto l = lock_preview_slot();
    enable_preview(l.slot());
  }
  // The clock moves on after each push, so the pictures fall at 0, 100 and so on up to 900 ms. A
  // third preview would be due at 1,000 ms, just after the last one.
  for (int i = 0; i < 10; ++i) {
    pool->push_solid(64, 36, 0x3366CC, 2 + i);
    clock->advance(100ms);
  }
  auto p = copy_preview_frame(lock_preview_slot().slot());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_id, "w:42:77");
  EXPECT_EQ(p->generation, 2u);  // at 0 ms and 500 ms
  EXPECT_EQ(p->width, 64u);
  EXPECT_EQ(p->height, 36u);
  // The captured texture is BGRA and the preview is RGBA, so these four bytes also check that red
  // and blue were swapped and that alpha is opaque.
  EXPECT_EQ(p->rgba[0], 0x33);
  EXPECT_EQ(p->rgba[1], 0x66);
  EXPECT_EQ(p->rgba[2], 0xCC);
  EXPECT_EQ(p->rgba[3], 0xFF);
}

TEST_F(Handler, CapturedFrameTexture) {
  auto none = captured_frame_texture(*pool);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value);
  pool->push_solid(48, 20, 0, 777);
  auto one = captured_frame_texture(*pool);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one.value);
  EXPECT_EQ(one.value->width, 48u);
  EXPECT_EQ(one.value->height, 20u);
  EXPECT_EQ(one.value->time, 777);
  EXPECT_TRUE(one.value->texture);
  // The frame has been closed, yet the texture is still held by the result.
  EXPECT_EQ(script->frames_closed, 1);
  pool->push_solid(48, 20, 0, 778);
  script->surface_error = platform::E_FAIL;
  // Unlike an empty pool, a frame whose surface cannot be read is reported as an error.
  EXPECT_EQ(captured_frame_texture(*pool).status.code, platform::E_FAIL);
  script->surface_error = platform::S_OK;
  // A failing take is no frame, not an error.
  script->next_frame_error = platform::E_FAIL;
  auto failed = captured_frame_texture(*pool);
  EXPECT_TRUE(failed.ok());
  EXPECT_FALSE(failed.value);
}

}  // namespace
}  // namespace tamarin::media
