// Capture endpoints on PulseAudio: the sources that are not monitors. An
// endpoint's client records its source as 16-bit PCM at 48,000 Hz in one or
// two channels (the server converts), one packet per fragment. When the input
// goes away (unplugged) or the server does, the capture fails until a source
// of the same name can be recorded again: tried 100 ms later, then at
// doubling intervals up to 2 s, and at once when the server is back.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/linux/audio_pulse_core.h"
#include "platform/linux/audio_pulse_stamp.h"
#include "platform/linux/audio_pulse_timeline.h"

namespace platform::audio::pulse {

Outcome<std::shared_ptr<ActivateOperation>> activate_process_loopback(
    const std::string& path, const ActivationParams& params, std::shared_ptr<ActivateCompletionHandler> handler,
    std::shared_ptr<const base::Clock> clock, Notes notes);

namespace {

constexpr pa_usec_t kFirstRetry = 100'000;  // µs
constexpr pa_usec_t kLastRetry = 2'000'000;

constexpr uint32_t kPacketFrames = 480;  // 10 ms

struct SourceFacts {
  std::string name, description;
  uint16_t channels = 2;
};

class SourceClient final : public QueuedClient {
 public:
  SourceClient(std::shared_ptr<Connection> c, SourceFacts facts, std::shared_ptr<const base::Clock> clock)
      : QueuedClient(std::move(c)), facts_(std::move(facts)), clock_(std::move(clock)) {
    follow_server();
  }
  ~SourceClient() override {
    (void)stop();
    end_connection();
  }

  Outcome<WaveFormat> get_mix_format() override { return {Hr::ok(), mix_format()}; }

  Hr initialize(ShareMode mode, uint32_t flags, int64_t duration, int64_t, const WaveFormat& f) override {
    if (initialized_) return Hr(AUDCLNT_E_ALREADY_INITIALIZED, "the client is already initialised");
    if (mode != ShareMode::Shared) return Hr(E_INVALIDARG, "sound inputs are shared");
    if (!(f == mix_format())) return Hr(AUDCLNT_E_UNSUPPORTED_FORMAT, "the input is read in its mix format only");
    return accept(flags, duration);
  }

  Hr start() override {
    if (Hr st = check_start(); !st.is_ok()) return st;
    Connection::Lock lock(*conn_);
    if (running_) return Hr(AUDCLNT_E_NOT_STOPPED, "the client is already started");
    Hr refused;
    if (!open_stream()) {
      refused = Hr(AUDCLNT_E_DEVICE_INVALIDATED, "the sound server refused the recording: " + conn_->error_text());
    } else {
      for (;;) {
        pa_stream_state_t st = pa_stream_get_state(stream_);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
          refused = Hr(AUDCLNT_E_DEVICE_INVALIDATED, "the sound server refused the recording: " + conn_->error_text());
          break;
        }
        pa_threaded_mainloop_wait(conn_->loop());
      }
    }
    if (!refused.is_ok()) {
      close();
      return refused;
    }
    running_ = true;
    return Hr::ok();
  }

  Hr stop() override {
    Connection::Lock lock(*conn_);
    running_ = false;
    conn_->cancel(retry_);
    close();
    return Hr::ok();
  }

 private:
  WaveFormat mix_format() const { return pcm16_format(kRate, facts_.channels); }

  // Starts a recording of the source by its name; false when it cannot start.
  bool open_stream() {
    pa_sample_spec spec = s16_spec(facts_.channels);
    stream_ = pa_stream_new(conn_->context(), "capture card sound", &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &SourceClient::on_state, this);
    pa_stream_set_read_callback(stream_, &SourceClient::on_read, this);
    pa_buffer_attr attr = record_attr(facts_.channels);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    return pa_stream_connect_record(stream_, facts_.name.c_str(), &attr, flags) >= 0;
  }

  void close() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // The recording ended while the client runs: fail until it can be made again.
  void gone(const std::string& why) {
    close();
    if (!waiting_) {
      waiting_ = true;
      queue_->invalidate(Hr(AUDCLNT_E_DEVICE_INVALIDATED, why));
      conn_->note("the sound input " + facts_.name + " went away; waiting for it");
    }
    restart_timeline();
    if (conn_->alive()) retry_later();
  }

  // The recording starts again after a break: its times are placed afresh
  // (forward, past the break) and its first packet says there was a break.
  void restart_timeline() {
    placed_ = PlacedSamples(facts_.channels);
    hole_ = true;
  }

  void retry_later() {
    if (retry_) return;
    backoff_ = backoff_ == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
    retry_ = conn_->after(backoff_, &SourceClient::retry_cb, this);
  }

