// The libpulse calls of the sound layer, answered by the scripted server of
// pulse_fake.h. Linked into the fuzz and replay programs only, in place of
// the library; a call on an object the layer has let go aborts.

#include "pulse_fake.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "fuzz_check.h"

namespace fakepulse {

Server& server() {
  static Server s;
  return s;
}

void reset() { server() = Server{}; }

namespace {

template <typename T>
T* keep(std::vector<std::unique_ptr<T>>& v) {
  v.push_back(std::make_unique<T>());
  return v.back().get();
}

pa_operation* new_op() { return keep(server().operations); }

void set_stream_state(pa_stream* s, pa_stream_state_t st) {
  if (s->state == st) return;
  s->state = st;
  if (s->state_cb) s->state_cb(s, s->state_data);
}

// The context's end: its callback, then its streams and operations.
void unlink(pa_context* c) {
  for (auto& s : server().streams)
    if (s->ctx == c && PA_STREAM_IS_GOOD(s->state)) set_stream_state(s.get(), PA_STREAM_FAILED);
  for (pa_operation* op : c->ops)
    if (op->state == PA_OPERATION_RUNNING) op->state = PA_OPERATION_CANCELLED;
  c->requests.clear();
  c->messages.clear();
  c->subscribed = false;
}

void set_context_state(pa_context* c, pa_context_state_t st) {
  if (c->state == st) return;
  c->state = st;
  if (c->state_cb) c->state_cb(c, c->state_data);
  if (!PA_CONTEXT_IS_GOOD(st)) unlink(c);
}

// A request: `answer` runs when the server reads it and queues what comes back.
pa_operation* ask(pa_context* c, std::function<void(pa_operation*)> answer) {
  if (c->state != PA_CONTEXT_READY) {
    c->err = PA_ERR_BADSTATE;
    return nullptr;
  }
  pa_operation* op = new_op();
  op->refs = 2;  // the caller's and the server's
  c->ops.push_back(op);
  ++c->sent;
  c->requests.push_back([op, answer = std::move(answer)] { answer(op); });
  return op;
}

// A reply message: runs `deliver` unless the operation was cancelled.
void reply(pa_context* c, pa_operation* op, std::function<void()> deliver) {
  c->messages.push_back([op, deliver = std::move(deliver)] {
    if (op->state == PA_OPERATION_RUNNING) {
      deliver();
      if (op->state == PA_OPERATION_RUNNING) op->state = PA_OPERATION_DONE;
    }
    --op->refs;
  });
}

bool good_map(const pa_channel_map& m) {
  if (m.channels == 0 || m.channels > PA_CHANNELS_MAX) return false;
  for (unsigned i = 0; i < m.channels; ++i) {
    int raw;
    std::memcpy(&raw, &m.map[i], sizeof raw);
    if (raw < 0 || raw >= PA_CHANNEL_POSITION_MAX) return false;
  }
  return true;
}

void event(pa_subscription_event_type_t kind, uint32_t index, uint64_t serial) {
  Server& s = server();
  for (auto& c : s.contexts) {
    if (!c->subscribed) continue;
    pa_context* ctx = c.get();
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) ++s.freed[index].unheard;
    ctx->messages.push_back([ctx, kind, index, serial] {
      Server& srv = server();
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        auto& f = srv.freed[index];
        --f.unheard;
        f.heard_at[ctx] = ctx->sent;
        srv.heard_removed[ctx].push_back(serial);
      }
      if (ctx->event_cb)
        ctx->event_cb(ctx, static_cast<pa_subscription_event_type_t>(PA_SUBSCRIPTION_EVENT_SINK_INPUT | kind), index,
                      ctx->event_data);
    });
  }
}

void fail_streams_of(uint64_t serial) {
  for (auto& st : server().streams) {
    if (st->bound == serial && PA_STREAM_IS_GOOD(st->state)) {
      st->state = PA_STREAM_FAILED;
      pa_stream* p = st.get();
      p->fragments.clear();
      p->ctx->messages.push_back([p] {
        if (p->refs > 0 && p->state_cb) p->state_cb(p, p->state_data);
      });
    }
  }
}

