// Window capture through the X11 backend against a private X server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/fake/x11_client.h"
#include "testsupport/support.h"

namespace platform::capture {
namespace {

using namespace std::chrono_literals;
using fake::X11TestWindow;

constexpr gpu::FeatureLevel kLevels[] = {gpu::FeatureLevel::L11_0};

std::shared_ptr<gpu::Device> cpu_device() {
  std::shared_ptr<gpu::Device> d;
  Hr made = gpu::system().d3d11_create_device(nullptr, gpu::DriverType::Hardware,
                                              gpu::CREATE_DEVICE_BGRA_SUPPORT | gpu::CREATE_DEVICE_VIDEO_SUPPORT,
                                              kLevels, gpu::SDK_VERSION, &d);
  EXPECT_TRUE(made) << made.text();
  return d;
}

X11TestWindow::Options solid(int w, int h, uint32_t rgb) {
  X11TestWindow::Options o;
  o.width = w;
  o.height = h;
  o.title = "capture me";
  o.pid = 1;
  o.rgb = rgb;
  return o;
}

struct Capture : ::testing::Test {
  testsupport::Xvfb xvfb{"1280x800x24"};
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<CaptureSystem> system;
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    device = cpu_device();
    ASSERT_TRUE(device);
    system = open_x11_capture(xvfb.display());
  }
  // Item, pool and session for a window.
  struct Rig {
    std::shared_ptr<CaptureItem> item;
    std::shared_ptr<FramePool> pool;
    std::shared_ptr<CaptureSession> session;
    std::atomic<int> arrived{0};
  };
  void rig(Rig& r, int64_t window, int buffers = 2) {
    auto item = system->create_for_window(window);
    ASSERT_TRUE(item.ok()) << item.status.text();
    r.item = item.value;
    auto pool = system->create_free_threaded(device, PixelFormat::B8G8R8A8UIntNormalized, buffers, r.item->size());
    ASSERT_TRUE(pool.ok()) << pool.status.text();
    r.pool = pool.value;
    auto session = r.pool->create_capture_session(r.item);
    ASSERT_TRUE(session.ok());
    r.session = session.value;
    ASSERT_TRUE(r.pool->add_frame_arrived([&r](FramePool&) { ++r.arrived; }).ok());
  }
  std::shared_ptr<CaptureFrame> next(FramePool& pool) {
    std::shared_ptr<CaptureFrame> f;
    testsupport::eventually(
        [&] {
          auto n = pool.try_get_next_frame();
          if (n.ok() && n.value) f = n.value;
          return f != nullptr;
        },
        5s, 2ms);
    return f;
  }
};

TEST_F(Capture, SolidWindowArrivesAsBgraAndNv12) {
  X11TestWindow w(xvfb.display(), solid(96, 64, 0x3366CC));
  ASSERT_TRUE(w.ok());
  Rig r;
  rig(r, w.id());
  EXPECT_EQ(r.item->size(), (SizeInt32{96, 64}));
  const int64_t before = base::system_clock().perf_100ns();
  ASSERT_TRUE(r.session->start_capture().is_ok());
  EXPECT_EQ(r.session->start_capture().code, E_ILLEGAL_METHOD_CALL);
  auto frame = next(*r.pool);
  ASSERT_TRUE(frame);
  // The handler is told after the frame is in the pool: a reader polling the pool
  // can take the frame before the handler has run.
  EXPECT_TRUE(testsupport::eventually([&] { return r.arrived.load() >= 1; }, 5s, 1ms));
  auto time = frame->system_relative_time();
  ASSERT_TRUE(time.ok());
  EXPECT_GE(time.value, before);
  EXPECT_LE(time.value, base::system_clock().perf_100ns());
  auto surface = frame->surface();
  ASSERT_TRUE(surface.ok());
  auto tex = surface.value;
  EXPECT_EQ(tex->desc().width, 96u);
  EXPECT_EQ(tex->desc().height, 64u);
  EXPECT_EQ(tex->desc().format, gpu::Format::B8G8R8A8_UNORM);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 96; ++x) {
      const uint8_t* p = tex->data() + y * tex->row_pitch() + x * 4;
      ASSERT_EQ(p[0], 0xCC);
      ASSERT_EQ(p[1], 0x66);
      ASSERT_EQ(p[2], 0x33);
      // The fourth byte of a 24-bit window is not alpha (the server writes the
      // picture straight into the texture); nothing downstream reads it.
    }

