// The fake libpulse's main loop, context, introspection, operation and
// property list calls (pulse_fake.h).

#include <pulse/rtclock.h>

#include <algorithm>

#include "fuzz_check.h"
#include "pulse_fake.h"

using namespace fakepulse;

namespace {

pa_time_event* time_new(pa_mainloop_api* a, const struct timeval*, pa_time_event_cb_t, void*) {
  (void)a;
  // A string literal is never null, so its negation is false and reaching this line aborts with
  // the text in the message.
  FUZZ_CHECK(!"timers are made through pa_context_rttime_new");
  return nullptr;
}
void time_restart(pa_time_event*, const struct timeval*) { FUZZ_CHECK(!"timers are restarted by rtclock time"); }
void time_free(pa_time_event* e) {
  FUZZ_CHECK(e && !e->freed);
  // The object stays in the model, so a second free or a restart is caught by the flag, while
  // clearing `armed` keeps advance() from firing it.
  e->freed = true;
  e->armed = false;
}

}  // namespace

extern "C" {

// ---- main loop ----------------------------------------------------------------------

pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
  pa_threaded_mainloop* m = fakepulse::keep(server().loops);
  // pa_context_new gets only the api pointer and finds its loop again through this field.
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
  // Only marked, so that a later lock, unlock, wait or second free aborts instead of touching
  // released memory.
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
  // The budget starts at 0, so a script must raise it before the layer waits. With 2, two waits
  // are served and the third ends the connection even if items are left. Requests go first, so a
  // message is delivered only once the request queue is empty.
  if (server().budget-- > 0 && (fakepulse::read_request(c) || fakepulse::deliver_message(c))) return;
  // Failing the connection runs its state callbacks and cancels its operations, which lets a
  // caller that loops on wait leave the loop. Waiting again after that, with nothing queued, could
  // never end, so it aborts.
  if (PA_CONTEXT_IS_GOOD(c->state))
    fakepulse::fail(c, PA_ERR_CONNECTIONTERMINATED);
  else
    FUZZ_CHECK(!"a wait on a connection that has ended and has nothing more to say");
}

// Time stands still except when advance() moves it, so timers and time-outs depend on the script
// alone.
pa_usec_t pa_rtclock_now(void) { return server().now; }

const char* pa_strerror(int error) { return error ? "fake server error" : "OK"; }

// ---- context --------------------------------------------------------------------------

pa_context* pa_context_new(pa_mainloop_api* api, const char*) {
  auto* m = static_cast<pa_threaded_mainloop*>(api->userdata);
  pa_context* c = fakepulse::keep(server().contexts);
  c->loop = m;
  c->client_index = server().next_client++;
  // The newest context goes last, and that is the one pa_threaded_mainloop_wait serves.
  m->contexts.push_back(c);
  return c;
}
void pa_context_unref(pa_context* c) {
  FUZZ_CHECK(c->refs > 0);
  // At zero the context still exists in the model; the count is what makes later calls on it
  // abort.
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
  // Set directly, so no callback runs for CONNECTING. The first one comes with READY, when the
  // message below is delivered; if the context ends before that, the message is dropped with the
  // rest.
  c->state = PA_CONTEXT_CONNECTING;
  c->messages.push_back([c] {
    fakepulse::Client own;
    own.index = c->client_index;
    if (server().relay_text) own.props.values["pipewire.sec.pid"] = *server().relay_text;
    // The connection's own client is listed before READY is announced, so a lookup started from
    // the state callback can find it.
    server().clients[own.index] = own;
    set_context_state(c, PA_CONTEXT_READY);
  });
  return 0;
}

void pa_context_disconnect(pa_context* c) {
  FUZZ_CHECK(c->refs > 0);
  // The state callback runs inside this call, and everything still queued is then dropped. On a
  // context that has already ended nothing happens, so its error and state stay.
  if (PA_CONTEXT_IS_GOOD(c->state)) set_context_state(c, PA_CONTEXT_TERMINATED);
}

pa_time_event* pa_context_rttime_new(const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* data) {
  FUZZ_CHECK(c->refs > 0 && !c->loop->freed);
  pa_time_event* e = fakepulse::keep(server().timers);
  e->loop = c->loop;
  // `usec` is a point on the pa_rtclock_now clock, not a delay: with the clock at 1'000'000'000, a
  // timer half a second ahead is given 1'000'500'000.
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
    // Takes effect when the server reads the request, not when the client sends it, so changes
    // made in between raise no event for this connection.
    c->subscribed = true;
    reply(c, op, [c, cb, data] {
      if (cb) cb(c, 1, data);
    });
  });
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* data) {
  return ask(c, [c, cb, data](pa_operation* op) {
    // Copied when the request is read, so a later change to the model doesn't alter the answer.
    // The string lives in the reply and the pointer handed out is good only during the callback.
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
        // Set just before the callback, which can then learn the reason from pa_context_errno.
        c->err = PA_ERR_NOENTITY;
        cb(c, nullptr, -1, data);
      });
      return;
    }
    // The reply owns this copy, so the client may vanish from the model before delivery. The
    // callback gets the entry with an end mark of 0 and then a null entry with 1; a failed lookup
    // gives a single call with -1.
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
// Without an index it lists every sink input, and an empty list is only an end mark. With an
// index, finding nothing is an error. The inputs are gathered when the request is read, so the
// answer may name one that has gone by delivery.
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
        // The callback may have cancelled the operation or ended the context, which cancels it
        // too; then neither further entries nor the end mark may follow.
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
      // As with sink inputs, a callback that cancelled the operation gets no end mark.
      if (op->state == PA_OPERATION_RUNNING) cb(c, nullptr, 1, data);
    });
  });
}

namespace {
// A name narrows the list and makes an empty result an error; without one, every source is given.
// The strings in each entry point into the reply's own copies and last only for the callback.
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
  // The name is copied because the request is read after this call has returned, when the caller's
  // buffer may be gone.
  return sources(c, std::string(name), cb, data);
}

// ---- operations -------------------------------------------------------------------------

void pa_operation_unref(pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  --o->refs;
}
void pa_operation_cancel(pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  // The queued reply stays in place; when its turn comes it delivers nothing and only gives up the
  // server's reference. A finished operation stays DONE.
  if (o->state == PA_OPERATION_RUNNING) o->state = PA_OPERATION_CANCELLED;
}
pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  FUZZ_CHECK(o->refs > 0);
  return o->state;
}

// ---- proplist -----------------------------------------------------------------------------

const char* pa_proplist_gets(const pa_proplist* p, const char* key) {
  auto it = p->values.find(key);
  // Null means the key is absent; otherwise the text belongs to the list and lasts no longer than
  // it does.
  return it == p->values.end() ? nullptr : it->second.c_str();
}

}  // extern "C"
