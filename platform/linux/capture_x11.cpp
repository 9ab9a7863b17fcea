// Window capture on X11: each started session runs a thread with its own X
// connection that reads the redirected window whenever it changed.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/replaceable.h"
#include "base/thread.h"
#include "platform/capture.h"
#include "platform/linux/gpu_internal.h"
#include "platform/linux/x11_util.h"
#include "platform/linux/x11_window_reader.h"

namespace platform::capture {

namespace {

constexpr HRESULT E_INVALID_WINDOW = static_cast<HRESULT>(0x80070578u);
// How long the capture thread sleeps when nothing happens (it wakes on events).
constexpr int64_t kIdleWait = 1'000'000;  // 100-ns units
// How often a full pool is looked at again.
constexpr int64_t kFullPoolWait = 20'000;
// A picture drawn in several requests (a large XPutImage is sent in strips)
// is read once the drawing has been quiet this long, so that one paint gives
// one picture and no picture is torn between two paints...
constexpr int64_t kSettle = 20'000;
// ...but a window that never stops drawing is still read this long after the
// first change,
constexpr int64_t kSettleLimit = 80'000;
// or, while a whole-window picture is known to be half sent, two frame
// times (a drawing of the top rows only is then still taken soon enough).
constexpr int64_t kDrawingLimit = 333'333;
// How long reports of a picture arriving in strips are let gather.
constexpr int64_t kStripGather = 10'000;
// The compositor rate when the display does not tell its refresh.
constexpr uint32_t kDefaultRefreshHz = 60;

class X11Item final : public CaptureItem {
 public:
  X11Item(std::string display, windows::HWND window, SizeInt32 size)
      : display_(std::move(display)), window_(window), size_(size) {}
  SizeInt32 size() const override { return size_; }
  windows::HWND window() const override { return window_; }
  bool is_closed() const override { return closed_.load(); }
  EventToken add_closed(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    EventToken t = ++next_;
    handlers_[t] = std::move(handler);
    return t;
  }
  void remove_closed(EventToken token) override {
    std::lock_guard lock(mu_);
    handlers_.erase(token);
  }
  void mark_closed() {
    if (closed_.exchange(true)) return;
    std::map<EventToken, std::function<void()>> copy;
    {
      std::lock_guard lock(mu_);
      copy = handlers_;
    }
    for (auto& [t, h] : copy)
      if (h) h();
  }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  windows::HWND window_;
  SizeInt32 size_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<EventToken, std::function<void()>> handlers_;
  EventToken next_ = 0;
};

class X11Pool;

// One picture buffer: a texture, over memory shared with the X server when
// the reader can fill it in place.
struct Buffer {
  std::shared_ptr<gpu::Texture2D> texture;
  x11::WindowReader::Picture* picture = nullptr;  // kept alive by the texture's memory
};

// The pool's buffer accounting is shared with its frames, which may outlive it.
struct PoolState {
  std::mutex mu;
  int32_t buffers = 2;
  int32_t in_use = 0;  // waiting in the queue or held by a consumer
  bool closed = false;
  std::deque<std::shared_ptr<CaptureFrame>> queue;
  std::vector<Buffer> spare;  // buffers to reuse
  std::condition_variable freed;
};

class X11Frame final : public CaptureFrame {
 public:
  X11Frame(std::shared_ptr<PoolState> pool, Buffer buffer, int64_t time, SizeInt32 size)
      : pool_(std::move(pool)), buffer_(std::move(buffer)), texture_(buffer_.texture), time_(time), size_(size) {}
  ~X11Frame() override { close(); }
  Outcome<std::shared_ptr<gpu::Texture2D>> surface() override {
    if (closed_) return {Hr(RO_E_CLOSED, "The object has been closed."), nullptr};
    return {Hr(), texture_};
  }
  Outcome<int64_t> system_relative_time() override {
    if (closed_) return {Hr(RO_E_CLOSED, "The object has been closed."), 0};
    return {Hr(), time_};
  }
  SizeInt32 content_size() const override { return size_; }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(pool_->mu);
    --pool_->in_use;
    texture_.reset();
    if (!pool_->closed && pool_->spare.size() < static_cast<size_t>(pool_->buffers)) pool_->spare.push_back(buffer_);
    buffer_ = {};
    pool_->freed.notify_all();
  }

