/*
 * Carries captured sound from a PulseAudio server to a reader that polls or waits on an event.
 * Packets pushed into a PacketQueue wake the reader, which takes them one at a time through a
 * CaptureClient and releases each before the next. A Connection runs the server's main loop on its
 * own thread and, once established, reconnects by itself after a loss. QueuedClient ties the two
 * together: a loss invalidates the queue, so the reader gets an error instead of silence. Its
 * setup has an order: accept, then the event handle if the stream uses events, then check_start.
 */
#include "platform/linux/audio_pulse_core.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <unistd.h>

namespace platform::audio {

void Event::set() {
  {
    std::lock_guard lock(m_);
    signalled_ = true;
  }
  cv_.notify_one();
}

// A successful wait consumes the signal, so several set() calls before one wait count as a single
// wake-up and the reader has to drain the queue each time.
uint32_t Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return WAIT_TIMEOUT;
  signalled_ = false;
  return WAIT_OBJECT_0;
}

WaveFormat pcm16_format(uint32_t rate, uint16_t channels) {
  WaveFormat f;
  f.format_tag = WAVE_FORMAT_PCM;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 16;
  // Bytes in one frame: 2 channels give 4, which at 48,000 Hz makes 192,000 bytes a second.
  f.block_align = static_cast<uint16_t>(channels * 2);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

WaveFormat float32_format(uint32_t rate, uint16_t channels) {
  WaveFormat f = pcm16_format(rate, channels);
  f.format_tag = WAVE_FORMAT_IEEE_FLOAT;
  f.bits_per_sample = 32;
  f.block_align = static_cast<uint16_t>(channels * 4);
  // Worked out again because the frame size has doubled since pcm16_format.
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

}  // namespace platform::audio

namespace platform::audio::pulse {

// ---- the packet queue ---------------------------------------------------------

void PacketQueue::set_event(std::shared_ptr<Event> e) {
  std::lock_guard lock(m_);
  event_ = std::move(e);
}

void PacketQueue::set_capacity(uint64_t frames) {
  std::lock_guard lock(m_);
  // At least 960 frames (20 ms at 48 kHz). A smaller capacity does not trim what is queued until
  // the next push.
  capacity_ = frames < 960 ? 960 : frames;
}

void PacketQueue::push(QueuedPacket p) {
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(m_);
    if (invalid_) return;
    frames_ += p.frames;
    packets_.push_back(std::move(p));
    // The oldest sound goes first. With a capacity of 960, a third packet of 480 makes 1440 and
    // drops one. The last packet stays even when it alone exceeds the capacity, so oversized
    // packets still get through.
    while (frames_ > capacity_ && packets_.size() > 1) {
      frames_ -= packets_.front().frames;
      packets_.pop_front();
      dropped_ = true;
    }
    // Copied under the lock but set after it, so the woken reader does not run straight into a
    // held mutex.
    e = event_;
  }
  if (e) e->set();
}

void PacketQueue::invalidate(Hr why) {
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(m_);
    // The first reason is kept until restore(). A packet the reader holds is left alone, so its
    // data pointer stays valid.
    if (!invalid_) invalid_ = std::move(why);
    packets_.clear();
    frames_ = 0;
    e = event_;
  }
  if (e) e->set();
}

void PacketQueue::restore() {
  std::lock_guard lock(m_);
  if (!invalid_) return;
  invalid_.reset();
  // Sound was missed during the outage, so the next packet handed out is marked as a
  // discontinuity.
  dropped_ = true;
}

Outcome<uint32_t> PacketQueue::next_size() {
  std::lock_guard lock(m_);
  if (invalid_) return {*invalid_, 0};
  return {Hr::ok(), packets_.empty() ? 0u : packets_.front().frames};
}

Outcome<CaptureBuffer> PacketQueue::get() {
  std::lock_guard lock(m_);
  if (invalid_) return {*invalid_, {}};
  if (held_) return {Hr(AUDCLNT_E_OUT_OF_ORDER, "the previous buffer was not released"), {}};
  // This is a success code, so ok() is true here and the caller must look at the code itself to
  // notice the empty queue.
  if (packets_.empty()) return {Hr(AUDCLNT_S_BUFFER_EMPTY), {}};
  // The buffer returned below points into held_, so its data is valid only until release().
  // frames_ counts queued packets only, hence the subtraction.
  held_ = std::move(packets_.front());
  packets_.pop_front();
  frames_ -= held_->frames;
  if (dropped_) {
    held_->flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    dropped_ = false;
  }
  CaptureBuffer b;
  b.data = held_->bytes.data();
  b.frames = held_->frames;
  b.flags = held_->flags;
  b.device_position = held_->device_position;
  b.qpc_position = held_->qpc_position;
  return {Hr::ok(), b};
}

