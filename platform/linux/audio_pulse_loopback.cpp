// Process loopback on PulseAudio: every sink input of the target's process
// tree is recorded through its sink's monitor, restricted to that sink input,
// in the sink's own channel map, folded to the client's channels, and the
// recordings are mixed into the packets the capture client hands out. A sink
// input's process is the one the server vouches for
// (PipeWire's `pipewire.sec.pid`, from the socket's peer) where there is one,
// else the `application.process.id` of the sink input or of its client (a
// native PipeWire stream has it on its client only). When the server goes
// away the capture fails until it is back; then the tree's sink inputs are
// looked up again.
//
// The mix's timeline is the system's monotonic clock, counted in frames from
// the start: a packet's counter position is the instant the server rendered
// its first frame into the sink's mix (when the game's sound was made; the
// sink's own output latency, a headset's or a network sink's, is the
// listener's and not the game's). Each recording's samples are placed on that
// timeline at the instant the monitor recorded them, from the server's timing
// of the recording (its read index against what the monitor has recorded, at
// the instant the server took those figures), and follow the server's clock
// from there (audio_pulse_timeline.h). The mix (audio_pulse_mix.h) hands a
// stretch out as soon as the fragments over it of every recording that is
// giving sound have come (it runs as each fragment comes, and on a timer for
// what the clock or the wait bound makes due); a recording that has nothing
// for a stretch adds silence there, and samples that come after their place
// was mixed are dropped.

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/audio_pulse_core.h"
#include "platform/linux/audio_pulse_downmix.h"
#include "platform/linux/audio_pulse_mix.h"
#include "platform/linux/audio_pulse_stamp.h"
#include "platform/linux/audio_pulse_timeline.h"
#include "platform/process.h"

namespace platform::audio::pulse {

namespace {

constexpr pa_usec_t kTick = 5'000;       // µs between mixes at the most
constexpr pa_usec_t kLeastTick = 1'000;  // and at the least
constexpr int kMaxRetries = 20;          // recordings of one sink input the server may end

struct Recording {
  pa_stream* stream = nullptr;
  uint32_t sink = PA_INVALID_INDEX;  // the sink whose monitor it records
  Downmix downmix;
  std::vector<float> floats;    // one fragment, aligned
  std::vector<int16_t> folded;  // that fragment in the client's channels
  PlacedSamples placed{2};
  bool dead = false;
  bool removed = false;  // its sink input is gone: not asked about again
};

// A process id written as text; nothing when it is not one.
std::optional<uint32_t> pid_of(const pa_proplist* props, const char* key) {
  return props ? parse_pid(pa_proplist_gets(props, key)) : std::nullopt;
}

constexpr const char* kServerPid = "pipewire.sec.pid";

class LoopbackClient final : public QueuedClient {
 public:
  LoopbackClient(std::shared_ptr<Connection> c, uint32_t target, std::shared_ptr<const base::Clock> clock)
      : QueuedClient(std::move(c)), target_(target), clock_(std::move(clock)) {
    follow_server();
  }
  ~LoopbackClient() override {
    (void)stop();
    end_connection();
  }

  Hr initialize(ShareMode mode, uint32_t flags, int64_t duration, int64_t, const WaveFormat& f) override {
    if (initialized_) return Hr(AUDCLNT_E_ALREADY_INITIALIZED, "the client is already initialised");
    if (mode != ShareMode::Shared || !(flags & AUDCLNT_STREAMFLAGS_LOOPBACK))
      return Hr(E_INVALIDARG, "process loopback is a shared loopback stream");
    if (f.format_tag != WAVE_FORMAT_PCM || f.bits_per_sample != 16 || f.samples_per_sec != kRate || f.channels < 1 ||
        f.channels > 2 || f.block_align != f.channels * 2)
      return Hr(AUDCLNT_E_UNSUPPORTED_FORMAT, "the sound server is asked for 16-bit PCM at 48000 Hz only");
    channels_ = f.channels;
    return accept(flags, duration);
  }

  Outcome<WaveFormat> get_mix_format() override { return {Hr::ok(), pcm16_format(kRate, 2)}; }