pa_sink_input_info input_info(const SinkInput& in) {
  pa_sink_input_info i{};
  i.index = in.index;
  i.name = "stream";
  i.owner_module = PA_INVALID_INDEX;
  i.client = in.client;
  i.sink = in.sink;
  i.sample_spec.format = PA_SAMPLE_FLOAT32LE;
  i.sample_spec.rate = 48000;
  i.sample_spec.channels = in.map.channels;
  i.channel_map = in.map;
  i.proplist = const_cast<pa_proplist*>(&in.props);
  return i;
}

}  // namespace

bool read_request(pa_context* c) {
  if (c->requests.empty()) return false;
  auto r = std::move(c->requests.front());
  c->requests.pop_front();
  ++c->read;
  r();
  return true;
}

bool deliver_message(pa_context* c) {
  if (c->messages.empty()) return false;
  auto m = std::move(c->messages.front());
  c->messages.pop_front();
  m();
  return true;
}

void fail(pa_context* c, int err) {
  if (!PA_CONTEXT_IS_GOOD(c->state)) return;
  c->err = err;
  set_context_state(c, PA_CONTEXT_FAILED);
}

bool may_reuse(uint32_t index) {
  Server& s = server();
  if (s.inputs.count(index)) return false;
  auto it = s.freed.find(index);
  if (it == s.freed.end()) return true;
  if (it->second.unheard > 0) return false;
  for (auto& [ctx, at] : it->second.heard_at)
    if (ctx->subscribed && ctx->read < at) return false;
  s.freed.erase(it);
  return true;
}

SinkInput& add_input(SinkInput in) {
  Server& s = server();
  in.serial = s.next_serial++;
  s.owners[in.serial] = in.owner;
  uint32_t index = in.index;
  uint64_t serial = in.serial;
  s.inputs[index] = std::move(in);
  event(PA_SUBSCRIPTION_EVENT_NEW, index, serial);
  return s.inputs[index];
}

void remove_input(uint32_t index) {
  Server& s = server();
  auto it = s.inputs.find(index);
  if (it == s.inputs.end()) return;
  uint64_t serial = it->second.serial;
  s.inputs.erase(it);
  s.freed[index];
  fail_streams_of(serial);
  event(PA_SUBSCRIPTION_EVENT_REMOVE, index, serial);
}

void move_input(uint32_t index, uint32_t sink) {
  auto it = server().inputs.find(index);
  if (it == server().inputs.end() || it->second.sink == sink) return;
  it->second.sink = sink;
  fail_streams_of(it->second.serial);  // its recordings may not move with it
  event(PA_SUBSCRIPTION_EVENT_CHANGE, index, it->second.serial);
}

void record(pa_stream* s, Fragment f) {
  if (s->state != PA_STREAM_READY) return;
  s->fragments.push_back(std::move(f));
  s->ctx->messages.push_back([s] {
    if (s->refs > 0 && s->state == PA_STREAM_READY && s->read_cb) s->read_cb(s, pa_stream_readable_size(s), s->read_data);
  });
}

void advance(pa_usec_t usec) {
  Server& s = server();
  s.now += usec;
  for (;;) {
    pa_time_event* due = nullptr;
    for (auto& t : s.timers)
      if (!t->freed && t->armed && t->when <= s.now && (!due || t->when < due->when)) due = t.get();
    if (!due) return;
    due->armed = false;
    struct timeval tv {};
    due->cb(&due->loop->api, due, &tv, due->data);
  }
}

std::vector<pa_context*> live_contexts() {
  std::vector<pa_context*> out;
  for (auto& c : server().contexts)
    if (c->refs > 0 && c->state == PA_CONTEXT_READY) out.push_back(c.get());
  return out;
}

}  // namespace fakepulse

using namespace fakepulse;