Hr PacketQueue::release(uint32_t frames) {
  std::lock_guard lock(m_);
  if (!held_) return Hr(AUDCLNT_E_OUT_OF_ORDER, "no buffer is held");
  if (frames != 0 && frames != held_->frames) return Hr(AUDCLNT_E_INVALID_SIZE, "a packet is released whole");
  if (frames == 0) {  // read again next time
    frames_ += held_->frames;
    // Goes back to the front with its flags, so the order and a discontinuity mark survive. The
    // next push may still drop it if the queue is over capacity.
    packets_.push_front(std::move(*held_));
  }
  held_.reset();
  return Hr::ok();
}

namespace {

class QueueCaptureClient final : public CaptureClient {
 public:
  explicit QueueCaptureClient(std::shared_ptr<PacketQueue> q) : q_(std::move(q)) {}
  Outcome<uint32_t> get_next_packet_size() override { return q_->next_size(); }
  Outcome<CaptureBuffer> get_buffer() override { return q_->get(); }
  Hr release_buffer(uint32_t frames) override { return q_->release(frames); }

 private:
  std::shared_ptr<PacketQueue> q_;
};

}  // namespace

std::shared_ptr<CaptureClient> queue_capture_client(std::shared_ptr<PacketQueue> q) {
  return std::make_shared<QueueCaptureClient>(std::move(q));
}

