#pragma once
// Window capture: a capture item for one window, a free-threaded frame pool
// that fills BGRA textures of the graphics layer and tells subscribers when a
// picture arrived, and the capture session that starts and stops it with a
// minimum update interval.
//
// The Linux backend redirects the window with XComposite and reads it with XShm
// on a capture thread of its own (its own X connection). Pictures are taken when
// the window changes (XDamage), at most once per minimum update interval, and
// only while the pool has a free buffer; each is stamped with the performance
// counter of base::Clock (perf_100ns) when it was read. The fake
// (platform/fake/capture.h) plays scripted pictures.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "platform/gpu.h"
#include "platform/status.h"
#include "platform/windows.h"

namespace platform::capture {

struct SizeInt32 {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const SizeInt32&) const = default;
};

enum class PixelFormat : uint32_t { B8G8R8A8UIntNormalized = 87 };

// A subscription's registration; 0 is none.
using EventToken = int64_t;

// The buffer counts a frame pool accepts.
constexpr int32_t kMinBuffers = 1;
constexpr int32_t kMaxBuffers = 16;

// "The object has been closed" and "a method was called at an unexpected time".
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013u);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);

class CaptureItem {
 public:
  virtual ~CaptureItem() = default;
  // The window's size when the item was made.
  virtual SizeInt32 size() const = 0;
  virtual windows::HWND window() const = 0;
  // True once the window is gone; a capture of it delivers nothing more.
  virtual bool is_closed() const = 0;
  // Called once, on the capture thread, when the window goes away.
  virtual EventToken add_closed(std::function<void()> handler) = 0;
  virtual void remove_closed(EventToken token) = 0;
};

class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  // The picture: a BGRA texture of the pool's device.
  virtual Outcome<std::shared_ptr<gpu::Texture2D>> surface() = 0;
  // When the picture was taken, in 100-ns units of the performance counter.
  virtual Outcome<int64_t> system_relative_time() = 0;
  virtual SizeInt32 content_size() const = 0;
  // Gives the frame's buffer back to the pool; the surface must not be used
  // after. Dropping the frame closes it too.
  virtual void close() = 0;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual Hr set_cursor_capture_enabled(bool enabled) = 0;
  virtual Hr set_border_required(bool required) = 0;
  // The shortest time between two pictures, in 100-ns units; 0 for no limit.
  // A negative value is refused (E_INVALIDARG).
  virtual Hr set_min_update_interval(int64_t interval_100ns) = 0;
  // Starts taking pictures; a second start is E_ILLEGAL_METHOD_CALL.
  virtual Hr start_capture() = 0;
  // Stops the capture (and its thread); later calls do nothing.
  virtual void close() = 0;
};

class FramePool {
 public:
  virtual ~FramePool() = default;
  // The oldest waiting picture; success with no frame when none waits.
  virtual Outcome<std::shared_ptr<CaptureFrame>> try_get_next_frame() = 0;
  // `handler` runs on the pool's own thread after each picture arrives (and may
  // take frames). It may still be running while remove_frame_arrived returns.
  virtual Outcome<EventToken> add_frame_arrived(std::function<void(FramePool& sender)> handler) = 0;
  virtual Hr remove_frame_arrived(EventToken token) = 0;
  virtual Outcome<std::shared_ptr<CaptureSession>> create_capture_session(std::shared_ptr<CaptureItem> item) = 0;
  virtual int32_t buffer_count() const = 0;
  // Closes the pool and every session made from it; waiting pictures are dropped.
  virtual void close() = 0;
};

class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // A capture item for a top-level window; E_INVALIDARG when it is none.
  virtual Outcome<std::shared_ptr<CaptureItem>> create_for_window(windows::HWND window) = 0;
  // A pool whose textures are made on `device`. The format must be BGRA, the
  // buffer count within kMinBuffers..kMaxBuffers and the size positive
  // (E_INVALIDARG otherwise).
  virtual Outcome<std::shared_ptr<FramePool>> create_free_threaded(std::shared_ptr<gpu::Device> device,
                                                                   PixelFormat format, int32_t buffers,
                                                                   SizeInt32 size) = 0;
};

// The X11 capture system of the display named ($DISPLAY when empty), stamping
// pictures with `clock` (the system clock when null).
std::shared_ptr<CaptureSystem> open_x11_capture(const std::string& display = {},
                                                std::shared_ptr<const base::Clock> clock = nullptr);

// The process-wide capture system; tests replace it (null: the real one again).
std::shared_ptr<CaptureSystem> capture_system();
void set_capture_system(std::shared_ptr<CaptureSystem> system);

}  // namespace platform::capture
