// The preview store: sizes, pixels, the 500 ms rhythm, generations, and the
// lock that is used even when poisoned.

#include "tamarin/media/preview.h"

#include <gtest/gtest.h>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/capture/frames.h"

namespace tamarin::media {
namespace {

using namespace std::chrono_literals;

// The store is shared by the whole process, so each test starts and ends with it disabled and
// empty.
struct Store : ::testing::Test {
  void SetUp() override { disable_preview(); }
  void TearDown() override { disable_preview(); }
  static void enable() {
    auto l = lock_preview_slot();
    enable_preview(l.slot());
  }
  // Takes the lock for itself, so the tests close the block around their own lock before calling
  // it.
  static std::optional<PreviewFrame> read() {
    auto l = lock_preview_slot();
    return copy_preview_frame(l.slot());
  }
};

TEST(ScalePreview, SizesTable) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  // Covers the width limit, a small picture kept at its size, and both kinds of rounding: 1000 x
  // 320 / 321 = 996.9 goes down to 996, while 1 x 320 / 1000 = 0 goes up to 1.
  for (const Case& c : {Case{1920, 1080, 320, 180}, Case{100, 50, 100, 50}, Case{1000, 1, 320, 1},
                        Case{321, 1000, 320, 996}, Case{320, 1, 320, 1}}) {
    std::vector<uint8_t> bgra(size_t(c.w) * c.h * 4, 7);
    auto p = scale_preview(bgra.data(), bgra.size(), c.w, c.h, c.w * 4);
    ASSERT_TRUE(p) << c.w << "x" << c.h;
    EXPECT_EQ(p->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(p->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(p->rgba.size(), size_t(c.want_w) * c.want_h * 4);
  }
}

TEST(ScalePreview, NearestLowerPixelAsRgbaWithOpaqueAlpha) {
  // 640x2, every pixel's blue = its column / 4, green = row, red = 200, alpha 0.
  const uint32_t w = 640, h = 2, pitch = w * 4 + 64;
  std::vector<uint8_t> bgra(size_t(pitch) * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &bgra[y * pitch + x * 4];
      p[0] = uint8_t(x / 4), p[1] = uint8_t(y), p[2] = 200, p[3] = 0;
    }
  auto p = scale_preview(bgra.data(), bgra.size(), w, h, pitch);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->width, 320u);
  // 2 x 320 / 640 = 1 row, taken from source row 0, which is why green is 0 below.
  ASSERT_EQ(p->height, 1u);
  const uint8_t* px = &p->rgba[10 * 4];  // source column 20
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[1], 0);
  // Blue was written as column / 4, so 20 / 4 = 5 shows that column 20 was read and that blue
  // moved to third place.
  EXPECT_EQ(px[2], 5);
  EXPECT_EQ(px[3], 255);
}

TEST(ScalePreview, RefusesShortRowsAndShortBuffers) {
  std::vector<uint8_t> bgra(100 * 4 * 10);
  // 100 pixels need 400 bytes, so a pitch of 399 is one too few.
  EXPECT_FALSE(scale_preview(bgra.data(), bgra.size(), 100, 10, 399));
  // The last pixel ends at byte 3999, just outside a buffer said to hold 3999 bytes.
  EXPECT_FALSE(scale_preview(bgra.data(), bgra.size() - 1, 100, 10, 400));
  EXPECT_FALSE(scale_preview(bgra.data(), bgra.size(), 0, 10, 400));
}

TEST_F(Store, NothingBeforeOrAfterASession) {
  EXPECT_FALSE(read());
  base::Instant t0{};
  {
    auto l = lock_preview_slot();
    EXPECT_FALSE(preview_due(l.slot(), t0));  // disabled
    // Storing into a disabled slot drops the picture, so the read below still finds nothing.
    store_preview(l.slot(), PreviewFrame{"s", {1, 2, 3, 255}, 0, 1, 1});
  }
  EXPECT_FALSE(read());
}

TEST_F(Store, FramesEvery100msGiveAPreviewEveryFifth) {
  enable();
  base::Instant t{};
  std::vector<int> due_frames;
  for (int i = 0; i < 16; ++i) {
    auto l = lock_preview_slot();
    if (preview_due(l.slot(), t + std::chrono::milliseconds(100 * i))) due_frames.push_back(i);
  }
  // Frame 5 comes exactly 500 ms after frame 0, which is enough; frame 4 at 400 ms is not.
  EXPECT_EQ(due_frames, (std::vector<int>{0, 5, 10, 15}));
  auto l = lock_preview_slot();
  EXPECT_FALSE(preview_due(l.slot(), t));  // earlier than the last one
}

TEST_F(Store, GenerationsRestartWithEachEnable) {
  enable();
  for (uint64_t want : {1, 2, 3}) {
    {
      auto l = lock_preview_slot();
      // The 99 is there to be overwritten: the store numbers pictures itself.
      store_preview(l.slot(), PreviewFrame{"window:1", {0, 0, 0, 255}, 99, 1, 1});
    }
    auto p = read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->generation, want);
    EXPECT_EQ(p->source_id, "window:1");
  }
  disable_preview();
  EXPECT_FALSE(read());
  enable();
  // Enabled again but with nothing stored yet, so the picture from before the disable must not
  // come back.
  EXPECT_FALSE(read());
  {
    auto l = lock_preview_slot();
    store_preview(l.slot(), PreviewFrame{"x", {0, 0, 0, 255}, 0, 1, 1});
  }
  EXPECT_EQ(read()->generation, 1u);
}