// Accepts plain decimal digits only: null, empty text, signs, spaces and 0 all give nullopt.
std::optional<uint32_t> parse_pid(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t pid = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    pid = pid * 10 + uint64_t(*p - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
    // With a 32-bit pid_t, "2147483648" is refused at its last digit.
    if (pid > uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
  }
  if (pid == 0) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

// ---- the connection -------------------------------------------------------------

namespace {
constexpr pa_usec_t kFirstRetry = 100'000;  // µs
constexpr pa_usec_t kLastRetry = 2'000'000;
}  // namespace

// Runs on the loop's thread with the loop lock held. Before established_ is set it only wakes
// open(), which reports a failure itself.
void Connection::state_cb(pa_context* c, void* self) {
  auto* conn = static_cast<Connection*>(self);
  pa_context_state_t st = pa_context_get_state(c);
  if (c == conn->ctx_ && conn->established_ && !conn->closed_) {
    if (st == PA_CONTEXT_READY) {
      if (conn->lost_now_) {
        conn->lost_now_ = false;
        conn->backoff_ = 0;
        // Requested before back_ runs, so the answers precede those to anything back_ asks on this
        // connection.
        conn->learn_server();
        conn->note("the sound server is back");
        if (conn->back_) conn->back_();
      }
    } else if (!PA_CONTEXT_IS_GOOD(st)) {
      // The loss is announced once per outage, but each failed reconnection also lands here and
      // schedules the next try.
      if (!conn->lost_now_) {
        conn->lost_now_ = true;
        std::string why = pa_strerror(pa_context_errno(c));
        conn->note("the sound server was lost (" + why + "); reconnecting");
        if (conn->lost_) conn->lost_(why);
      }
      conn->retry_later();
    }
  }
  pa_threaded_mainloop_signal(conn->loop_, 0);
}

void Connection::server_cb(pa_context*, const pa_server_info* info, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (info && info->server_name) conn->pipewire_ = std::string(info->server_name).find("PipeWire") != std::string::npos;
  pa_threaded_mainloop_signal(conn->loop_, 0);
}

void Connection::own_client_cb(pa_context*, const pa_client_info* info, int eol, void* self) {
  auto* conn = static_cast<Connection*>(self);
  // The closing call of the list has eol set and changes nothing.
  if (!eol && info) {
    auto pid = parse_pid(pa_proplist_gets(info->proplist, "pipewire.sec.pid"));
    // Our own client entry serves as the probe: a process id other than ours is the relay's, while
    // our own or an unreadable one means there is none.
    if (pid && pid_t(*pid) != ::getpid())
      conn->relay_pid_ = pid;
    else
      conn->relay_pid_.reset();
  }
  pa_threaded_mainloop_signal(conn->loop_, 0);
}

// What kind of server this is, and who relays its PulseAudio clients. The
// answers come before any sink input is looked up (one connection answers in order).
void Connection::learn_server() {
  // Does not wait for the answers, since it is called on the loop's thread, where waiting would
  // block the loop that delivers them. The unref only gives up our reference.
  if (pa_operation* op = pa_context_get_server_info(ctx_, &Connection::server_cb, this)) pa_operation_unref(op);
  if (pa_operation* op = pa_context_get_client_info(ctx_, pa_context_get_index(ctx_), &Connection::own_client_cb, this))
    pa_operation_unref(op);
}

bool Connection::connect_context() {
  if (ctx_) {
    // Cleared first, or the disconnect would report a state change for the current context and be
    // taken for another loss.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name_.c_str());
  if (!ctx_) return false;
  pa_context_set_state_callback(ctx_, &Connection::state_cb, this);
  return pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void Connection::retry_later() {
  if (retry_ || closed_) return;
  // Waits grow as 100, 200, 400, 800, 1600 and then 2000 ms, and start over once the server is
  // back.
  backoff_ = backoff_ == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
  retry_ = after(backoff_, &Connection::retry_cb, this);
}

void Connection::retry_cb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* conn = static_cast<Connection*>(self);
  api->time_free(e);
  // Forgotten once freed, so that cancel() cannot free it again and retry_later() can set a new
  // timer.
  conn->retry_ = nullptr;
  if (conn->closed_) return;
  if (!conn->connect_context()) conn->retry_later();
}

pa_time_event* Connection::after(pa_usec_t usec,
                                 void (*cb)(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*),
                                 void* data) {
  return pa_context_rttime_new(ctx_, pa_rtclock_now() + usec, cb, data);
}

void Connection::cancel(pa_time_event*& e) {
  if (!e) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(e);
  e = nullptr;
}

void Connection::note(const std::string& line) const {
  if (notes_)
    notes_(line);
  else
    std::fprintf(stderr, "sound: %s\n", line.c_str());
}

Outcome<std::shared_ptr<Connection>> Connection::open(const std::string& client_name, Notes notes) {
  std::shared_ptr<Connection> c(new Connection());
  c->name_ = client_name;
  c->notes_ = std::move(notes);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return {Hr(E_OUTOFMEMORY, "could not make the sound server's main loop"), nullptr};
  if (!c->connect_context()) {
    if (!c->ctx_) return {Hr(E_OUTOFMEMORY, "could not make a sound server context"), nullptr};
    return {Hr(AUDCLNT_E_SERVICE_NOT_RUNNING,
               std::string("the sound server could not be reached: ") + pa_strerror(pa_context_errno(c->ctx_))),
            nullptr};
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0)
    return {Hr(E_FAIL, "the sound server's main loop would not start"), nullptr};
  // Declared after c, so on an early return the lock is released before the destructor stops the
  // loop.
  Lock lock(*c);
  for (;;) {
    pa_context_state_t st = pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st))
      return {Hr(AUDCLNT_E_SERVICE_NOT_RUNNING,
                 std::string("the sound server could not be reached: ") + pa_strerror(pa_context_errno(c->ctx_))),
              nullptr};
    // Gives up the lock while waiting. Other signals can end the wait too, so the state is read
    // again each time.
    pa_threaded_mainloop_wait(c->loop_);
  }
  // From here on state_cb treats a failure as a loss to recover from.
  c->established_ = true;
  (void)c->run([&] { return pa_context_get_server_info(c->ctx_, &Connection::server_cb, c.get()); });
  (void)c->run([&] {
    return pa_context_get_client_info(c->ctx_, pa_context_get_index(c->ctx_), &Connection::own_client_cb, c.get());
  });
  return {Hr::ok(), c};
}

Connection::~Connection() {
  if (loop_) {
    pa_threaded_mainloop_lock(loop_);
    close();
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_unlock(loop_);
    // Must come after the unlock: stopping waits for the loop's thread, which needs the lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  } else if (ctx_) {
    pa_context_unref(ctx_);
  }
}

// Needs the loop lock. Afterwards no hook is called and no reconnection starts, but the context
// itself stays connected.
void Connection::close() {
  closed_ = true;
  lost_ = nullptr;
  back_ = nullptr;
  cancel(retry_);
}

bool Connection::alive() { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

std::string Connection::error_text() { return pa_strerror(pa_context_errno(ctx_)); }

// Call with the loop lock held and not from the loop's thread. The callback must signal the loop
// or the wait may not end. True means the operation ended, not that it succeeded.
bool Connection::run(const std::function<pa_operation*()>& start) {
  pa_operation* op = start();
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
  return true;
}

void Connection::on_lost(std::function<void(const std::string&)> fn) { lost_ = std::move(fn); }
void Connection::on_back(std::function<void()> fn) { back_ = std::move(fn); }

// ---- the clients' shared part ------------------------------------------------------

QueuedClient::QueuedClient(std::shared_ptr<Connection> c)
    : conn_(std::move(c)), queue_(std::make_shared<PacketQueue>()) {}

void QueuedClient::follow_server() {
  Connection::Lock lock(*conn_);
  // The hooks keep a bare this, so they must be cleared through end_connection() before the client
  // goes away.
  conn_->on_lost([this](const std::string& why) {
    queue_->invalidate(Hr(AUDCLNT_E_DEVICE_INVALIDATED, "the sound server went away: " + why));
    lost();
  });
  conn_->on_back([this] { back(); });
}

Hr QueuedClient::accept(uint32_t flags, int64_t duration) {
  event_callback_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  // Multiplied before dividing to keep fractions of a second: half a second of ticks gives kRate /
  // 2 frames. Zero or a negative duration gets a fifth of a second.
  queue_->set_capacity(duration > 0 ? uint64_t(duration) * kRate / kTicksPerSecond : kRate / 5);
  initialized_ = true;
  return Hr::ok();
}

Hr QueuedClient::set_event_handle(std::shared_ptr<Event> e) {
  if (!initialized_) return Hr(AUDCLNT_E_NOT_INITIALIZED, "the client is not initialised");
  if (!event_callback_) return Hr(E_INVALIDARG, "the stream was not made for events");
  queue_->set_event(std::move(e));
  has_event_ = true;
  return Hr::ok();
}

Outcome<std::shared_ptr<CaptureClient>> QueuedClient::get_capture_client() {
  if (!initialized_) return {Hr(AUDCLNT_E_NOT_INITIALIZED, "the client is not initialised"), nullptr};
  // Every capture client made here shares the one queue, and so its single held packet.
  return {Hr::ok(), queue_capture_client(queue_)};
}

Hr QueuedClient::check_start() const {
  if (!initialized_) return Hr(AUDCLNT_E_NOT_INITIALIZED, "the client is not initialised");
  if (event_callback_ && !has_event_) return Hr(AUDCLNT_E_EVENTHANDLE_NOT_SET, "no event handle was set");
  return Hr::ok();
}

void QueuedClient::end_connection() {
  Connection::Lock lock(*conn_);
  // Closed before disconnecting, so that state_cb does not take the deliberate end for a loss and
  // reconnect.
  conn_->close();
  pa_context_disconnect(conn_->context());
}

pa_sample_spec s16_spec(uint16_t channels) {
  pa_sample_spec s;
  s.format = PA_SAMPLE_S16LE;
  s.rate = kRate;
  s.channels = static_cast<uint8_t>(channels);
  return s;
}

pa_buffer_attr record_attr(uint16_t channels) {
  pa_buffer_attr a;
  // All ones leaves a field to the server's default; only the fragment size matters here.
  a.maxlength = static_cast<uint32_t>(-1);
  a.tlength = static_cast<uint32_t>(-1);
  a.prebuf = static_cast<uint32_t>(-1);
  a.minreq = static_cast<uint32_t>(-1);
  // In bytes: at a kRate of 48,000 with two channels, 480 frames of 4 bytes make 1920.
  a.fragsize = kRate / 100 * 2 * channels;  // 10 ms
  return a;
}

}  // namespace platform::audio::pulse