  // The same picture through the video processor into NV12 (BT.601, video range).
  std::shared_ptr<gpu::VideoDevice> vd;
  std::shared_ptr<gpu::DeviceContext> ctx;
  std::shared_ptr<gpu::VideoContext> vc;
  ASSERT_TRUE(device->query_video_device(&vd).is_ok());
  ASSERT_TRUE(device->get_immediate_context(&ctx).is_ok());
  ASSERT_TRUE(ctx->query_video_context(&vc).is_ok());
  gpu::VideoContentDesc c;
  c.input_width = 96, c.input_height = 64, c.output_width = 96, c.output_height = 64;
  std::shared_ptr<gpu::VideoProcessorEnumerator> e;
  std::shared_ptr<gpu::VideoProcessor> proc;
  ASSERT_TRUE(vd->create_video_processor_enumerator(c, &e).is_ok());
  ASSERT_TRUE(vd->create_video_processor(e, 0, &proc).is_ok());
  gpu::TextureDesc nd;
  nd.width = 96, nd.height = 64, nd.format = gpu::Format::NV12, nd.bind_flags = gpu::BIND_RENDER_TARGET;
  std::shared_ptr<gpu::Texture2D> nv12;
  ASSERT_TRUE(device->create_texture_2d(nd, nullptr, &nv12).is_ok());
  std::shared_ptr<gpu::VideoProcessorInputView> iv;
  std::shared_ptr<gpu::VideoProcessorOutputView> ov;
  ASSERT_TRUE(vd->create_video_processor_input_view(tex, e, {}, &iv).is_ok());
  ASSERT_TRUE(vd->create_video_processor_output_view(nv12, e, {}, &ov).is_ok());
  gpu::VideoProcessorStream st;
  st.input_surface = iv;
  ASSERT_TRUE(vc->video_processor_blt(*proc, *ov, 0, std::span(&st, 1)).is_ok());
  // R 0x33, G 0x66, B 0xCC: Y 100, Cb 180, Cr 98 (each within 2).
  const uint8_t* y = nv12->plane(0);
  const uint8_t* uv = nv12->plane(1);
  EXPECT_NEAR(y[0], 100, 2);
  EXPECT_NEAR(y[nv12->row_pitch() * 63 + 95], 100, 2);
  EXPECT_NEAR(uv[0], 180, 2);
  EXPECT_NEAR(uv[1], 98, 2);
  frame->close();
  r.session->close();
  r.pool->close();
}

TEST_F(Capture, ChangesArriveAndAClosingWindowEndsTheCapture) {
  X11TestWindow w(xvfb.display(), solid(64, 48, 0x000000));
  Rig r;
  rig(r, w.id());
  std::atomic<bool> closed{false};
  r.item->add_closed([&] { closed = true; });
  ASSERT_TRUE(r.session->start_capture().is_ok());
  auto first = next(*r.pool);
  ASSERT_TRUE(first);
  first->close();
  w.fill(0x00FF00);
  bool green = testsupport::eventually(
      [&] {
        auto f = r.pool->try_get_next_frame();
        if (!f.ok() || !f.value) return false;
        auto s = f.value->surface();
        return s.ok() && s.value->data()[1] == 0xFF && s.value->data()[0] == 0;
      },
      5s, 2ms);
  EXPECT_TRUE(green);
  // A resize gives pictures of the new size.
  w.resize(80, 30);
  w.fill(0x0000FF);
  bool resized = testsupport::eventually(
      [&] {
        auto f = r.pool->try_get_next_frame();
        return f.ok() && f.value && f.value->content_size() == SizeInt32{80, 30};
      },
      5s, 2ms);
  EXPECT_TRUE(resized);
  w.destroy();
  EXPECT_TRUE(testsupport::eventually([&] { return closed.load(); }, 5s));
  EXPECT_TRUE(r.item->is_closed());
  // Nothing more arrives, and closing afterwards is harmless.
  int arrived = r.arrived.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.arrived.load(), arrived);
  r.session->close();
  r.session->close();
  r.pool->close();
  EXPECT_EQ(r.pool->try_get_next_frame().status.code, RO_E_CLOSED);
}