namespace {

pa_time_event* time_new(pa_mainloop_api* a, const struct timeval*, pa_time_event_cb_t, void*) {
  (void)a;
  FUZZ_CHECK(!"timers are made through pa_context_rttime_new");
  return nullptr;
}
void time_restart(pa_time_event*, const struct timeval*) { FUZZ_CHECK(!"timers are restarted by rtclock time"); }
void time_free(pa_time_event* e) {
  FUZZ_CHECK(e && !e->freed);
  e->freed = true;
  e->armed = false;
}

}  // namespace

extern "C" {

// ---- main loop ----------------------------------------------------------------------

pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
  pa_threaded_mainloop* m = fakepulse::keep(server().loops);
  m->api.userdata = m;
  m->api.time_new = &time_new;
  m->api.time_restart = &time_restart;
  m->api.time_free = &time_free;
  return m;
}
int pa_threaded_mainloop_start(pa_threaded_mainloop* m) { return m && !m->freed ? 0 : -1; }
void pa_threaded_mainloop_stop(pa_threaded_mainloop*) {}
void pa_threaded_mainloop_free(pa_threaded_mainloop* m) {
  FUZZ_CHECK(!m->freed);
  m->freed = true;
}
void pa_threaded_mainloop_lock(pa_threaded_mainloop* m) { FUZZ_CHECK(!m->freed); }
void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m) { FUZZ_CHECK(!m->freed); }
void pa_threaded_mainloop_signal(pa_threaded_mainloop*, int) {}
pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) { return &m->api; }

// Serves the loop's newest connection one item: a request, else a message;
// with nothing left (or the budget spent) the server is gone.
void pa_threaded_mainloop_wait(pa_threaded_mainloop* m) {
  FUZZ_CHECK(!m->freed && !m->contexts.empty());
  pa_context* c = m->contexts.back();
  if (server().budget-- > 0 && (fakepulse::read_request(c) || fakepulse::deliver_message(c))) return;
  if (PA_CONTEXT_IS_GOOD(c->state))
    fakepulse::fail(c, PA_ERR_CONNECTIONTERMINATED);
  else
    FUZZ_CHECK(!"a wait on a connection that has ended and has nothing more to say");
}

pa_usec_t pa_rtclock_now(void) { return server().now; }

const char* pa_strerror(int error) { return error ? "fake server error" : "OK"; }

// ---- context --------------------------------------------------------------------------

pa_context* pa_context_new(pa_mainloop_api* api, const char*) {
  auto* m = static_cast<pa_threaded_mainloop*>(api->userdata);
  pa_context* c = fakepulse::keep(server().contexts);
  c->loop = m;
  c->client_index = server().next_client++;
  m->contexts.push_back(c);
  return c;
}
void pa_context_unref(pa_context* c) {
  FUZZ_CHECK(c->refs > 0);
  --c->refs;
}
void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* data) {
  FUZZ_CHECK(c->refs > 0);
  c->state_cb = cb;
  c->state_data = data;
}
void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb, void* data) {
  FUZZ_CHECK(c->refs > 0);
  c->event_cb = cb;
  c->event_data = data;
}
int pa_context_errno(const pa_context* c) { return c->err; }
pa_context_state_t pa_context_get_state(const pa_context* c) {
  FUZZ_CHECK(c->refs > 0);
  return c->state;
}
uint32_t pa_context_get_index(const pa_context* c) { return c->client_index; }

int pa_context_connect(pa_context* c, const char*, pa_context_flags_t, const pa_spawn_api*) {
  FUZZ_CHECK(c->refs > 0 && c->state == PA_CONTEXT_UNCONNECTED);
  c->state = PA_CONTEXT_CONNECTING;
  c->messages.push_back([c] {
    fakepulse::Client own;
    own.index = c->client_index;
    if (server().relay_text) own.props.values["pipewire.sec.pid"] = *server().relay_text;
    server().clients[own.index] = own;
    set_context_state(c, PA_CONTEXT_READY);
  });
  return 0;
}

