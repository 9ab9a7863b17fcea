// The fake libpulse's stream calls (pulse_fake.h): record streams only, on a
// sink input's monitor or on a sound input.

#include <algorithm>
#include <limits>

#include "fuzz_check.h"
#include "pulse_fake.h"

using namespace fakepulse;

extern "C" {

// ---- streams --------------------------------------------------------------------------------

pa_stream* pa_stream_new(pa_context* c, const char*, const pa_sample_spec* ss, const pa_channel_map* map) {
  FUZZ_CHECK(c->refs > 0);
  // Only 48000 Hz in signed 16-bit or 32-bit float is taken. A map is optional, but its channel
  // count must equal that of the sample spec.
  bool spec_ok = (ss->format == PA_SAMPLE_S16LE || ss->format == PA_SAMPLE_FLOAT32LE) && ss->rate == 48000 &&
                 ss->channels >= 1 && ss->channels <= PA_CHANNELS_MAX;
  if (!spec_ok || (map && (!fakepulse::good_map(*map) || map->channels != ss->channels))) {
    c->err = PA_ERR_INVALID;
    return nullptr;
  }
  pa_stream* s = fakepulse::keep(server().streams);
  s->ctx = c;
  s->spec = *ss;
  return s;
}
void pa_stream_unref(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  --s->refs;
}
pa_stream_state_t pa_stream_get_state(const pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  return s->state;
}
void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* data) {
  FUZZ_CHECK(s->refs > 0);
  s->state_cb = cb;
  s->state_data = data;
}
void pa_stream_set_read_callback(pa_stream* s, pa_stream_request_cb_t cb, void* data) {
  FUZZ_CHECK(s->refs > 0);
  s->read_cb = cb;
  s->read_data = data;
}
int pa_stream_set_monitor_stream(pa_stream* s, uint32_t idx) {
  FUZZ_CHECK(s->refs > 0);
  // Must come before pa_stream_connect_record, where this index decides whether a sink input or a
  // source is recorded.
  if (s->state != PA_STREAM_UNCONNECTED) return -PA_ERR_BADSTATE;
  s->monitor = idx;
  return 0;
}

int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr*, pa_stream_flags_t) {
  FUZZ_CHECK(s->refs > 0);
  pa_context* c = s->ctx;
  if (s->state != PA_STREAM_UNCONNECTED || c->state != PA_CONTEXT_READY) return -PA_ERR_BADSTATE;
  std::string name = dev ? dev : "";
  set_stream_state(s, PA_STREAM_CREATING);
  // Counted by hand, as this request has no operation and bypasses ask(). Without it, may_reuse
  // could free an index while a connect request naming it is still unread.
  ++c->sent;
  c->requests.push_back([s, c, name] {
    bool ok = false;
    fakepulse::Server& srv = server();
    // The sink input is looked up when the request is read, so it may have gone since the call.
    // What is kept is its serial, because the index can later belong to another stream.
    if (s->monitor != PA_INVALID_INDEX) {
      auto in = srv.inputs.find(s->monitor);
      bool monitor = std::any_of(srv.sinks.begin(), srv.sinks.end(), [&](auto& k) { return k.second.monitor == name; });
      if (in != srv.inputs.end() && monitor) {
        s->bound = in->second.serial;
        ok = true;
      }
    } else {
      ok = std::any_of(srv.sources.begin(), srv.sources.end(), [&](auto& src) { return src.name == name; });
      s->source_stream = ok;
    }
    // A disconnect or the context's end may have come before the server read this, and that final
    // state must not be overwritten.
    if (s->state != PA_STREAM_CREATING) return;  // let go meanwhile
    if (!ok) {
      s->state = PA_STREAM_FAILED;
    } else {
      s->state = PA_STREAM_READY;
    }
    pa_stream_state_t st = s->state;
    // The state is already changed, but its callback is a message. It is skipped if the state has
    // moved on since, for instance from READY to FAILED when the input was removed, as that change
    // queues its own callback.
    c->messages.push_back([s, st] {
      if (s->refs > 0 && s->state == st && s->state_cb) s->state_cb(s, s->state_data);
    });
  });
  return 0;
}