TEST_F(Capture, FullPoolAndMinimumIntervalHoldPicturesBack) {
  X11TestWindow w(xvfb.display(), solid(64, 48, 0x101010));
  Rig r;
  rig(r, w.id(), 1);
  ASSERT_TRUE(r.session->start_capture().is_ok());
  ASSERT_TRUE(testsupport::eventually([&] { return r.arrived.load() >= 1; }, 5s));
  // One buffer, never given back: nothing more arrives however the window changes.
  for (int i = 0; i < 10; ++i) w.fill(0x202020 + i);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.arrived.load(), 1);
  // Taking and closing the frame frees the buffer for the next picture.
  auto f = next(*r.pool);
  ASSERT_TRUE(f);
  f->close();
  w.fill(0x303030);
  EXPECT_TRUE(testsupport::eventually([&] { return r.arrived.load() >= 2; }, 5s));
  r.session->close();

  // With a 100 ms interval, constant change gives a picture at most every 100 ms.
  Rig paced;
  rig(paced, w.id(), 2);
  ASSERT_TRUE(paced.session->set_min_update_interval(1'000'000).is_ok());
  EXPECT_EQ(paced.session->set_min_update_interval(-1).code, E_INVALIDARG);
  std::atomic<bool> stop{false};
  auto paced_handler = paced.pool->add_frame_arrived([&](FramePool& p) {
    for (;;) {
      auto n = p.try_get_next_frame();
      if (!n.ok() || !n.value) break;
      n.value->close();
    }
  });
  ASSERT_TRUE(paced_handler.ok()) << paced_handler.status.text();
  ASSERT_TRUE(paced.session->start_capture().is_ok());
  // Change the window every few milliseconds for at least half a second and until
  // two pictures came (a busy machine may be slow to deliver the first ones); the
  // count is then bounded by the time that took.
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - began; };
  uint32_t c = 0;
  while (elapsed() < 500ms || (paced.arrived.load() < 2 && elapsed() < 20s)) {
    w.fill(c++ & 0xFFFFFF);
    std::this_thread::sleep_for(2ms);
  }
  const int got = paced.arrived.load();
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  EXPECT_GE(got, 2);
  EXPECT_LE(got, took_ms / 100 + 3) << "in " << took_ms << " ms";
  paced.session->close();
}

// What the capture gave of a paint: the painted number read back from the
// picture's top rows, the capture's time stamp, and whether the picture's
// bottom row is that paint's (false: the paint's last strips had not arrived).
struct PaintSeen {
  std::optional<uint32_t> number;
  int64_t time = 0;
  bool whole = false;
};

TEST_F(Capture, EachPaintGivesAtMostOnePicture) {
  // A window that repaints itself whole with XPutImage (sent in strips), the
  // way a simple game or video player does.
  constexpr int kWidth = 640, kHeight = 480;
  constexpr int kPaints = 30;
  X11TestWindow w(xvfb.display(), solid(kWidth, kHeight, 0));
  ASSERT_TRUE(w.ok());
  // The bottom row of each paced paint, to tell a whole picture from one taken
  // while its strips were still arriving.
  std::vector<std::vector<uint32_t>> bottoms(kPaints);
  {
    std::vector<uint32_t> px;
    for (int i = 0; i < kPaints; ++i) {
      fake::moving_picture(uint64_t(i), kWidth, kHeight, &px);
      bottoms[size_t(i)].assign(px.end() - kWidth, px.end());
    }
  }
  Rig r;
  rig(r, w.id(), 3);
  std::mutex seen_mu;
  std::vector<PaintSeen> seen;
  std::atomic<int> taken{0};
  auto handler = r.pool->add_frame_arrived([&](FramePool& p) {
    for (;;) {
      auto n = p.try_get_next_frame();
      if (!n.ok() || !n.value) break;
      PaintSeen s;
      auto surface = n.value->surface();
      auto time = n.value->system_relative_time();
      if (surface.ok() && surface.value && time.ok()) {
        const uint8_t* data = surface.value->data();
        const uint32_t pitch = surface.value->row_pitch();
        s.number = fake::read_picture_number(data, pitch, kWidth, kHeight);
        s.time = time.value;
        if (s.number && *s.number < uint32_t(kPaints)) {
          const uint8_t* row = data + size_t(kHeight - 1) * pitch;
          const auto& want = bottoms[*s.number];
          s.whole = true;
          for (int x = 0; x < kWidth && s.whole; ++x)
            s.whole = row[x * 4] == (want[size_t(x)] & 0xFF) && row[x * 4 + 1] == ((want[size_t(x)] >> 8) & 0xFF) &&
                      row[x * 4 + 2] == ((want[size_t(x)] >> 16) & 0xFF);
        }
      }
      {
        std::lock_guard lock(seen_mu);
        seen.push_back(s);
      }
      ++taken;
      n.value->close();
    }
  });
  ASSERT_TRUE(handler.ok()) << handler.status.text();
  ASSERT_TRUE(r.session->start_capture().is_ok());
  ASSERT_TRUE(testsupport::eventually([&] { return taken.load() >= 1; }, 5s));
  // The window's first paint and its mapping can reach the capture as two damages, the
  // second late on a busy machine: count from when the pictures have stopped coming.
  for (int last = -1, i = 0; taken.load() != last && i < 25; ++i) {
    last = taken.load();
    std::this_thread::sleep_for(200ms);
  }
  size_t before = 0;
  {
    std::lock_guard lock(seen_mu);
    before = seen.size();
  }
  // Paints with a pause between them: each paint gives one whole picture at
  // most. The capture waits at most two frame times (at 60 Hz) for a picture
  // still arriving in strips; a paint whose strips took longer (a busy
  // machine) may be taken half drawn when the wait runs out, and its rest is
  // then a change of its own, with a picture of its own.
  constexpr int64_t kStripWait = 333'333;  // 100-ns units
  std::vector<int64_t> started(kPaints);
  for (int i = 0; i < kPaints; ++i) {
    started[size_t(i)] = base::system_clock().perf_100ns();
    w.put_picture(uint64_t(i));
    std::this_thread::sleep_for(25ms);
  }
  std::this_thread::sleep_for(100ms);
  std::vector<PaintSeen> paced_seen;
  {
    std::lock_guard lock(seen_mu);
    paced_seen.assign(seen.begin() + std::ptrdiff_t(before), seen.end());
  }
  const int paced = int(paced_seen.size());
  // A picture taken half drawn is let pass only when the wait had run out:
  // two frame times after its paint began and after the paint's previous
  // picture (whose read the rest of the paint's strips followed).
  std::vector<int> whole(kPaints, 0);
  std::vector<int64_t> last_of(kPaints, 0);
  int cut_short = 0;
  std::ostringstream pictures;
  for (const PaintSeen& s : paced_seen) {
    if (!s.number || *s.number >= uint32_t(kPaints)) {
      ADD_FAILURE() << "a picture of none of the paints (a change from before them read again);" << pictures.str();
      continue;
    }
    const size_t n = *s.number;
    pictures << " " << n << (s.whole ? "" : " (half drawn)") << " at +" << (s.time - started[n]) / 10'000 << " ms;";
    if (s.whole) {
      whole[n] += 1;
    } else if (s.time >= std::max(started[n], last_of[n]) + kStripWait) {
      cut_short += 1;
    }
    last_of[n] = s.time;
  }
  std::string twice;
  for (int i = 0; i < kPaints; ++i)
    if (whole[size_t(i)] > 1) twice += " " + std::to_string(i);
  EXPECT_EQ(twice, "") << "paints read whole more than once; the pictures:" << pictures.str();
  EXPECT_LE(paced, kPaints + cut_short) << pictures.str();
  EXPECT_GE(paced, 1);

  // Paints back to back: never more pictures than paints, nor than the
  // display's rate (60 a second on this server, with the capture's leeway of a
  // sixty-fourth) lets through, counting the one read that may follow at once
  // after a pause and the one of the last paint, which may come a frame time
  // after it.
  const int start = taken.load();
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kFast = 120;
  for (int i = 0; i < kFast; ++i) w.put_picture(uint64_t(1000 + i));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(100ms);
  const int fast = taken.load() - start;
  EXPECT_LE(fast, kFast);
  EXPECT_LE(fast, 3 + int(seconds * 60.0 * 64 / 63)) << seconds << " s";
  r.session->close();
  r.pool->close();
}

