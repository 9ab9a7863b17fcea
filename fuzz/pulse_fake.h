#pragma once
// A scripted PulseAudio server inside the process: the libpulse calls the
// sound layer makes (pulse_fake.cpp defines them, in place of the library, in
// the fuzz and replay programs only) talk to this model, and a script decides
// when the server reads each request and when each message reaches the client.
//
// Each connection has a queue of requests, read in order, and a queue of
// messages (replies, subscription events, stream states, recorded fragments),
// delivered in order; an answer is computed when its request is read, so
// events sent before that come first, as on a real socket. Nothing runs on its
// own: a main loop's wait serves that loop's connection one item at a time.
//
// A sink input's index is given again only once every subscribed connection
// has heard of its removal and the server has read everything that connection
// asked before then; sooner, no client could tell the two streams apart.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_proplist {
  std::map<std::string, std::string> values;
};

namespace fakepulse {

struct Client {
  uint32_t index = 0;
  uint32_t owner = 0;
  pa_proplist props;
};

struct SinkInput {
  uint32_t index = 0;
  uint64_t serial = 0;  // which stream this is, whatever its index
  uint32_t owner = 0;   // the process that plays it
  uint32_t client = PA_INVALID_INDEX;
  uint32_t sink = 0;
  pa_channel_map map{};
  pa_proplist props;
};

struct Sink {
  uint32_t index = 0;
  std::string name, monitor;
  pa_channel_map map{};
};

struct Source {
  uint32_t index = 0;
  std::string name;
  uint8_t channels = 2;
};

struct Fragment {
  std::vector<uint8_t> bytes;
  size_t hole = 0;  // a hole of this many bytes when no bytes
};

}  // namespace fakepulse

struct pa_operation {
  pa_operation_state_t state = PA_OPERATION_RUNNING;
  int refs = 1;
};

struct pa_time_event {
  pa_threaded_mainloop* loop = nullptr;
  pa_usec_t when = 0;
  bool armed = false, freed = false;
  pa_time_event_cb_t cb = nullptr;
  void* data = nullptr;
};

struct pa_threaded_mainloop {
  pa_mainloop_api api{};
  std::vector<pa_context*> contexts;  // the newest last
  bool freed = false;
};

struct pa_context {
  pa_threaded_mainloop* loop = nullptr;
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  int err = 0, refs = 1;
  uint32_t client_index = 0;
  pa_context_notify_cb_t state_cb = nullptr;
  void* state_data = nullptr;
  pa_context_subscribe_cb_t event_cb = nullptr;
  void* event_data = nullptr;
  bool subscribed = false;
  uint64_t sent = 0, read = 0;  // requests asked, requests the server has read
  std::vector<pa_operation*> ops;
  std::deque<std::function<void()>> requests, messages;
};

struct pa_stream {
  pa_context* ctx = nullptr;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  int refs = 1;
  pa_sample_spec spec{};
  uint32_t monitor = PA_INVALID_INDEX;
  std::optional<uint64_t> bound;  // the sink input it records, once the server made it
  bool source_stream = false;     // records a true input, not a monitor
  pa_stream_notify_cb_t state_cb = nullptr;
  void* state_data = nullptr;
  pa_stream_request_cb_t read_cb = nullptr;
  void* read_data = nullptr;
  std::deque<fakepulse::Fragment> fragments;
  bool peeked = false;
  pa_usec_t latency = 0;
  int latency_negative = 0;
  bool latency_known = true;
};

namespace fakepulse {

struct Server {
  std::string name = "pulseaudio";
  std::optional<std::string> relay_text;  // the sec pid the server shows on this program's own clients
  std::map<uint32_t, Client> clients;
  std::map<uint32_t, SinkInput> inputs;
  std::map<uint32_t, Sink> sinks;
  std::vector<Source> sources;
  std::map<uint64_t, uint32_t> owners;  // every sink input ever made: serial -> owner
  uint32_t next_client = 100, next_input = 0;
  uint64_t next_serial = 1;
  pa_usec_t now = 1'000'000'000;
  // Removed indexes not yet free to give again: subscribed connection -> requests asked by when it heard.
  struct Freed {
    int unheard = 0;
    std::map<pa_context*, uint64_t> heard_at;
  };
  std::map<uint32_t, Freed> freed;
  std::map<pa_context*, std::vector<uint64_t>> heard_removed;  // the sink inputs each connection heard go
  std::vector<std::unique_ptr<pa_threaded_mainloop>> loops;
  std::vector<std::unique_ptr<pa_context>> contexts;
  std::vector<std::unique_ptr<pa_stream>> streams;
  std::vector<std::unique_ptr<pa_operation>> operations;
  std::vector<std::unique_ptr<pa_time_event>> timers;
  int budget = 0;  // items a wait may still serve before the server is taken as hung
};

Server& server();
void reset();

// Script steps on one connection.
bool read_request(pa_context* c);
bool deliver_message(pa_context* c);
void fail(pa_context* c, int err);
// Server-side changes.
SinkInput& add_input(SinkInput in);  // in.index set by the caller (see may_reuse)
bool may_reuse(uint32_t index);
void remove_input(uint32_t index);
void move_input(uint32_t index, uint32_t sink);
// A fragment for a stream that records, and the read callback after it.
void record(pa_stream* s, Fragment f);
// The clock moves on; due timers fire.
void advance(pa_usec_t usec);
// Contexts the layer still uses (connected, not failed).
std::vector<pa_context*> live_contexts();

// Shared by the fake's files.
template <typename T>
T* keep(std::vector<std::unique_ptr<T>>& v) {
  v.push_back(std::make_unique<T>());
  return v.back().get();
}
pa_operation* new_op();
void set_stream_state(pa_stream* s, pa_stream_state_t st);  // calls its callback
void set_context_state(pa_context* c, pa_context_state_t st);
// A request: `answer` runs when the server reads it and queues what comes back.
pa_operation* ask(pa_context* c, std::function<void(pa_operation*)> answer);
// A reply message: runs `deliver` unless the operation was cancelled.
void reply(pa_context* c, pa_operation* op, std::function<void()> deliver);
bool good_map(const pa_channel_map& m);  // as the library checks a stream's map
pa_sink_input_info input_info(const SinkInput& in);

}  // namespace fakepulse
