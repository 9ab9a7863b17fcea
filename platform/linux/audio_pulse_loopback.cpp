// Process loopback on PulseAudio: every sink input of the target's process
// tree is recorded through its sink's monitor, restricted to that sink input,
// in the sink's own channel map, folded to the client's channels, and the
// recordings are mixed on a 10 ms timer into the packets the capture client
// hands out. A sink input's process is the one the server vouches for
// (PipeWire's `pipewire.sec.pid`, from the socket's peer) where there is one,
// else the `application.process.id` of the sink input or of its client (a
// native PipeWire stream has it on its client only). When the server goes
// away the capture fails until it is back; then the tree's sink inputs are
// looked up again. The mix runs 30 ms behind the clock so that each
// recording's fragments have arrived; a recording that has nothing for a
// stretch adds silence there.

#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include <list>

#include "linux/audio_pulse_core.h"
#include "linux/audio_pulse_downmix.h"
#include "platform/process.h"

namespace platform::audio::pulse {

namespace {

constexpr pa_usec_t kTick = 10'000;           // µs between mixes
constexpr uint64_t kHoldBackFrames = 1'440;   // 30 ms
constexpr uint64_t kMaxBacklogFrames = 4'800; // a recording holds at most 100 ms more than is due
constexpr uint64_t kPacketFrames = 480;       // 10 ms
constexpr int kMaxRetries = 20;                // recordings of one sink input the server may end

// Samples waiting to be mixed: a vector read from `head`, compacted now and then.
struct SampleFifo {
  std::vector<int16_t> data;
  size_t head = 0;
  size_t size() const { return data.size() - head; }
  const int16_t* front() const { return data.data() + head; }
  void append(const int16_t* p, size_t n) { data.insert(data.end(), p, p + n); }
  void append_zeros(size_t n) { data.resize(data.size() + n, 0); }
  void drop(size_t n) {
    head += std::min(n, size());
    if (head > 4096 && head * 2 > data.size()) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

struct Recording {
  pa_stream* stream = nullptr;
  uint32_t sink = PA_INVALID_INDEX;  // the sink whose monitor it records
  Downmix downmix;
  std::vector<float> floats;  // one fragment, aligned
  SampleFifo samples;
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

  Status initialize(ShareMode mode, uint32_t flags, int64_t duration, int64_t, const WaveFormat& f) override {
    if (initialized_) return Status(AUDCLNT_E_ALREADY_INITIALIZED, "the client is already initialised");
    if (mode != ShareMode::Shared || !(flags & AUDCLNT_STREAMFLAGS_LOOPBACK))
      return Status(E_INVALIDARG, "process loopback is a shared loopback stream");
    if (f.format_tag != WAVE_FORMAT_PCM || f.bits_per_sample != 16 || f.samples_per_sec != kRate ||
        f.channels < 1 || f.channels > 2 || f.block_align != f.channels * 2)
      return Status(AUDCLNT_E_UNSUPPORTED_FORMAT, "the sound server is asked for 16-bit PCM at 48000 Hz only");
    channels_ = f.channels;
    return accept(flags, duration);
  }

  Outcome<WaveFormat> get_mix_format() override { return {Status::ok(), pcm16_format(kRate, 2)}; }

  Status start() override {
    if (Status st = check_start(); !st.is_ok()) return st;
    Connection::Lock lock(*conn_);
    if (running_) return Status(AUDCLNT_E_NOT_STOPPED, "the client is already started");
    if (!conn_->alive()) return Status(AUDCLNT_E_DEVICE_INVALIDATED, "the sound server went away: " + conn_->error_text());
    pa_context* ctx = conn_->context();
    pa_context_set_subscribe_callback(ctx, &LoopbackClient::on_event, this);
    if (!conn_->run([&] { return pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, &signal_cb, conn_.get()); }))
      return Status(AUDCLNT_E_SERVICE_NOT_RUNNING, "the sound server would not report its streams: " + conn_->error_text());
    running_ = true;
    started_at_ = clock_->perf_100ns();
    emitted_ = 0;
    pa_operation* op = pa_context_get_sink_input_info_list(ctx, &LoopbackClient::on_sink_input, this);
    if (op) pa_operation_unref(op);
    timer_ = conn_->after(kTick, &LoopbackClient::on_tick, this);
    return Status::ok();
  }

  Status stop() override {
    Connection::Lock lock(*conn_);
    if (!running_) return Status::ok();
    running_ = false;
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    conn_->cancel(timer_);
    forget_streams();
    return Status::ok();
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
    for (auto& [index, r] : recordings_) close_stream(r);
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
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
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

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    Recording* r = me->recording_of(s);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (r && r->downmix.in_channels() > 0) {
        size_t frames = n / (size_t(r->downmix.in_channels()) * 4);
        if (!data) {
          r->samples.append_zeros(frames * me->channels_);  // a hole
        } else if (frames > 0) {
          // The peeked bytes are not promised to be aligned for floats.
          r->floats.resize(frames * r->downmix.in_channels());
          std::memcpy(r->floats.data(), data, r->floats.size() * 4);
          r->downmix.apply(r->floats.data(), frames, r->samples.data);
        }
      }
      pa_stream_drop(s);
    }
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

  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* me = static_cast<LoopbackClient*>(self);
    me->mix();
    pa_context_rttime_restart(me->conn_->context(), e, pa_rtclock_now() + kTick);
  }