 private:
  std::shared_ptr<PoolState> pool_;
  Buffer buffer_;
  std::shared_ptr<gpu::Texture2D> texture_;
  int64_t time_;
  SizeInt32 size_;
  bool closed_ = false;
};

class X11Session final : public CaptureSession {
 public:
  X11Session(std::weak_ptr<X11Pool> pool, std::shared_ptr<X11Item> item, std::shared_ptr<const base::Clock> clock)
      : pool_(std::move(pool)), item_(std::move(item)), clock_(std::move(clock)) {}
  ~X11Session() override { close(); }

  Hr set_cursor_capture_enabled(bool enabled) override {
    cursor_ = enabled;  // the X server's pictures never show the pointer
    return Hr();
  }
  Hr set_border_required(bool) override { return Hr(); }
  Hr set_min_update_interval(int64_t interval) override {
    if (interval < 0) return Hr(E_INVALIDARG, "The parameter is incorrect.");
    interval_.store(interval);
    return Hr();
  }
  Hr start_capture() override;
  void close() override;

 private:
  void run(std::unique_ptr<x11::WindowReader> reader);

  std::weak_ptr<X11Pool> pool_;
  std::shared_ptr<X11Item> item_;
  std::shared_ptr<const base::Clock> clock_;
  bool cursor_ = true;
  std::atomic<int64_t> interval_{0};
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  x11::WindowReader* reader_ = nullptr;  // the thread's; only for wake()
  base::ThreadHandle thread_;
};

class X11Pool final : public FramePool, public std::enable_shared_from_this<X11Pool> {
 public:
  X11Pool(std::shared_ptr<gpu::Device> device, int32_t buffers, SizeInt32 size,
          std::shared_ptr<const base::Clock> clock)
      : device_(std::move(device)), size_(size), clock_(std::move(clock)), state_(std::make_shared<PoolState>()) {
    state_->buffers = buffers;
  }
  ~X11Pool() override { close(); }

  Outcome<std::shared_ptr<CaptureFrame>> try_get_next_frame() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {Hr(RO_E_CLOSED, "The object has been closed."), nullptr};
    if (state_->queue.empty()) return {Hr(), nullptr};
    auto f = std::move(state_->queue.front());
    state_->queue.pop_front();
    return {Hr(), std::move(f)};
  }

  Outcome<EventToken> add_frame_arrived(std::function<void(FramePool&)> handler) override {
    if (!handler) return {Hr(E_POINTER, "Invalid pointer"), 0};
    std::lock_guard lock(handlers_mu_);
    if (closed_.load()) return {Hr(RO_E_CLOSED, "The object has been closed."), 0};
    EventToken t = ++next_token_;
    handlers_[t] = std::make_shared<std::function<void(FramePool&)>>(std::move(handler));
    return {Hr(), t};
  }

  Hr remove_frame_arrived(EventToken token) override {
    std::lock_guard lock(handlers_mu_);
    handlers_.erase(token);
    return Hr();
  }

  Outcome<std::shared_ptr<CaptureSession>> create_capture_session(std::shared_ptr<CaptureItem> item) override {
    auto x_item = std::dynamic_pointer_cast<X11Item>(item);
    if (!x_item) return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
    std::lock_guard lock(sessions_mu_);
    if (closed_.load()) return {Hr(RO_E_CLOSED, "The object has been closed."), nullptr};
    auto s = std::make_shared<X11Session>(weak_from_this(), std::move(x_item), clock_);
    sessions_.push_back(s);
    return {Hr(), s};
  }

