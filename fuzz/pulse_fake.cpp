// The scripted server of pulse_fake.h: its model, the script's steps, and
// what the fake's libpulse calls (pulse_fake_context.cpp, pulse_fake_stream.cpp)
// share. Linked into the fuzz and replay programs only, in place of the
// library; a call on an object the layer has let go aborts.

#include "pulse_fake.h"

#include <algorithm>
#include <cstring>

#include "fuzz_check.h"

namespace fakepulse {

// The model is built on the first call and shared by the whole process, because the libpulse calls
// carry no handle to a server.
Server& server() {
  static Server s;
  return s;
}

// Destroys every loop, context, stream, operation and timer the old model owned, so raw pointers
// from before must not be used again; the reference returned by server() stays valid.
void reset() { server() = Server{}; }

// The operation stays in the model until reset(), even at zero references, so a late use still
// finds the count and aborts on it.
pa_operation* new_op() { return keep(server().operations); }

// The state is stored before the callback, which may ask for it, and setting the same state again
// calls nothing.
void set_stream_state(pa_stream* s, pa_stream_state_t st) {
  if (s->state == st) return;
  s->state = st;
  if (s->state_cb) s->state_cb(s, s->state_data);
}

namespace {

// The context's end: its streams and operations.
void unlink(pa_context* c) {
  for (auto& s : server().streams)
    if (s->ctx == c && PA_STREAM_IS_GOOD(s->state)) set_stream_state(s.get(), PA_STREAM_FAILED);
  // Only running operations change, so one already done keeps that state, and a caller waiting for
  // an operation to leave RUNNING gets out.
  for (pa_operation* op : c->ops)
    if (op->state == PA_OPERATION_RUNNING) op->state = PA_OPERATION_CANCELLED;
  c->requests.clear();
  c->messages.clear();
  c->subscribed = false;
}

}  // namespace

// The state callback runs before unlink, so during it the streams and operations still show their
// earlier states.
void set_context_state(pa_context* c, pa_context_state_t st) {
  if (c->state == st) return;
  c->state = st;
  if (c->state_cb) c->state_cb(c, c->state_data);
  if (!PA_CONTEXT_IS_GOOD(st)) unlink(c);
}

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

// The server's reference is given up whether or not the answer was delivered. The state is checked
// again after deliver() because the callback may cancel the operation itself, and that must not
// turn into DONE.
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
    // Copied as raw bytes because a position may lie outside the enum's values; the range check is
    // then done on a plain integer.
    std::memcpy(&raw, &m.map[i], sizeof raw);
    if (raw < 0 || raw >= PA_CHANNEL_POSITION_MAX) return false;
  }
  return true;
}

namespace {

void event(pa_subscription_event_type_t kind, uint32_t index, uint64_t serial) {
  Server& s = server();
  for (auto& c : s.contexts) {
    if (!c->subscribed) continue;
    pa_context* ctx = c.get();
    // Each subscribed connection owes one hearing per removal. Delivery pays it and notes how many
    // requests that connection had sent by then, which is what may_reuse compares with.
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

// The state changes at once, so reads fail from here on, but the callback waits its turn in the
// message queue and is skipped if the stream has been let go by then.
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

}  // namespace

// The result borrows the property list of `in`, so `in` must outlive its use.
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

bool read_request(pa_context* c) {
  if (c->requests.empty()) return false;
  // Taken off the queue before it runs, since running it may end the context and clear that queue.
  // deliver_message does the same.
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
  // Set before the state change so the state callback can already read the cause.
  c->err = err;
  set_context_state(c, PA_CONTEXT_FAILED);
}

bool may_reuse(uint32_t index) {
  Server& s = server();
  if (s.inputs.count(index)) return false;
  auto it = s.freed.find(index);
  if (it == s.freed.end()) return true;
  if (it->second.unheard > 0) return false;
  // If a connection had sent 5 requests when it heard of the removal and the server has read 3,
  // the index stays blocked until 5 are read. Connections that ended are no longer subscribed and
  // don't count.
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
  // Creates the entry even with no subscriber, in which case may_reuse clears it at the next
  // question.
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
    if (s->refs > 0 && s->state == PA_STREAM_READY && s->read_cb)
      s->read_cb(s, pa_stream_readable_size(s), s->read_data);
  });
}

void advance(pa_usec_t usec) {
  Server& s = server();
  s.now += usec;
  // The earliest due timer fires first, and the list is searched afresh each time because a
  // callback may add, free or restart timers. Disarming before the call lets a restart made inside
  // it stand; one set no later than now fires in this same call.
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