  static void retry_cb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* me = static_cast<SourceClient*>(self);
    api->time_free(e);
    me->retry_ = nullptr;
    if (!me->running_ || me->stream_ || !me->conn_->alive()) return;
    if (!me->open_stream()) me->gone("the sound input went away");
  }

  void lost() override {
    if (!running_) return;
    conn_->cancel(retry_);
    close();
    waiting_ = true;  // the connection's loss has failed the queue already
    restart_timeline();
  }

  void back() override {
    if (!running_ || stream_) return;
    backoff_ = 0;
    if (!open_stream()) gone("the sound input went away");
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<SourceClient*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (me->running_ && st == PA_STREAM_READY && me->waiting_) {
      me->waiting_ = false;
      me->backoff_ = 0;
      me->queue_->restore();
      if (me->conn_->alive()) me->conn_->note("the sound input " + me->facts_.name + " is back");
    }
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && s == me->stream_) {
      if (!me->running_)
        me->queue_->invalidate(Hr(AUDCLNT_E_DEVICE_INVALIDATED, "the sound input went away"));
      else if (me->conn_->alive())
        me->gone("the sound input went away");
    }
    me->conn_->signal();
  }

  // Fragments come in the server's sizes. Each is placed at the instant its
  // first frame was taken, from the server's own timing of the recording, as
  // the loopback's are (audio_pulse_stamp.h: it covers a source that hands over
  // its data in blocks, and a figure past the timeline's bound is not
  // believed), and follows the input's clock from there as the
  // loopback's recordings do (audio_pulse_timeline.h): the times keep within
  // the same few milliseconds of the stamps, a stall leaves silence, and they
  // never go back. They go out as 10 ms packets as soon as they are laid out.
  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<SourceClient*>(self);
    const size_t frame_bytes = size_t(me->facts_.channels) * 2;
    const int64_t now = me->clock_->perf_100ns();
    if (!me->started_) {
      me->origin_ = now;
      me->started_ = true;
    }
    const int64_t taken = taken_at(s, frame_bytes, now);
    double at = double(taken - me->origin_) * kRate / double(kTicksPerSecond);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      const size_t frames = n / frame_bytes;
      if (frames > 0) {
        if (data) {
          me->samples_.resize(frames * me->facts_.channels);
          std::memcpy(me->samples_.data(), data, frames * frame_bytes);
          me->placed_.put(at, me->samples_.data(), frames);
        } else {
          me->hole_ = true;  // the server dropped data: silence in its place
          me->placed_.put(at, nullptr, frames);
        }
        at += double(frames);
      }
      pa_stream_drop(s);
    }
    while (me->placed_.ready() >= kPacketFrames) {
      const int64_t start = me->placed_.start();
      me->sum_.assign(size_t(kPacketFrames) * me->facts_.channels, 0);
      (void)me->placed_.take(start, kPacketFrames, me->sum_.data());
      QueuedPacket p;
      p.frames = kPacketFrames;
      p.bytes.resize(me->sum_.size() * 2);
      for (size_t i = 0; i < me->sum_.size(); ++i) {
        auto v = int16_t(std::clamp(me->sum_[i], -32768, 32767));
        std::memcpy(&p.bytes[i * 2], &v, 2);
      }
      if (me->hole_) p.flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      me->hole_ = false;
      p.device_position = me->position_;
      p.qpc_position = uint64_t(std::max<int64_t>(me->origin_ + start * int64_t(kTicksPerSecond) / kRate, 0));
      me->position_ += kPacketFrames;
      me->queue_->push(std::move(p));
    }
  }

  SourceFacts facts_;
  std::shared_ptr<const base::Clock> clock_;
  // On the main loop's thread (or under its lock).
  pa_stream* stream_ = nullptr;
  bool running_ = false, waiting_ = false;
  pa_time_event* retry_ = nullptr;
  pa_usec_t backoff_ = 0;
  PlacedSamples placed_{facts_.channels};
  std::vector<int16_t> samples_;  // one fragment, aligned
  std::vector<int32_t> sum_;      // one packet
  bool hole_ = false, started_ = false;
  uint64_t position_ = 0;
  int64_t origin_ = 0;  // the counter at timeline frame 0
};

class SourceEndpoint final : public Endpoint {
 public:
  SourceEndpoint(SourceFacts f, std::shared_ptr<const base::Clock> clock, Notes notes)
      : f_(std::move(f)), clock_(std::move(clock)), notes_(std::move(notes)) {}
  Outcome<std::string> get_id() override { return {Hr::ok(), f_.name}; }
  Outcome<std::optional<std::string>> friendly_name() override { return {Hr::ok(), f_.description}; }
  Outcome<std::shared_ptr<AudioClient>> activate() override {
    // Each client has a connection of its own, so its callbacks end with it.
    auto conn = Connection::open("BrightTarn sound input", notes_);
    if (!conn.ok()) return {conn.status, nullptr};
    return {Hr::ok(), std::make_shared<SourceClient>(conn.value, f_, clock_)};
  }