  int32_t buffer_count() const override { return state_->buffers; }

  void close() override {
    if (closed_.exchange(true)) return;
    std::vector<std::weak_ptr<X11Session>> sessions;
    {
      std::lock_guard lock(sessions_mu_);
      sessions.swap(sessions_);
    }
    for (auto& w : sessions)
      if (auto s = w.lock()) s->close();
    std::deque<std::shared_ptr<CaptureFrame>> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->spare.clear();
      state_->freed.notify_all();
    }
    dropped.clear();  // closes them (outside the lock)
    std::lock_guard lock(handlers_mu_);
    handlers_.clear();
  }

  // The capture thread's side.
  bool closed() const { return closed_.load(); }
  const std::shared_ptr<PoolState>& state() const { return state_; }

  // A buffer for a picture of this size: a spare one when it fits.
  Buffer buffer_for(int32_t w, int32_t h, x11::WindowReader& reader) {
    {
      std::lock_guard lock(state_->mu);
      auto& spare = state_->spare;
      for (auto it = spare.begin(); it != spare.end(); ++it) {
        const auto& d = it->texture->desc();
        if (int32_t(d.width) == w && int32_t(d.height) == h && it->texture.use_count() == 1) {
          Buffer b = std::move(*it);
          spare.erase(it);
          return b;
        }
      }
      std::erase_if(spare, [&](const Buffer& b) {
        return int32_t(b.texture->desc().width) != w || int32_t(b.texture->desc().height) != h;
      });
    }
    gpu::TextureDesc desc;
    desc.width = static_cast<uint32_t>(w);
    desc.height = static_cast<uint32_t>(h);
    desc.format = gpu::Format::B8G8R8A8_UNORM;
    desc.usage = gpu::Usage::Default;
    desc.bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET;
    Buffer b;
    if (auto picture = reader.new_picture(w, h)) {
      // The texture's memory is the shared picture: the server writes the
      // pixels where the converter reads them.
      b.picture = picture.get();
      auto storage = std::make_shared<gpu::detail::Storage>(picture->data(), size_t(picture->pitch()) * size_t(h),
                                                            picture->pitch(), [picture] {});
      b.texture = std::make_shared<gpu::Texture2D>(device_->core(), desc, std::move(storage), nullptr);
      return b;
    }
    if (!device_->create_texture_2d(desc, nullptr, &b.texture).is_ok()) b.texture.reset();
    return b;
  }

  // Reserves a buffer; false when the pool is full or closed.
  bool reserve() {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->in_use >= state_->buffers) return false;
    ++state_->in_use;
    return true;
  }
  void unreserve() {
    std::lock_guard lock(state_->mu);
    --state_->in_use;
  }

  void deliver(std::shared_ptr<CaptureFrame> frame) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) {
        frame.reset();
        return;
      }
      state_->queue.push_back(std::move(frame));
    }
    std::vector<std::shared_ptr<std::function<void(FramePool&)>>> copy;
    {
      std::lock_guard lock(handlers_mu_);
      for (auto& [t, h] : handlers_) copy.push_back(h);
    }
    for (auto& h : copy) (*h)(*this);
  }

 private:
  std::shared_ptr<gpu::Device> device_;
  SizeInt32 size_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<PoolState> state_;
  std::atomic<bool> closed_{false};
  std::mutex handlers_mu_;
  std::map<EventToken, std::shared_ptr<std::function<void(FramePool&)>>> handlers_;
  EventToken next_token_ = 0;
  std::mutex sessions_mu_;
  std::vector<std::weak_ptr<X11Session>> sessions_;
};

