#pragma once
// Scripted window capture for tests: items for any window the script names,
// pools whose pictures the test pushes (each push runs the frame-arrived
// handlers on the pushing thread, as the pool's own thread would), and fault
// switches for the calls the capture start and the frame handler make.

#include <map>
#include <mutex>

#include "platform/capture.h"

namespace platform::fake {

struct CaptureScript {
  std::map<windows::HWND, capture::SizeInt32> windows;  // what create_for_window knows
  HRESULT create_item_error = S_OK;
  HRESULT create_pool_error = S_OK;
  HRESULT create_session_error = S_OK;
  HRESULT start_error = S_OK;
  HRESULT interval_error = S_OK;
  HRESULT subscribe_error = S_OK;
  HRESULT next_frame_error = S_OK;
  HRESULT surface_error = S_OK;
  HRESULT time_error = S_OK;
  // What the fake saw.
  int32_t last_buffer_count = 0;
  int64_t last_interval = -1;
  bool started = false;
  bool session_closed = false;
  bool pool_closed = false;
  int frames_closed = 0;
  int next_frame_calls = 0;
};

class FakeCapturePool;

class FakeCaptureSystem final : public capture::CaptureSystem {
 public:
  explicit FakeCaptureSystem(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {}
  Outcome<std::shared_ptr<capture::CaptureItem>> create_for_window(windows::HWND window) override;
  Outcome<std::shared_ptr<capture::FramePool>> create_free_threaded(std::shared_ptr<gpu::Device> device,
                                                                    capture::PixelFormat format, int32_t buffers,
                                                                    capture::SizeInt32 size) override;
  // The last pool made.
  std::shared_ptr<FakeCapturePool> pool() const { return pool_.lock(); }
  CaptureScript& script() { return *script_; }

 private:
  std::shared_ptr<CaptureScript> script_;
  std::weak_ptr<FakeCapturePool> pool_;
};

class FakeCapturePool final : public capture::FramePool, public std::enable_shared_from_this<FakeCapturePool> {
 public:
  FakeCapturePool(std::shared_ptr<CaptureScript> s, std::shared_ptr<gpu::Device> d, int32_t buffers)
      : s_(std::move(s)), device_(std::move(d)), buffers_(buffers) {}

  // A picture of one BGRA colour (0xAARRGGBB, alpha ignored) taken at `time`.
  // Queued, then the handlers run. False when the texture could not be made.
  bool push_solid(int32_t width, int32_t height, uint32_t argb, int64_t time);
  // A picture from BGRA rows (width x 4 bytes each, top to bottom).
  bool push_bgra(int32_t width, int32_t height, const uint8_t* rows, int64_t time);
  size_t waiting() const;
  size_t handlers() const;

  Outcome<std::shared_ptr<capture::CaptureFrame>> try_get_next_frame() override;
  Outcome<capture::EventToken> add_frame_arrived(std::function<void(capture::FramePool&)> handler) override;
  Hr remove_frame_arrived(capture::EventToken token) override;
  Outcome<std::shared_ptr<capture::CaptureSession>> create_capture_session(
      std::shared_ptr<capture::CaptureItem> item) override;
  int32_t buffer_count() const override { return buffers_; }
  void close() override;

 private:
  bool push_texture(std::shared_ptr<gpu::Texture2D> t, int64_t time);
  std::shared_ptr<CaptureScript> s_;
  std::shared_ptr<gpu::Device> device_;
  int32_t buffers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<capture::CaptureFrame>> queue_;
  std::map<capture::EventToken, std::function<void(capture::FramePool&)>> handlers_;
  capture::EventToken next_ = 0;
};

// Installs a fake capture system process-wide until the object goes.
class ScopedFakeCapture {
 public:
  explicit ScopedFakeCapture(std::shared_ptr<CaptureScript> script);
  ~ScopedFakeCapture();
  FakeCaptureSystem& system() { return *system_; }

 private:
  std::shared_ptr<FakeCaptureSystem> system_;
};

}  // namespace platform::fake
