#pragma once
// Pieces the PulseAudio backend's clients share: the packet queue that a
// capture client reads, and one connection to the sound server (a threaded
// main loop and its context).

#include <pulse/pulseaudio.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace platform::audio::pulse {

constexpr uint32_t kRate = 48'000;
constexpr uint64_t kTicksPerSecond = 10'000'000;  // performance-counter frequency of this backend

struct QueuedPacket {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;
  uint64_t qpc_position = 0;
};

// Packets waiting for the capture thread. The server's side pushes, the capture
// client takes them one GetBuffer/ReleaseBuffer pair at a time. Holds at most
// the client's buffer duration; the oldest packets go first when it is full and
// the next packet handed out carries the discontinuity flag.
class PacketQueue {
 public:
  void set_event(std::shared_ptr<Event> e);
  void set_capacity(uint64_t frames);
  void push(QueuedPacket p);
  // The server is gone: every later call fails with `why`.
  void invalidate(Status why);

  Outcome<uint32_t> next_size();
  Outcome<CaptureBuffer> get();
  Status release(uint32_t frames);

 private:
  std::mutex m_;
  std::shared_ptr<Event> event_;
  std::deque<QueuedPacket> packets_;
  uint64_t frames_ = 0, capacity_ = kRate / 5;
  bool dropped_ = false;
  std::optional<QueuedPacket> held_;
  std::optional<Status> invalid_;
};

std::shared_ptr<CaptureClient> queue_capture_client(std::shared_ptr<PacketQueue> q);

// One connection to the sound server. Calls on the context are made with the
// main loop locked (Lock); callbacks run on the main loop's thread.
class Connection {
 public:
  // Connects (PULSE_SERVER or the user's server; never starts one). The
  // failure's message names the server's error.
  static Outcome<std::shared_ptr<Connection>> open(const std::string& client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  bool alive();  // with the loop locked
  std::string error_text();  // the context's last error, with the loop locked

  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Runs an operation started by `start` (with the loop locked) to its end; the
  // operation's callback must call `signal()`. False when it could not start.
  bool run(const std::function<pa_operation*()>& start);
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Called on the main loop's thread when the context fails or ends.
  void on_lost(std::function<void(const std::string&)> fn);

 private:
  Connection() = default;
  static void state_cb(pa_context* c, void* self);
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::function<void(const std::string&)> lost_;
};

// What both clients share: the connection, the queue their capture client
// reads (invalidated when the server goes), and the checks of Initialize,
// SetEventHandle, GetService and Start.
class QueuedClient : public AudioClient {
 public:
  explicit QueuedClient(std::shared_ptr<Connection> c);
  Status set_event_handle(std::shared_ptr<Event> e) override;
  Outcome<std::shared_ptr<CaptureClient>> get_capture_client() override;

 protected:
  // Takes the stream flags and the buffer duration of an Initialize whose format was accepted.
  Status accept(uint32_t flags, int64_t duration);
  // Whether Start may go on.
  Status check_start() const;
  // Ends the connection, so that no callback runs on the client once it is gone;
  // the derived client calls it in its destructor after stopping.
  void end_connection();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<PacketQueue> queue_;
  bool initialized_ = false, event_callback_ = false, has_event_ = false;
};

// A record stream's parameters: 16-bit PCM at 48,000 Hz, fragments of 10 ms.
pa_sample_spec s16_spec(uint16_t channels);
pa_buffer_attr record_attr(uint16_t channels);

}  // namespace platform::audio::pulse