TEST_F(Capture, RefusalsOfTheFactories) {
  X11TestWindow w(xvfb.display(), solid(32, 32, 0));
  EXPECT_EQ(system->create_for_window(0).status.code, E_INVALIDARG);
  EXPECT_EQ(system->create_for_window(0x7ffffff).status.code, E_INVALIDARG);
  auto fmt = PixelFormat::B8G8R8A8UIntNormalized;
  for (int32_t bad : {0, -1, kMaxBuffers + 1, INT32_MAX})
    EXPECT_EQ(system->create_free_threaded(device, fmt, bad, {32, 32}).status.code, E_INVALIDARG) << bad;
  EXPECT_TRUE(system->create_free_threaded(device, fmt, kMaxBuffers, {32, 32}).ok());
  EXPECT_EQ(system->create_free_threaded(device, fmt, 2, {0, 32}).status.code, E_INVALIDARG);
  EXPECT_EQ(system->create_free_threaded(device, static_cast<PixelFormat>(28), 2, {32, 32}).status.code, E_INVALIDARG);
  EXPECT_EQ(system->create_free_threaded(nullptr, fmt, 2, {32, 32}).status.code, E_POINTER);
  // A window that closed between the item and the start: the start fails.
  auto item = system->create_for_window(w.id());
  ASSERT_TRUE(item.ok());
  w.destroy();
  auto pool = system->create_free_threaded(device, fmt, 2, {32, 32});
  auto session = pool.value->create_capture_session(item.value);
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session.value->start_capture().is_ok());
}

TEST(CaptureNoDisplay, ItemsCannotBeMade) {
  auto system = open_x11_capture(":65000");
  EXPECT_EQ(system->create_for_window(1).status.code, E_INVALIDARG);
}

}  // namespace
}  // namespace platform::capture
