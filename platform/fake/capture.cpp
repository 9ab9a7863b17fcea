/*
 * Plays a window capture system from a shared CaptureScript, which supplies the errors to return
 * and records what the caller did. A window in the script becomes an item, a device and size
 * become a pool, and the pool makes the session. The test pushes pictures into the pool, which
 * wraps them as frames, queues them and calls the arrival handlers; the caller then takes frames
 * out oldest first. The pool's mutex guards its queue and handlers.
 */
#include "platform/fake/capture.h"

#include <cstring>

namespace platform::fake {

using namespace platform::capture;

namespace {

// A window whose size is fixed when the item is made and which never closes: the closed handler is
// dropped, and the token is a constant with nothing behind it.
class FakeItem final : public CaptureItem {
 public:
  FakeItem(windows::HWND w, SizeInt32 s) : w_(w), s_(s) {}
  SizeInt32 size() const override { return s_; }
  windows::HWND window() const override { return w_; }
  bool is_closed() const override { return false; }
  EventToken add_closed(std::function<void()>) override { return 1; }
  void remove_closed(EventToken) override {}

 private:
  windows::HWND w_;
  SizeInt32 s_;
};

// The texture pointer doubles as the open flag: once it is empty the frame is closed, surface()
// gives RO_E_CLOSED and content_size() is zero by zero.
class FakeFrame final : public CaptureFrame {
 public:
  FakeFrame(std::shared_ptr<CaptureScript> s, std::shared_ptr<gpu::Texture2D> t, int64_t time)
      : s_(std::move(s)), t_(std::move(t)), time_(time) {}
  ~FakeFrame() override { close(); }
  Outcome<std::shared_ptr<gpu::Texture2D>> surface() override {
    if (failed(s_->surface_error)) return {Hr(s_->surface_error, "no surface"), nullptr};
    if (!t_) return {Hr(RO_E_CLOSED, "The object has been closed."), nullptr};
    return {Hr(), t_};
  }
  Outcome<int64_t> system_relative_time() override {
    if (failed(s_->time_error)) return {Hr(s_->time_error, "no time"), 0};
    return {Hr(), time_};
  }
  SizeInt32 content_size() const override {
    return t_ ? SizeInt32{int32_t(t_->desc().width), int32_t(t_->desc().height)} : SizeInt32{};
  }
  void close() override {
    // Keeps the count at one for each frame, since the destructor calls close() again after an
    // explicit close. A frame made without a texture is never counted.
    if (!t_) return;
    t_.reset();
    ++s_->frames_closed;
  }

 private:
  std::shared_ptr<CaptureScript> s_;
  std::shared_ptr<gpu::Texture2D> t_;
  int64_t time_;
};

// Keeps its state in the script, so a test can still read it after the session is gone. Closing
// only sets a flag; the pool goes on accepting frames until it is closed itself.
class FakeSession final : public CaptureSession {
 public:
  explicit FakeSession(std::shared_ptr<CaptureScript> s) : s_(std::move(s)) {}
  Hr set_cursor_capture_enabled(bool) override { return Hr(); }
  Hr set_border_required(bool) override { return Hr(); }
  Hr set_min_update_interval(int64_t v) override {
    if (failed(s_->interval_error)) return Hr(s_->interval_error, "refused");
    // Zero is accepted. A refused value leaves last_interval at the last one that was taken.
    if (v < 0) return Hr(E_INVALIDARG, "The parameter is incorrect.");
    s_->last_interval = v;
    return Hr();
  }
  Hr start_capture() override {
    if (failed(s_->start_error)) return Hr(s_->start_error, "the capture did not start");
    // The flag belongs to the script, so a second session on the same script is refused as well
    // once one has started.
    if (s_->started) return Hr(E_ILLEGAL_METHOD_CALL, "A method was called at an unexpected time.");
    s_->started = true;
    return Hr();
  }
  void close() override { s_->session_closed = true; }

