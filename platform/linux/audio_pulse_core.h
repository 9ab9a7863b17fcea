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
  // The server or the input is gone: every call fails with `why` (waiting packets
  // are dropped) until `restore`, after which the next packet carries the
  // discontinuity flag.
  void invalidate(Hr why);
  void restore();

  Outcome<uint32_t> next_size();
  Outcome<CaptureBuffer> get();
  Hr release(uint32_t frames);

 private:
  std::mutex m_;
  std::shared_ptr<Event> event_;
  std::deque<QueuedPacket> packets_;
  uint64_t frames_ = 0, capacity_ = kRate / 5;
  bool dropped_ = false;
  std::optional<QueuedPacket> held_;
  std::optional<Hr> invalid_;
};

std::shared_ptr<CaptureClient> queue_capture_client(std::shared_ptr<PacketQueue> q);

// A process id the server wrote as text: decimal digits only, 1 to the largest
// pid_t; nothing for anything else (signs, spaces, a wrapped "-N").
std::optional<uint32_t> parse_pid(const char* text);

// Where the backend's few lines about the server go (lost, back).
using Notes = std::function<void(const std::string&)>;

// One connection to the sound server. Calls on the context are made with the
// main loop locked (Lock); callbacks run on the main loop's thread.
//
// When the server goes away after the connection was made, the connection
// says so once (on_lost, and a note), then keeps trying to reach the server
// again, 100 ms after the loss and then at doubling intervals up to 2 s; once
// it is back it says so (a note, then on_back) with a new context in place.
class Connection {
 public:
  // Connects (PULSE_SERVER or the user's server; never starts one). The
  // failure's message names the server's error.
  static Outcome<std::shared_ptr<Connection>> open(const std::string& client_name, Notes notes = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  // The current context (a new one after each reconnection).
  pa_context* context() const { return ctx_; }
  bool alive();  // with the loop locked
  // Whether the server is PipeWire's PulseAudio server (as of the last connection).
  bool pipewire() const { return pipewire_; }
  // The pid the server vouches for on this connection's own client when it is
  // not this process: the server's PulseAudio relay (pipewire-pulse), which
  // every PulseAudio client of PipeWire shows as its `pipewire.sec.pid`.
  std::optional<uint32_t> relay_pid() const { return relay_pid_; }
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
  // Called on the main loop's thread when the server goes away, and when it is
  // back (with the loop locked).
  void on_lost(std::function<void(const std::string&)> fn);
  void on_back(std::function<void()> fn);
  // No more callbacks and no more reconnecting; with the loop locked.
  void close();
  // A note, with the loop locked or not.
  void note(const std::string& line) const;
  // A one-shot timer on the main loop after `usec` (with the loop locked).
  pa_time_event* after(pa_usec_t usec, void (*cb)(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*),
                       void* data);
  void cancel(pa_time_event*& e);

 private:
  Connection() = default;
  static void state_cb(pa_context* c, void* self);
  static void retry_cb(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  static void server_cb(pa_context* c, const pa_server_info* info, void* self);
  static void own_client_cb(pa_context* c, const pa_client_info* info, int eol, void* self);
  void learn_server();
  bool connect_context();
  void retry_later();
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::string name_;
  Notes notes_;
  std::function<void(const std::string&)> lost_;
  std::function<void()> back_;
  // On the main loop's thread (or under its lock).
  bool established_ = false, lost_now_ = false, closed_ = false, pipewire_ = false;
  pa_time_event* retry_ = nullptr;
  pa_usec_t backoff_ = 0;
  std::optional<uint32_t> relay_pid_;
};

// What both clients share: the connection, the queue their capture client
// reads (failing while the server is gone), and the checks of Initialize,
// SetEventHandle, GetService and Start.
class QueuedClient : public AudioClient {
 public:
  explicit QueuedClient(std::shared_ptr<Connection> c);
  // Hooks the connection's loss and return to `lost` and `back`; the derived
  // client calls it once it is made.
  void follow_server();
  Hr set_event_handle(std::shared_ptr<Event> e) override;
  Outcome<std::shared_ptr<CaptureClient>> get_capture_client() override;

 protected:
  // Takes the stream flags and the buffer duration of an Initialize whose format was accepted.
  Hr accept(uint32_t flags, int64_t duration);
  // Whether Start may go on.
  Hr check_start() const;
  // Ends the connection, so that no callback runs on the client once it is gone;
  // the derived client calls it in its destructor after stopping.
  void end_connection();
  // On the main loop's thread: the server went away (the old context's streams
  // are to be let go), and it is back (the new context is ready).
  virtual void lost() {}
  virtual void back() {}

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<PacketQueue> queue_;
  bool initialized_ = false, event_callback_ = false, has_event_ = false;
};

// The process loopback's client on a connection: the sound of `target`'s process tree.
std::shared_ptr<AudioClient> make_loopback_client(std::shared_ptr<Connection> c, uint32_t target,
                                                  std::shared_ptr<const base::Clock> clock);

// A record stream's parameters: 16-bit PCM at 48,000 Hz, fragments of 10 ms.
pa_sample_spec s16_spec(uint16_t channels);
pa_buffer_attr record_attr(uint16_t channels);

}  // namespace platform::audio::pulse