  Hr start() override {
    if (Hr st = check_start(); !st.is_ok()) return st;
    Connection::Lock lock(*conn_);
    if (running_) return Hr(AUDCLNT_E_NOT_STOPPED, "the client is already started");
    if (!conn_->alive()) return Hr(AUDCLNT_E_DEVICE_INVALIDATED, "the sound server went away: " + conn_->error_text());
    pa_context* ctx = conn_->context();
    pa_context_set_subscribe_callback(ctx, &LoopbackClient::on_event, this);
    if (!conn_->run(
            [&] { return pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, &signal_cb, conn_.get()); }))
      return Hr(AUDCLNT_E_SERVICE_NOT_RUNNING, "the sound server would not report its streams: " + conn_->error_text());
    running_ = true;
    mix_ = Mix(channels_);
    mix_.start(clock_->perf_100ns());
    pa_operation* op = pa_context_get_sink_input_info_list(ctx, &LoopbackClient::on_sink_input, this);
    if (op) pa_operation_unref(op);
    timer_ = conn_->after(kTick, &LoopbackClient::on_tick, this);
    return Hr::ok();
  }

  Hr stop() override {
    Connection::Lock lock(*conn_);
    if (!running_) return Hr::ok();
    running_ = false;
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    conn_->cancel(timer_);
    forget_streams();
    conn_->note("the game's sound kept to its play times: " + mix_.figures());
    return Hr::ok();
  }

 private:
  static void signal_cb(pa_context*, int, void* conn) { static_cast<Connection*>(conn)->signal(); }

  // Everything of the server's that the client holds: recordings and lookups.
  void forget_streams() {
    for (auto& l : lookups_) {
      pa_operation_cancel(l.op);
      pa_operation_unref(l.op);
    }
    lookups_.clear();
    for (auto& [index, r] : recordings_) {
      mix_.count(r.placed);
      close_stream(r);
    }
    recordings_.clear();
    retries_.clear();
  }

  // The server went away: its streams and indexes mean nothing any more. The
  // mix goes on with the clock (its packets are dropped while the queue fails).
  void lost() override { forget_streams(); }