int pa_stream_disconnect(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  if (!PA_STREAM_IS_GOOD(s->state)) return -PA_ERR_BADSTATE;
  // Dropped before the state callback, and any read callback still queued is skipped because the
  // stream is no longer READY.
  s->fragments.clear();
  set_stream_state(s, PA_STREAM_TERMINATED);
  return 0;
}

size_t pa_stream_readable_size(const pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  if (s->state != PA_STREAM_READY) return static_cast<size_t>(-1);
  size_t n = 0;
  // Holes count too: 400 bytes followed by a hole of 200 gives 600.
  for (const auto& f : s->fragments) n += f.bytes.empty() ? f.hole : f.bytes.size();
  return n;
}

int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  FUZZ_CHECK(s->refs > 0);
  if (s->state != PA_STREAM_READY) return -PA_ERR_BADSTATE;
  s->peeked = true;
  if (s->fragments.empty()) {
    *data = nullptr;
    *nbytes = 0;
    return 0;
  }
  // Null data with a size above zero is a hole, which must still be dropped; null with size 0
  // means nothing is there. The data pointer holds until the fragment is dropped.
  const auto& f = s->fragments.front();
  *data = f.bytes.empty() ? nullptr : f.bytes.data();
  *nbytes = f.bytes.empty() ? f.hole : f.bytes.size();
  return 0;
}

int pa_stream_drop(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  // Each drop needs a peek of its own, and a peek that found nothing must not be followed by one.
  FUZZ_CHECK(s->peeked && !s->fragments.empty());
  s->peeked = false;
  s->fragments.pop_front();
  return 0;
}

int pa_stream_get_latency(pa_stream* s, pa_usec_t* usec, int* negative) {
  FUZZ_CHECK(s->refs > 0);
  if (!s->latency_known) return -PA_ERR_NODATA;
  *usec = s->latency;
  if (negative) *negative = s->latency_negative;
  return 0;
}

// The latency given as the server's figures of the recording: taken now, with
// the latency as the source's
// (positive) or the sink's (negative); then made odd as the script says.
pa_operation* pa_stream_update_timing_info(pa_stream* s, pa_stream_success_cb_t cb, void* data) {
  FUZZ_CHECK(s->refs > 0);
  pa_context* c = s->ctx;
  return ask(c, [c, s, cb, data](pa_operation* op) {
    // The reply carries no figures and only marks the round trip; pa_stream_get_timing_info works
    // them out when asked.
    reply(c, op, [s, cb, data] {
      if (cb) cb(s, 1, data);
    });
  });
}

const pa_timing_info* pa_stream_get_timing_info(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  if (!s->latency_known) return nullptr;
  pa_timing_info& t = s->timing;
  t = pa_timing_info{};
  pa_gettimeofday(&t.timestamp);
  t.synchronized_clocks = 1;
  // Equal indexes mean no bytes lie between writing and reading, so the latency rests on the
  // microsecond figure alone.
  t.read_index = t.write_index = 1'000'000;
  (s->latency_negative ? t.sink_usec : t.source_usec) = s->latency;
  switch (s->timing_odd % 8) {
    case 1:
      t.synchronized_clocks = 0;
      break;
    case 2:
      t.read_index_corrupt = 1;
      break;
    case 3:
      t.write_index_corrupt = 1;
      break;
    case 4:
      t.timestamp.tv_sec += 30;
      break;  // the wall clock was set back since
    case 5:
      t.timestamp.tv_sec -= 30;
      break;  // or forward
    case 6:
      // Leaves the write index at 0, a full 1'000'000 bytes behind the read index, so their
      // difference is negative.
      t.write_index = t.read_index - 1'000'000;
      break;
    case 7:
      t.write_index = std::numeric_limits<int64_t>::max();
      break;
    default:
      break;
  }
  return &t;
}

struct timeval* pa_gettimeofday(struct timeval* tv) {
  const pa_usec_t now = fakepulse::server().now;
  // Wall time follows the model's clock: at its starting value of 1'000'000'000 microseconds this
  // gives 1'700'001'000 seconds and 0 microseconds.
  tv->tv_sec = time_t(1'700'000'000 + now / 1'000'000);
  tv->tv_usec = suseconds_t(now % 1'000'000);
  return tv;
}

}  // extern "C"