  // One packet of everything that is due.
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
      close_stream(it->second);
      it = recordings_.erase(it);
      if (!removed && ++retries_[index] <= kMaxRetries) {
        pa_operation* op =
            pa_context_get_sink_input_info(conn_->context(), index, &LoopbackClient::on_sink_input, this);
        if (op) pa_operation_unref(op);
      }
    }
    int64_t elapsed = clock_->perf_100ns() - started_at_;
    if (elapsed <= 0) return;
    uint64_t clock_frames = uint64_t(elapsed) * kRate / kTicksPerSecond;
    if (clock_frames <= kHoldBackFrames + emitted_) return;
    uint64_t due = clock_frames - kHoldBackFrames - emitted_;
    uint32_t flags = 0;
    const uint64_t limit = kRate / 5;
    if (due > limit) {  // the loop was held up: skip what can no longer be sent
      uint64_t skip = (due - limit) / kPacketFrames * kPacketFrames;
      emitted_ += skip;
      due -= skip;
      flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    }
    // Whole 10 ms packets keep every packet's counter position exact.
    due -= due % kPacketFrames;
    if (due == 0) return;
    const size_t count = size_t(due) * channels_;
    std::vector<int32_t> sum(count, 0);
    bool any = false;
    for (auto& [index, r] : recordings_) {
      size_t take = std::min(count, r.samples.size());
      take -= take % channels_;
      const int16_t* from = r.samples.front();
      for (size_t i = 0; i < take; ++i) sum[i] += from[i];
      r.samples.drop(take);
      if (take) any = true;
      size_t most = size_t(kMaxBacklogFrames) * channels_;
      if (r.samples.size() > most) r.samples.drop(r.samples.size() - most);
    }
    QueuedPacket p;
    p.frames = static_cast<uint32_t>(due);
    p.bytes.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
      int16_t v = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
      std::memcpy(&p.bytes[i * 2], &v, 2);
    }
    if (!any) flags |= AUDCLNT_BUFFERFLAGS_SILENT;
    p.flags = flags;
    p.device_position = emitted_;
    p.qpc_position = uint64_t(started_at_) + emitted_ * kTicksPerSecond / kRate;
    emitted_ += due;
    queue_->push(std::move(p));
  }

  const uint32_t target_;
  std::shared_ptr<const base::Clock> clock_;
  uint16_t channels_ = 2;
  // On the main loop's thread (or under its lock).
  bool running_ = false;
  pa_time_event* timer_ = nullptr;
  int64_t started_at_ = 0;
  uint64_t emitted_ = 0;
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