  // It is back: the same tree's sink inputs, looked up anew.
  void back() override {
    if (!running_) return;
    pa_context* ctx = conn_->context();
    pa_context_set_subscribe_callback(ctx, &LoopbackClient::on_event, this);
    if (pa_operation* op = pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
      pa_operation_unref(op);
    if (pa_operation* op = pa_context_get_sink_input_info_list(ctx, &LoopbackClient::on_sink_input, this))
      pa_operation_unref(op);
    queue_->restore();
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t t, uint32_t index, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    if (!me->running_ || (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    uint32_t kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // Its recording ends at once (the index may soon be another stream's).
      me->drop_lookups(index);
      me->retries_.erase(index);
      auto it = me->recordings_.find(index);
      if (it != me->recordings_.end()) {
        close_stream(it->second);
        it->second.dead = it->second.removed = true;
      }
      return;
    }
    pa_operation* op = pa_context_get_sink_input_info(ctx, index, &LoopbackClient::on_sink_input, self);
    if (op) pa_operation_unref(op);
  }

  // A lookup in flight: the sink input's client (for its process), then its sink.
  // Its answers belong to the sink input it was started for, so it is dropped
  // (and its answer never read) when that sink input is removed: the server may
  // give the index to another stream before the answer comes.
  struct Lookup {
    LoopbackClient* me = nullptr;
    uint32_t input = PA_INVALID_INDEX, sink = PA_INVALID_INDEX;
    std::optional<uint32_t> own_pid;  // what the sink input says of itself
    pa_channel_map stream_map{};
    pa_operation* op = nullptr;
  };

  Lookup& new_lookup(const Lookup& l) {
    lookups_.push_back(l);
    return lookups_.back();
  }
  void drop_lookups(uint32_t input) {
    for (auto it = lookups_.begin(); it != lookups_.end();) {
      if (it->input != input) {
        ++it;
        continue;
      }
      if (it->op) {
        pa_operation_cancel(it->op);
        pa_operation_unref(it->op);
      }
      it = lookups_.erase(it);
    }
  }
  void end_lookup(Lookup* l) {
    for (auto it = lookups_.begin(); it != lookups_.end(); ++it)
      if (&*it == l) {
        if (it->op) pa_operation_unref(it->op);
        lookups_.erase(it);
        return;
      }
  }

  // A sink input listed or announced: record it when it belongs to the tree.
  static void on_sink_input(pa_context* ctx, const pa_sink_input_info* info, int eol, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    if (eol || !info || !me->running_) return;
    // Known already, unless its sink changed (PipeWire links a new stream to
    // its sink a little after announcing it; a stream may also be moved).
    auto known = me->recordings_.find(info->index);
    if (known != me->recordings_.end() && !known->second.dead && known->second.sink == info->sink) return;
    Lookup l;
    l.me = me;
    l.input = info->index;
    l.sink = info->sink;
    l.own_pid = pid_of(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    l.stream_map = info->channel_map;
    if (auto vouched = me->vouched_pid(info->proplist)) {
      me->consider(ctx, l, *vouched);
      return;
    }
    if (info->client == PA_INVALID_INDEX) {
      if (l.own_pid) me->consider(ctx, l, *l.own_pid);
      return;
    }
    Lookup& pending = me->new_lookup(l);
    pending.op = pa_context_get_client_info(ctx, info->client, &LoopbackClient::on_client, &pending);
    if (!pending.op) me->end_lookup(&pending);
  }

  static void on_client(pa_context* ctx, const pa_client_info* info, int eol, void* data) {
    auto* l = static_cast<Lookup*>(data);
    LoopbackClient* me = l->me;
    if (!eol) {
      if (!me->running_) return;
      std::optional<uint32_t> pid = info ? me->vouched_pid(info->proplist) : std::nullopt;
      if (!pid) pid = l->own_pid;
      if (!pid && info) pid = pid_of(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (pid) me->consider(ctx, *l, *pid);
      return;
    }
    if (eol < 0 && me->running_ && l->own_pid) me->consider(ctx, *l, *l->own_pid);  // no such client
    me->end_lookup(l);
  }

  // The pid the server took from the socket's peer, unless that peer is the
  // server's own PulseAudio relay.
  std::optional<uint32_t> vouched_pid(const pa_proplist* props) const {
    auto pid = pid_of(props, kServerPid);
    if (pid && pid == conn_->relay_pid()) return std::nullopt;
    return pid;
  }

  void consider(pa_context* ctx, const Lookup& l, uint32_t pid) {
    if (!process_in_tree(pid, target_)) return;
    auto known = recordings_.find(l.input);
    if (known != recordings_.end()) {
      if (!known->second.dead && known->second.sink == l.sink) return;
      close_stream(known->second);
      recordings_.erase(known);
    }
    recordings_[l.input].sink = l.sink;  // a place held while the sink is looked up
    Lookup& pending = new_lookup(l);
    pending.op = pa_context_get_sink_info_by_index(ctx, l.sink, &LoopbackClient::on_sink, &pending);
    if (!pending.op) {
      recordings_[l.input].dead = true;
      end_lookup(&pending);
    }
  }

  static void on_sink(pa_context* ctx, const pa_sink_info* info, int eol, void* data) {
    auto* look = static_cast<Lookup*>(data);
    LoopbackClient* me = look->me;
    if (eol) {
      auto it = me->recordings_.find(look->input);
      if (it != me->recordings_.end() && !it->second.stream) it->second.dead = true;  // no such sink
      me->end_lookup(look);
      return;
    }
    auto it = me->recordings_.find(look->input);
    if (!me->running_ || !info || it == me->recordings_.end() || it->second.stream || it->second.sink != info->index)
      return;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kRate;
    spec.channels = info->channel_map.channels;
    pa_stream* s = pa_stream_new(ctx, "game sound", &spec, &info->channel_map);
    if (!s) {
      it->second.dead = true;
      return;
    }
    it->second.downmix = Downmix(info->channel_map, look->stream_map, me->channels_, me->conn_->pipewire());
    it->second.placed = PlacedSamples(me->channels_);
    pa_buffer_attr attr = record_attr(1);
    attr.fragsize = kRate / 100 * 4 * spec.channels;  // 10 ms
    if (pa_stream_set_monitor_stream(s, look->input) < 0) {
      pa_stream_unref(s);
      it->second.dead = true;
      return;
    }
    it->second.stream = s;
    pa_stream_set_read_callback(s, &LoopbackClient::on_read, me);
    pa_stream_set_state_callback(s, &LoopbackClient::on_state, me);
    // Timing kept up to date: each fragment's play instant is read from it.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s, info->monitor_source_name, &attr, flags) < 0) it->second.dead = true;
  }

  Recording* recording_of(pa_stream* s) {
    for (auto& [index, r] : recordings_)
      if (r.stream == s) return &r;
    return nullptr;
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
      if (Recording* r = me->recording_of(s)) r->dead = true;
  }

  // The timeline position (frames, fractional) at which the first frame now
  // readable was rendered into the sink's mix (audio_pulse_stamp.h).
  double play_position(pa_stream* s, size_t frame_bytes) const {
    return mix_.position_of(taken_at(s, frame_bytes, clock_->perf_100ns()));
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    Recording* r = me->recording_of(s);
    const size_t frame_bytes = r ? size_t(r->downmix.in_channels()) * 4 : 0;
    double at = me->play_position(s, frame_bytes);
    if (r) r->placed.heard(int64_t(me->mix_.position_of(me->clock_->perf_100ns())));
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (r && frame_bytes > 0) {
        size_t frames = n / frame_bytes;
        if (!data) {
          r->placed.put(at, nullptr, frames);  // a hole
        } else if (frames > 0) {
          // The peeked bytes are not promised to be aligned for floats.
          r->floats.resize(frames * r->downmix.in_channels());
          std::memcpy(r->floats.data(), data, r->floats.size() * 4);
          r->folded.clear();
          r->downmix.apply(r->floats.data(), frames, r->folded);
          r->placed.put(at, r->folded.data(), frames);
        }
        at += double(frames);
      }
      pa_stream_drop(s);
    }
    if (me->running_) me->hand_out();
  }

  static void close_stream(Recording& r) {
    if (!r.stream) return;
    pa_stream_set_read_callback(r.stream, nullptr, nullptr);
    pa_stream_set_state_callback(r.stream, nullptr, nullptr);
    if (pa_stream_get_state(r.stream) == PA_STREAM_READY || pa_stream_get_state(r.stream) == PA_STREAM_CREATING)
      pa_stream_disconnect(r.stream);
    pa_stream_unref(r.stream);
    r.stream = nullptr;
  }

  // The mix, then again when its next packet falls due (within kLeastTick and kTick).
  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    me->mix();
    const int64_t wait =
        (me->mix_.next_due(me->clock_->perf_100ns(), me->each_recording()) - me->clock_->perf_100ns()) / 10;
    const auto delay = static_cast<pa_usec_t>(std::clamp<int64_t>(wait, kLeastTick, kTick));
    pa_context_rttime_restart(me->conn_->context(), e, pa_rtclock_now() + delay);
  }

  Mix::Recordings each_recording() {
    return [this](const std::function<void(PlacedSamples&)>& each) {
      for (auto& [index, r] : recordings_) each(r.placed);
    };
  }

  // What is due now, into the queue.
  void hand_out() {
    while (auto p = mix_.next(clock_->perf_100ns(), each_recording())) queue_->push(std::move(*p));
  }

  // The recordings that have ended let go, then one packet of everything that is due.
  void mix() {
    for (auto it = recordings_.begin(); it != recordings_.end();) {
      if (!it->second.dead) {
        ++it;
        continue;
      }
      // The server may end a recording while its sink input plays on (when the
      // sink is set up anew, say): ask about the sink input again, a few times.
      uint32_t index = it->first;
      const bool removed = it->second.removed;
      mix_.count(it->second.placed);
      close_stream(it->second);
      it = recordings_.erase(it);
      if (!removed && ++retries_[index] <= kMaxRetries) {
        pa_operation* op =
            pa_context_get_sink_input_info(conn_->context(), index, &LoopbackClient::on_sink_input, this);
        if (op) pa_operation_unref(op);
      }
    }
    hand_out();
  }

  const uint32_t target_;
  std::shared_ptr<const base::Clock> clock_;
  uint16_t channels_ = 2;
  // On the main loop's thread (or under its lock).
  bool running_ = false;
  pa_time_event* timer_ = nullptr;
  Mix mix_{2};
  std::map<uint32_t, Recording> recordings_;
  std::list<Lookup> lookups_;
  std::map<uint32_t, int> retries_;  // of the sink inputs recorded, while they last
};

}  // namespace

std::shared_ptr<AudioClient> make_loopback_client(std::shared_ptr<Connection> c, uint32_t target,
                                                  std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<LoopbackClient>(std::move(c), target, std::move(clock));
}

}  // namespace platform::audio::pulse