 private:
  SourceFacts f_;
  std::shared_ptr<const base::Clock> clock_;
  Notes notes_;
};

class SourceCollection final : public EndpointCollection {
 public:
  SourceCollection(std::vector<SourceFacts> f, std::shared_ptr<const base::Clock> clock, Notes notes)
      : f_(std::move(f)), clock_(std::move(clock)), notes_(std::move(notes)) {}
  Outcome<uint32_t> count() override { return {Hr::ok(), static_cast<uint32_t>(f_.size())}; }
  Outcome<std::shared_ptr<Endpoint>> item(uint32_t i) override {
    if (i >= f_.size()) return {Hr(E_INVALIDARG, "past the last endpoint"), nullptr};
    return {Hr::ok(), std::make_shared<SourceEndpoint>(f_[i], clock_, notes_)};
  }

 private:
  std::vector<SourceFacts> f_;
  std::shared_ptr<const base::Clock> clock_;
  Notes notes_;
};

struct SourceQuery {
  Connection* conn;
  std::vector<SourceFacts> found;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  if (eol) {
    q->conn->signal();
    return;
  }
  if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors are not inputs
  SourceFacts f;
  f.name = info->name ? info->name : "";
  f.description = info->description ? info->description : "";
  f.channels = info->sample_spec.channels >= 2 ? 2 : 1;
  q->found.push_back(std::move(f));
}

class PulseEnumerator final : public DeviceEnumerator {
 public:
  PulseEnumerator(std::shared_ptr<Connection> c, std::shared_ptr<const base::Clock> clock, Notes notes)
      : conn_(std::move(c)), clock_(std::move(clock)), notes_(std::move(notes)) {}

  Outcome<std::shared_ptr<EndpointCollection>> enum_capture_endpoints() override {
    auto found = query(nullptr);
    if (!found.ok()) return {found.status, nullptr};
    return {Hr::ok(), std::make_shared<SourceCollection>(std::move(found.value), clock_, notes_)};
  }

  Outcome<std::shared_ptr<Endpoint>> get_device(const std::string& id) override {
    auto found = query(&id);
    if (!found.ok()) return {found.status, nullptr};
    if (found.value.empty()) return {Hr(E_NOTFOUND, "no sound input is called " + id), nullptr};
    return {Hr::ok(), std::make_shared<SourceEndpoint>(found.value.front(), clock_, notes_)};
  }

 private:
  Outcome<std::vector<SourceFacts>> query(const std::string* name) {
    SourceQuery q{conn_.get(), {}};
    Connection::Lock lock(*conn_);
    pa_context* ctx = conn_->context();
    bool ran = conn_->run([&] {
      return name ? pa_context_get_source_info_by_name(ctx, name->c_str(), &on_source, &q)
                  : pa_context_get_source_info_list(ctx, &on_source, &q);
    });
    if (!ran || !conn_->alive())
      return {Hr(AUDCLNT_E_SERVICE_NOT_RUNNING, "the sound server would not list its inputs: " + conn_->error_text()),
              {}};
    return {Hr::ok(), std::move(q.found)};
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<const base::Clock> clock_;
  Notes notes_;
};

class PulseSystem final : public AudioSystem {
 public:
  PulseSystem(std::shared_ptr<const base::Clock> clock, Notes notes)
      : clock_(std::move(clock)), notes_(std::move(notes)) {}
  Outcome<std::shared_ptr<ActivateOperation>> activate_audio_interface_async(
      const std::string& path, const ActivationParams& params,
      std::shared_ptr<ActivateCompletionHandler> handler) override {
    return activate_process_loopback(path, params, std::move(handler), clock_, notes_);
  }
  Outcome<std::shared_ptr<DeviceEnumerator>> create_device_enumerator() override {
    auto conn = Connection::open("BrightTarn sound inputs", notes_);
    if (!conn.ok()) return {conn.status, nullptr};
    return {Hr::ok(), std::make_shared<PulseEnumerator>(conn.value, clock_, notes_)};
  }

 private:
  std::shared_ptr<const base::Clock> clock_;
  Notes notes_;
};

}  // namespace

}  // namespace platform::audio::pulse

namespace platform::audio {

std::shared_ptr<AudioSystem> pulse_audio_system(std::shared_ptr<const base::Clock> clock,
                                                std::function<void(const std::string&)> notes) {
  return std::make_shared<pulse::PulseSystem>(clock ? std::move(clock) : base::system_clock_ptr(), std::move(notes));
}

}  // namespace platform::audio
