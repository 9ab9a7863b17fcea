// A real window under a private X server, captured through the X11 backend and
// converted by the frame handler into the frame pool's NV12 slots.

#include <gtest/gtest.h>

#include "platform/fake/x11_client.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/capture/capture.h"
#include "testsupport/support.h"

namespace tamarin::media {
namespace {

using namespace std::chrono_literals;

TEST(WindowCapture, SolidWindowReachesThePoolAsNv12AndClosingStopsIt) {
  testsupport::Xvfb xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.ok());
  platform::fake::X11TestWindow::Options o;
  o.width = 160;
  o.height = 90;
  o.title = "solid";
  o.pid = 1;
  o.rgb = 0x3366CC;  // R 0x33, G 0x66, B 0xCC
  platform::fake::X11TestWindow window(xvfb.display(), o);
  ASSERT_TRUE(window.ok());

  auto device = create_d3d_device(std::nullopt);
  ASSERT_TRUE(device.ok()) << device.status.text();
  auto system = capture::open_x11_capture(xvfb.display());
  auto item = system->create_for_window(window.id());
  ASSERT_TRUE(item.ok());
  auto cpool = system->create_free_threaded(device.value.device, capture::PixelFormat::B8G8R8A8UIntNormalized, 2,
                                            item.value->size());
  ASSERT_TRUE(cpool.ok());
  auto session = cpool.value->create_capture_session(item.value);
  ASSERT_TRUE(session.ok());

  // The output is smaller than the window: the converter scales as well.
  auto fp = new_frame_pool(device.value.device, 160, 90, 64, 36);
  ASSERT_TRUE(fp.ok()) << fp.status.text();
  auto handler = std::make_shared<FrameHandler>();
  handler->source_id = "w:1:" + std::to_string(window.id());
  handler->pool = std::make_shared<base::Guarded<FramePool>>(std::move(fp.value));
  handler->accepted = std::make_shared<std::atomic<uint64_t>>(0);
  auto token = subscribe_frames(*cpool.value, handler);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(session.value->start_capture().is_ok());

  ASSERT_TRUE(testsupport::eventually([&] { return handler->accepted->load() >= 1; }, 5s));
  {
    auto g = handler->pool->lock();
    ASSERT_FALSE(g.poisoned());
    EXPECT_GE(g->converted, 1u);
    ASSERT_TRUE(g->ring.pending);
    const auto& slot = g->slot_textures[g->ring.pending->slot];
    EXPECT_EQ(slot->desc().width, 64u);
    EXPECT_EQ(slot->desc().height, 36u);
    // BT.601 video range: Y 100, Cb 180, Cr 98, over the whole picture.
    for (uint32_t y : {0u, 17u, 35u})
      for (uint32_t x : {0u, 31u, 63u}) EXPECT_NEAR(slot->plane(0)[y * slot->row_pitch() + x], 100, 2);
    EXPECT_NEAR(slot->plane(1)[0], 180, 2);
    EXPECT_NEAR(slot->plane(1)[1], 98, 2);
    EXPECT_NEAR(slot->plane(1)[17 * slot->row_pitch() + 62], 180, 2);
  }

  // The window closes: the capture ends on its own, nothing more arrives, and
  // the teardown's steps are harmless.
  window.destroy();
  ASSERT_TRUE(testsupport::eventually([&] { return item.value->is_closed(); }, 5s));
  uint64_t accepted = handler->accepted->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->accepted->load(), accepted);
  EXPECT_TRUE(cpool.value->remove_frame_arrived(token.value).is_ok());
  session.value->close();
  cpool.value->close();
}

}  // namespace
}  // namespace tamarin::media