 private:
  std::shared_ptr<CaptureScript> s_;
};

}  // namespace

Outcome<std::shared_ptr<CaptureItem>> FakeCaptureSystem::create_for_window(windows::HWND window) {
  if (failed(script_->create_item_error)) return {Hr(script_->create_item_error, "no item"), nullptr};
  auto it = script_->windows.find(window);
  if (it == script_->windows.end()) return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
  return {Hr(), std::make_shared<FakeItem>(window, it->second)};
}

Outcome<std::shared_ptr<FramePool>> FakeCaptureSystem::create_free_threaded(std::shared_ptr<gpu::Device> device,
                                                                            PixelFormat format, int32_t buffers,
                                                                            SizeInt32 size) {
  // Noted before the checks, so a test sees the requested count even when no pool comes back.
  script_->last_buffer_count = buffers;
  if (failed(script_->create_pool_error)) return {Hr(script_->create_pool_error, "no pool"), nullptr};
  if (!device) return {Hr(E_POINTER, "Invalid pointer"), nullptr};
  // Both buffer limits are inclusive, and an empty size is refused as a bad argument.
  if (format != PixelFormat::B8G8R8A8UIntNormalized || buffers < kMinBuffers || buffers > kMaxBuffers ||
      size.width <= 0 || size.height <= 0)
    return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
  auto pool = std::make_shared<FakeCapturePool>(script_, std::move(device), buffers);
  // Reached only on success, so a refused request leaves the pool remembered earlier in place.
  pool_ = pool;
  return {Hr(), pool};
}

// Handlers run on the pushing thread, after the frame is queued, so one that asks for the next
// frame finds it there.
bool FakeCapturePool::push_texture(std::shared_ptr<gpu::Texture2D> t, int64_t time) {
  std::vector<std::function<void(FramePool&)>> copy;
  {
    std::lock_guard lock(mu_);
    if (s_->pool_closed) return false;
    queue_.push_back(std::make_shared<FakeFrame>(s_, std::move(t), time));
    // Copied so they can be called without the lock; a handler that calls try_get_next_frame()
    // would otherwise deadlock on mu_. A handler removed meanwhile may therefore still get this
    // one call.
    for (auto& [k, h] : handlers_) copy.push_back(h);
  }
  for (auto& h : copy) h(*this);
  return true;
}

// The bytes are laid out blue, green, red, and the alpha in argb is ignored in favour of 255:
// 0x00112233 becomes 33 22 11 FF in each pixel.
bool FakeCapturePool::push_solid(int32_t width, int32_t height, uint32_t argb, int64_t time) {
  std::vector<uint8_t> rows(size_t(width) * height * 4);
  for (size_t i = 0; i < rows.size(); i += 4) {
    rows[i + 0] = uint8_t(argb);
    rows[i + 1] = uint8_t(argb >> 8);
    rows[i + 2] = uint8_t(argb >> 16);
    rows[i + 3] = 255;
  }
  return push_bgra(width, height, rows.data(), time);
}

bool FakeCapturePool::push_bgra(int32_t width, int32_t height, const uint8_t* rows, int64_t time) {
  gpu::TextureDesc desc;
  desc.width = uint32_t(width);
  desc.height = uint32_t(height);
  desc.format = gpu::Format::B8G8R8A8_UNORM;
  desc.bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET;
  // The row step is exactly width * 4, so rows must be packed without padding and hold height such
  // rows.
  gpu::SubresourceData init{rows, uint32_t(width) * 4, 0};
  std::shared_ptr<gpu::Texture2D> t;
  // If no texture is made, nothing is queued and no handler is called.
  if (!device_->create_texture_2d(desc, &init, &t).is_ok() || !t) return false;
  return push_texture(std::move(t), time);
}

size_t FakeCapturePool::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t FakeCapturePool::handlers() const {
  std::lock_guard lock(mu_);
  return handlers_.size();
}

Outcome<std::shared_ptr<CaptureFrame>> FakeCapturePool::try_get_next_frame() {
  std::lock_guard lock(mu_);
  ++s_->next_frame_calls;
  // A scripted failure leaves the queue as it was, so the frame can still be fetched once the
  // error is cleared. The call is counted either way.
  if (failed(s_->next_frame_error)) return {Hr(s_->next_frame_error, "no frame"), nullptr};
  // No frame waiting is a success with a null pointer, so callers must test the pointer as well as
  // the result.
  if (queue_.empty()) return {Hr(), nullptr};
  auto f = queue_.front();
  queue_.erase(queue_.begin());
  return {Hr(), f};
}

Outcome<EventToken> FakeCapturePool::add_frame_arrived(std::function<void(FramePool&)> handler) {
  if (failed(s_->subscribe_error)) return {Hr(s_->subscribe_error, "no subscription"), 0};
  std::lock_guard lock(mu_);
  // Tokens count upward and are not handed out again after a removal, so an old token cannot
  // remove a newer handler.
  EventToken t = ++next_;
  handlers_[t] = std::move(handler);
  return {Hr(), t};
}

Hr FakeCapturePool::remove_frame_arrived(EventToken token) {
  std::lock_guard lock(mu_);
  // An unknown or already removed token erases nothing and still succeeds.
  handlers_.erase(token);
  return Hr();
}

Outcome<std::shared_ptr<CaptureSession>> FakeCapturePool::create_capture_session(std::shared_ptr<CaptureItem> item) {
  if (failed(s_->create_session_error)) return {Hr(s_->create_session_error, "no session"), nullptr};
  if (!item) return {Hr(E_POINTER, "Invalid pointer"), nullptr};
  return {Hr(), std::make_shared<FakeSession>(s_)};
}

void FakeCapturePool::close() {
  // Declared outside the locked block so the frames are let go after the mutex is released. Those
  // nobody else holds close then and add to frames_closed; frames already handed out stay open.
  std::vector<std::shared_ptr<CaptureFrame>> dropped;
  {
    std::lock_guard lock(mu_);
    s_->pool_closed = true;
    dropped.swap(queue_);
    handlers_.clear();
  }
}

ScopedFakeCapture::ScopedFakeCapture(std::shared_ptr<CaptureScript> script)
    : system_(std::make_shared<FakeCaptureSystem>(std::move(script))) {
  set_capture_system(system_);
}

// Nothing here remembers a system installed earlier, so an inner scope would not bring back an
// outer one.
ScopedFakeCapture::~ScopedFakeCapture() { set_capture_system(nullptr); }

}  // namespace platform::fake