TEST_F(Store, APoisonedLockIsUsedAsItIs) {
  enable();
  preview_store().poison_for_test();
  auto l = lock_preview_slot();
  EXPECT_TRUE(l.poisoned);
  store_preview(l.slot(), PreviewFrame{"x", {0, 0, 0, 255}, 0, 1, 1});
  EXPECT_TRUE(copy_preview_frame(l.slot()));
  // The store outlives this test, so a poison mark left behind would show up in later ones.
  l.guard.clear_poison();
}

// Adds a fake GPU to the store fixture. `device` is made from `fake`, so the two members must stay
// declared in this order.
struct Offer : Store {
  gpu::FakeGpu fake = gpu::FakeGpu::single(kVendorIntel);
  std::shared_ptr<gpu::Device> device = create_d3d_device(0, fake.system).value.device;

  std::shared_ptr<gpu::Texture2D> frame(uint32_t w, uint32_t h) {
    auto t = new_bgra_texture(*device, w, h).value;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // Steps by the texture's row pitch, which need not be width x 4. Alpha is written as 0, so
        // a 255 in the preview can only come from the scaler.
        uint8_t* p = t->data() + y * t->row_pitch() + x * 4;
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 0;
      }
    return t;
  }
};

TEST_F(Offer, ReadsTheFrameBackAndStoresItWithTheSourceId) {
  enable();
  base::Instant t{};
  offer_preview(frame(1920, 1080), "window:42", t);
  auto p = read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 320u);
  EXPECT_EQ(p->height, 180u);
  EXPECT_EQ(p->source_id, "window:42");
  EXPECT_EQ(std::vector<uint8_t>(p->rgba.begin(), p->rgba.begin() + 4), (std::vector<uint8_t>{30, 20, 10, 255}));
  // Only 100 ms after the last preview, so the 320-wide picture must still be there.
  offer_preview(frame(100, 50), "window:42", t + 100ms);  // not due yet
  EXPECT_EQ(read()->width, 320u);
  // Another size on the same device also makes the staging texture be replaced. A width of 100 is
  // under the limit and is not enlarged.
  offer_preview(frame(100, 50), "window:42", t + 600ms);
  EXPECT_EQ(read()->width, 100u);
  // The offer refused at 100 ms did not use up a number.
  EXPECT_EQ(read()->generation, 2u);
}

TEST_F(Offer, AFailedReadBackGivesNoPreview) {
  enable();
  // With the mapping failing there is no picture to store, so the enabled slot stays empty.
  fake.faults->fail(gpu::Call::Map);
  offer_preview(frame(64, 64), "s", base::Instant{});
  EXPECT_FALSE(read());
}

}  // namespace
}  // namespace tamarin::media