Hr X11Session::start_capture() {
  std::lock_guard lock(mu_);
  if (closed_) return Hr(RO_E_CLOSED, "The object has been closed.");
  if (started_) return Hr(E_ILLEGAL_METHOD_CALL, "A method was called at an unexpected time.");
  auto pool = pool_.lock();
  if (!pool || pool->closed()) return Hr(RO_E_CLOSED, "The object has been closed.");
  if (item_->is_closed()) return Hr(E_INVALID_WINDOW, "Invalid window handle.");
  auto reader = x11::WindowReader::open(item_->display(), static_cast<uint64_t>(item_->window()));
  if (!reader.ok()) return reader.status;
  reader_ = reader.value.get();
  auto shared_reader = std::make_shared<std::unique_ptr<x11::WindowReader>>(std::move(reader.value));
  auto t = base::spawn("brighttarn-capture", 0, [this, shared_reader] { run(std::move(*shared_reader)); });
  if (!t.ok()) {
    reader_ = nullptr;
    return Hr(E_OUTOFMEMORY, "the capture thread could not start: " + t.error().message);
  }
  thread_ = std::move(t.value());
  started_ = true;
  return Hr();
}

void X11Session::close() {
  base::ThreadHandle thread;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    if (reader_) reader_->wake();
    thread = std::move(thread_);
  }
  if (thread.valid()) thread.join();
}

void X11Session::run(std::unique_ptr<x11::WindowReader> reader) {
  // Like a compositor, the capture never hands out more pictures than the
  // display shows: the minimum update interval can only slow it further.
  const uint32_t hz = reader->display_refresh_hz();
  const int64_t frame_time = 10'000'000 / int64_t(hz >= 2 ? hz : kDefaultRefreshHz);
  bool dirty = true;                        // the first picture is taken at once
  bool settle = false;                      // a change was seen: wait for its drawing to end
  bool drawing = false, completed = false;  // what the last change said of itself
  int32_t drawn_rows = 0;                   // while drawing: the rows the bands reached
  int64_t first_change = 0, last_change = 0;
  // The reads keep to the display's rate over time, yet one that came late
  // does not hold back the next: each read books a frame time, from the later
  // of its own time and the end of what was booked before (`paced_until`), and
  // a read may start while at most one frame time is booked ahead. The frame
  // time booked is a sixty-fourth short of the display's, so that after a late
  // read or a burst the booking falls back behind a window that paints at the
  // display's own rate, instead of keeping its reads late for good.
  // (Waiting a whole frame time after every read carried each late read's
  // delay over to all the following ones, until a paint came before the
  // previous one was read and the two were merged into one picture.)
  int64_t paced_until = 0;
  bool have_last = false;
  while (!stop_.load()) {
    auto pool = pool_.lock();
    if (!pool || pool->closed()) break;
    int64_t wait = kIdleWait;
    if (dirty) {
      int64_t now = clock_->perf_100ns();
      int64_t ready = now;
      const int64_t pace = std::max(interval_.load(), frame_time);
      const int64_t booked = pace - pace / 64;
      if (have_last) ready = std::max(ready, paced_until - booked);
      if (settle && drawing)
        ready = std::max(ready, first_change + kDrawingLimit);
      else if (settle && !completed)
        ready = std::max(ready, std::min(last_change + kSettle, first_change + kSettleLimit));
      if (now < ready) {
        wait = ready - now;
      } else if (!pool->reserve()) {
        wait = kFullPoolWait;
      } else {
        int32_t w = reader->width(), h = reader->height();
        Buffer buffer = w > 0 && h > 0 ? pool->buffer_for(w, h, *reader) : Buffer{};
        int64_t stamp = clock_->perf_100ns();
        auto read = [&] {
          if (buffer.picture) return reader->read_into(*buffer.picture);
          return reader->read_bgra(buffer.texture->data(), buffer.texture->row_pitch());
        };
        if (buffer.texture && read().is_ok()) {
          auto frame = std::make_shared<X11Frame>(pool->state(), std::move(buffer), stamp, SizeInt32{w, h});
          paced_until = (have_last ? std::max(paced_until, stamp) : stamp) + booked;
          have_last = true;
          pool->deliver(std::move(frame));
        } else {
          // Unmapped, or resized under the read: the window's next events
          // (map, configure, damage) say when to try again.
          pool->unreserve();
        }
        dirty = settle = false;
      }
    }
    pool.reset();
    // While a picture is still arriving in strips, each strip's report would
    // wake the thread: let them gather, for about as long as the rows still to
    // come take at the pace the first ones came (each wake-up costs a context
    // switch or two; a big picture arrives in dozens of strips).
    if (dirty && settle && drawing && wait > 0) {
      int64_t gather = kStripGather;
      const int32_t h = reader->height();
      if (drawn_rows > 0 && drawn_rows < h) {
        const int64_t so_far = clock_->perf_100ns() - first_change;
        gather = std::max(gather, so_far * (h - drawn_rows) / drawn_rows);
      }
      // The sleep hears nothing: however slowly the strips have come so far,
      // it never runs past an eighth of a frame time, so the picture's end
      // (or the next paint) is never slept through.
      gather = std::min(gather, std::max(frame_time / 8, kStripGather));
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(wait, gather) / 10));
    }
    auto ev = reader->wait(std::chrono::microseconds(std::clamp<int64_t>(wait, 0, kIdleWait) / 10));
    if (ev.closed) {
      item_->mark_closed();
      break;
    }
    if (ev.damaged || ev.resized) {
      int64_t now = clock_->perf_100ns();
      if (!settle) first_change = now;
      last_change = now;
      dirty = settle = true;
      drawing = ev.drawing;
      drawn_rows = ev.drawn_rows;
      completed = ev.completed;
    }
  }
  std::lock_guard lock(mu_);
  reader_ = nullptr;
}