void pa_context_disconnect(pa_context* c) {
  FUZZ_CHECK(c->refs > 0);
  if (PA_CONTEXT_IS_GOOD(c->state)) set_context_state(c, PA_CONTEXT_TERMINATED);
}

pa_time_event* pa_context_rttime_new(const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* data) {
  FUZZ_CHECK(c->refs > 0 && !c->loop->freed);
  pa_time_event* e = fakepulse::keep(server().timers);
  e->loop = c->loop;
  e->when = usec;
  e->armed = true;
  e->cb = cb;
  e->data = data;
  return e;
}
void pa_context_rttime_restart(const pa_context*, pa_time_event* e, pa_usec_t usec) {
  FUZZ_CHECK(!e->freed);
  e->when = usec;
  e->armed = true;
}

pa_operation* pa_context_subscribe(pa_context* c, pa_subscription_mask_t, pa_context_success_cb_t cb, void* data) {
  return ask(c, [c, cb, data](pa_operation* op) {
    c->subscribed = true;
    reply(c, op, [c, cb, data] {
      if (cb) cb(c, 1, data);
    });
  });
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* data) {
  return ask(c, [c, cb, data](pa_operation* op) {
    std::string name = server().name;
    reply(c, op, [c, cb, data, name] {
      pa_server_info i{};
      i.server_name = name.c_str();
      cb(c, &i, data);
    });
  });
}

pa_operation* pa_context_get_client_info(pa_context* c, uint32_t idx, pa_client_info_cb_t cb, void* data) {
  return ask(c, [c, idx, cb, data](pa_operation* op) {
    auto it = server().clients.find(idx);
    if (it == server().clients.end()) {
      reply(c, op, [c, cb, data] {
        c->err = PA_ERR_NOENTITY;
        cb(c, nullptr, -1, data);
      });
      return;
    }
    fakepulse::Client copy = it->second;
    reply(c, op, [c, cb, data, copy] {
      pa_client_info i{};
      i.index = copy.index;
      i.name = "client";
      i.owner_module = PA_INVALID_INDEX;
      i.proplist = const_cast<pa_proplist*>(&copy.props);
      cb(c, &i, 0, data);
      cb(c, nullptr, 1, data);
    });
  });
}

namespace {
pa_operation* sink_inputs(pa_context* c, std::optional<uint32_t> idx, pa_sink_input_info_cb_t cb, void* data) {
  return ask(c, [c, idx, cb, data](pa_operation* op) {
    std::vector<fakepulse::SinkInput> found;
    for (auto& [index, in] : server().inputs)
      if (!idx || index == *idx) found.push_back(in);
    reply(c, op, [c, idx, cb, data, found, op] {
      if (idx && found.empty()) {
        c->err = PA_ERR_NOENTITY;
        cb(c, nullptr, -1, data);
        return;
      }
      for (const auto& in : found) {
        pa_sink_input_info i = fakepulse::input_info(in);
        cb(c, &i, 0, data);
        if (op->state != PA_OPERATION_RUNNING) return;
      }
      cb(c, nullptr, 1, data);
    });
  });
}
}  // namespace

pa_operation* pa_context_get_sink_input_info(pa_context* c, uint32_t idx, pa_sink_input_info_cb_t cb, void* data) {
  return sink_inputs(c, idx, cb, data);
}
pa_operation* pa_context_get_sink_input_info_list(pa_context* c, pa_sink_input_info_cb_t cb, void* data) {
  return sink_inputs(c, std::nullopt, cb, data);
}