class X11CaptureSystem final : public CaptureSystem {
 public:
  X11CaptureSystem(std::string display, std::shared_ptr<const base::Clock> clock)
      : display_(std::move(display)), clock_(std::move(clock)) {}

  Outcome<std::shared_ptr<CaptureItem>> create_for_window(windows::HWND window) override {
    x11::Connection c(display_);
    if (!c.ok()) return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
    XWindowAttributes a;
    c.take_error();
    if (window <= 0 || window > 0xFFFFFFFFll || !XGetWindowAttributes(c.get(), static_cast<Window>(window), &a) ||
        c.take_error() != 0 || a.c_class == InputOnly)
      return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
    return {Hr(), std::make_shared<X11Item>(display_, window, SizeInt32{a.width, a.height})};
  }

  Outcome<std::shared_ptr<FramePool>> create_free_threaded(std::shared_ptr<gpu::Device> device, PixelFormat format,
                                                           int32_t buffers, SizeInt32 size) override {
    if (!device) return {Hr(E_POINTER, "Invalid pointer"), nullptr};
    if (format != PixelFormat::B8G8R8A8UIntNormalized || buffers < kMinBuffers || buffers > kMaxBuffers ||
        size.width <= 0 || size.height <= 0)
      return {Hr(E_INVALIDARG, "The parameter is incorrect."), nullptr};
    return {Hr(), std::make_shared<X11Pool>(std::move(device), buffers, size, clock_)};
  }

 private:
  std::string display_;
  std::shared_ptr<const base::Clock> clock_;
};

base::Replaceable<std::shared_ptr<CaptureSystem>> g_system;

}  // namespace

std::shared_ptr<CaptureSystem> open_x11_capture(const std::string& display, std::shared_ptr<const base::Clock> clock) {
  x11::init_threads_once();
  if (!clock) clock = base::system_clock_ptr();
  return std::make_shared<X11CaptureSystem>(display, std::move(clock));
}

std::shared_ptr<CaptureSystem> capture_system() {
  return g_system.get_or_make([] { return open_x11_capture(); });
}

void set_capture_system(std::shared_ptr<CaptureSystem> system) { (void)g_system.replace(std::move(system)); }

}  // namespace platform::capture