pa_operation* pa_context_get_sink_info_by_index(pa_context* c, uint32_t idx, pa_sink_info_cb_t cb, void* data) {
  return ask(c, [c, idx, cb, data](pa_operation* op) {
    auto it = server().sinks.find(idx);
    if (it == server().sinks.end()) {
      reply(c, op, [c, cb, data] {
        c->err = PA_ERR_NOENTITY;
        cb(c, nullptr, -1, data);
      });
      return;
    }
    fakepulse::Sink copy = it->second;
    reply(c, op, [c, cb, data, copy, op] {
      pa_sink_info i{};
      i.name = copy.name.c_str();
      i.index = copy.index;
      i.sample_spec.format = PA_SAMPLE_FLOAT32LE;
      i.sample_spec.rate = 48000;
      i.sample_spec.channels = copy.map.channels;
      i.channel_map = copy.map;
      i.monitor_source_name = copy.monitor.c_str();
      cb(c, &i, 0, data);
      if (op->state == PA_OPERATION_RUNNING) cb(c, nullptr, 1, data);
    });
  });
}

namespace {
pa_operation* sources(pa_context* c, std::optional<std::string> name, pa_source_info_cb_t cb, void* data) {
  return ask(c, [c, name, cb, data](pa_operation* op) {
    std::vector<fakepulse::Source> found;
    for (auto& s : server().sources)
      if (!name || s.name == *name) found.push_back(s);
    reply(c, op, [c, name, cb, data, found] {
      if (name && found.empty()) {
        c->err = PA_ERR_NOENTITY;
        cb(c, nullptr, -1, data);
        return;
      }
      for (const auto& s : found) {
        pa_source_info i{};
        i.name = s.name.c_str();
        i.description = "input";
        i.index = s.index;
        i.sample_spec.format = PA_SAMPLE_S16LE;
        i.sample_spec.rate = 48000;
        i.sample_spec.channels = s.channels;
        i.monitor_of_sink = PA_INVALID_INDEX;
        cb(c, &i, 0, data);
      }
      cb(c, nullptr, 1, data);
    });
  });
}
}  // namespace

pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* data) {
  return sources(c, std::nullopt, cb, data);
}
pa_operation* pa_context_get_source_info_by_name(pa_context* c, const char* name, pa_source_info_cb_t cb, void* data) {
  return sources(c, std::string(name), cb, data);
}

// ---- operations -------------------------------------------------------------------------

void pa_operation_unref(pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  --o->refs;
}
void pa_operation_cancel(pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  if (o->state == PA_OPERATION_RUNNING) o->state = PA_OPERATION_CANCELLED;
}
pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  return o->state;
}

// ---- proplist -----------------------------------------------------------------------------

const char* pa_proplist_gets(const pa_proplist* p, const char* key) {
  auto it = p->values.find(key);
  return it == p->values.end() ? nullptr : it->second.c_str();
}

// ---- streams --------------------------------------------------------------------------------

pa_stream* pa_stream_new(pa_context* c, const char*, const pa_sample_spec* ss, const pa_channel_map* map) {
  FUZZ_CHECK(c->refs > 0);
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
  ++c->sent;
  c->requests.push_back([s, c, name] {
    bool ok = false;
    fakepulse::Server& srv = server();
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
    if (s->state != PA_STREAM_CREATING) return;  // let go meanwhile
    if (!ok) {
      s->state = PA_STREAM_FAILED;
    } else {
      s->state = PA_STREAM_READY;
    }
    pa_stream_state_t st = s->state;
    c->messages.push_back([s, st] {
      if (s->refs > 0 && s->state == st && s->state_cb) s->state_cb(s, s->state_data);
    });
  });
  return 0;
}

int pa_stream_disconnect(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  if (!PA_STREAM_IS_GOOD(s->state)) return -PA_ERR_BADSTATE;
  s->fragments.clear();
  set_stream_state(s, PA_STREAM_TERMINATED);
  return 0;
}

size_t pa_stream_readable_size(const pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
  if (s->state != PA_STREAM_READY) return static_cast<size_t>(-1);
  size_t n = 0;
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
  const auto& f = s->fragments.front();
  *data = f.bytes.empty() ? nullptr : f.bytes.data();
  *nbytes = f.bytes.empty() ? f.hole : f.bytes.size();
  return 0;
}

int pa_stream_drop(pa_stream* s) {
  FUZZ_CHECK(s->refs > 0);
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

}  // extern "C"
