// The PulseAudio client layer against a scripted server (pulse_fake.h): the
// process loopback of a game's tree and a sound input's capture, while the
// input's bytes make up the desktop (sinks, clients, sink inputs and the pids
// they show, in plain and in odd text), and then say, step by step, when the
// server reads a request, when a message reaches the client, which streams
// come, go or move (indexes given again), what the recordings carry (odd
// fragment sizes, holes, NaN, huge values) with which latency, when the clock
// moves, when the server is lost, and when the capture is read.
//
// After every step: no stream outside the game's tree is being recorded, nor
// one whose removal the client has heard; the connection knows the server's
// relay only from a plain pid. The packets read are whole, in order, never
// stamped ahead of the clock, and silent while nothing but silence and NaN was
// recorded; the mix hands out up to within its wait bound of the clock,
// whatever the recordings do (corked, run dry, stamped oddly). A burst of removals elsewhere on the desktop takes the
// client no memory.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <unistd.h>

#include "fuzz_check.h"
#include "platform/linux/audio_pulse_core.h"
#include "platform/process.h"
#include "pulse_fake.h"

void within_heap(size_t limit, const std::function<void()>& fn);  // pulse_meter.cpp

namespace platform {

// The game's tree: 1000 and its children 1001 and 1002.
bool process_in_tree(uint32_t pid, uint32_t ancestor) {
  if (pid == ancestor) return true;
  return ancestor == 1000 && (pid == 1001 || pid == 1002);
}

}  // namespace platform

namespace {

using namespace platform::audio;
using fakepulse::server;

constexpr uint32_t kTarget = 1000;
constexpr uint32_t kRelay = 3000;
constexpr uint32_t kPids[] = {1000, 1001, 1002, 2000, 2001};

struct Script {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  bool bit() { return u8() & 1; }
};

bool in_tree(uint32_t pid) { return platform::process_in_tree(pid, kTarget); }

// A pid in text a lenient reading takes for `pid`: never one.
std::string odd_text(Script& in, uint32_t pid) {
  std::string d = std::to_string(pid);
  switch (in.u8() % 6) {
    case 0:
      return " " + d;
    case 1:
      return "+" + d;
    case 2:
      return d + " ";
    case 3:
      return "-" + std::to_string(uint64_t(0) - uint64_t(pid));  // wraps round to pid
    case 4:
      return d + "\n";
    default:
      return std::to_string(uint64_t(pid) + (uint64_t(1) << 32));
  }
}

// How a pid key shows `owner`: not at all, plainly, or as odd text of any pid.
void pid_key(Script& in, pa_proplist& props, const char* key, uint32_t owner, bool relay_allowed) {
  switch (in.u8() % (relay_allowed ? 4 : 3)) {
    case 0:
      break;
    case 1:
      props.values[key] = std::to_string(owner);
      break;
    case 2:
      props.values[key] = odd_text(in, kPids[in.u8() % 5]);
      break;
    default:
      props.values[key] = std::to_string(kRelay);
      break;
  }
}

pa_channel_map channel_map(Script& in) {
  pa_channel_map m{};
  m.channels = uint8_t(1 + in.u8() % 8);
  for (unsigned i = 0; i < m.channels; ++i) {
    uint8_t b = in.u8();
    int raw = b < 224 ? b % PA_CHANNEL_POSITION_MAX : b;  // some positions without a name
    std::memcpy(&m.map[i], &raw, sizeof raw);
  }
  return m;
}

pa_channel_map stereo() {
  pa_channel_map m{};
  m.channels = 2;
  m.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
  m.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
  return m;
}

void add_input(Script& in) {
  fakepulse::Server& s = server();
  fakepulse::SinkInput si;
  si.index = s.next_input;
  if (in.bit() && !s.freed.empty()) {
    const uint32_t index = std::next(s.freed.begin(), in.u8() % s.freed.size())->first;
    if (fakepulse::may_reuse(index)) si.index = index;
  }
  if (si.index == s.next_input) ++s.next_input;
  si.owner = kPids[in.u8() % 5];
  si.sink = in.u8() % (s.sinks.size() + 1);
  si.map = in.bit() ? stereo() : channel_map(in);
  pid_key(in, si.props, "pipewire.sec.pid", si.owner, true);
  pid_key(in, si.props, PA_PROP_APPLICATION_PROCESS_ID, si.owner, false);
  switch (in.u8() % 4) {
    case 0:
      si.client = PA_INVALID_INDEX;
      break;
    case 1:
      si.client = 99999;
      break;  // gone
    case 2: {
      for (auto& [index, c] : s.clients)
        if (c.owner == si.owner && index < 99999) si.client = index;
      if (si.client != PA_INVALID_INDEX) break;
      [[fallthrough]];
    }
    default: {
      fakepulse::Client c;
      c.index = s.next_client++;
      c.owner = si.owner;
      pid_key(in, c.props, "pipewire.sec.pid", si.owner, true);
      pid_key(in, c.props, PA_PROP_APPLICATION_PROCESS_ID, si.owner, false);
      s.clients[c.index] = c;
      si.client = c.index;
    }
  }
  fakepulse::add_input(std::move(si));
}

template <typename T>
T& pick(Script& in, std::vector<T>& v) {
  return v[in.u8() % v.size()];
}

std::vector<pa_stream*> recording_streams() {
  std::vector<pa_stream*> out;
  for (auto& st : server().streams)
    if (st->refs > 0 && st->state == PA_STREAM_READY) out.push_back(st.get());
  return out;
}

std::vector<pa_context*> busy_contexts() {
  std::vector<pa_context*> out;
  for (auto& c : server().contexts)
    if (c->refs > 0 && (!c->requests.empty() || !c->messages.empty())) out.push_back(c.get());
  return out;
}

struct Checker {
  std::shared_ptr<base::ManualClock> clock;
  bool sound_recorded = false;  // a sample other than zero or NaN reached a monitor
  struct Reader {
    std::shared_ptr<CaptureClient> capture;
    uint16_t channels = 2;
    bool loopback = true;
    uint64_t next_position = 0;
    int64_t last_end = 0;  // the instant the last packet read ends
  };
  std::vector<Reader> readers;
  int64_t started = 0;
  bool lost = false;  // a connection failed: the mix's clock ran on without a queue
  // A fragment of plain sound on the only recording of the game, its timing
  // sound: once the client has read it, its sound comes out (a recording is
  // silent for no longer than its own odd fragments). Let go when anything
  // odd is recorded before it comes out, or its recording ends; plain
  // fragments after it leave it waiting.
  struct Expected {
    pa_stream* stream = nullptr;
    size_t behind = 0;  // fragments queued before it, and it
    std::optional<int64_t> read_at;
  };
  std::optional<Expected> expected;

  void expectations() {
    if (!expected) return;
    pa_stream* st = expected->stream;
    if (lost || st->refs <= 0 || st->state != PA_STREAM_READY) {
      expected.reset();
      return;
    }
    if (!expected->read_at && st->fragments.size() < expected->behind) expected->read_at = clock->perf_100ns();
  }

  void connections() {
    for (auto& c : server().contexts)
      if (c->state == PA_CONTEXT_FAILED || c->state == PA_CONTEXT_TERMINATED) lost = true;
  }

  void recorded(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!std::isnan(v[i]) && v[i] != 0) sound_recorded = true;
  }

  void streams() const {
    for (auto& st : server().streams) {
      if (st->refs <= 0 || !st->bound) continue;
      if (PA_STREAM_IS_GOOD(st->state)) FUZZ_CHECK(in_tree(server().owners.at(*st->bound)));
      // A recording ends once its sink input's removal is heard.
      auto heard = server().heard_removed.find(st->ctx);
      if (heard != server().heard_removed.end())
        FUZZ_CHECK(std::find(heard->second.begin(), heard->second.end(), *st->bound) == heard->second.end());
    }
  }

  void read() {
    const int64_t now = clock->perf_100ns();
    connections();
    for (Reader& r : readers) {
      bool failed = false;
      for (int i = 0; i < 1000; ++i) {
        auto size = r.capture->get_next_packet_size();
        if (!size.ok()) failed = true;
        if (!size.ok() || size.value == 0) break;
        auto got = r.capture->get_buffer();
        if (!got.ok()) {
          failed = true;
          break;
        }
        const CaptureBuffer& b = got.value;
        FUZZ_CHECK(b.frames >= 240 && b.frames % 48 == 0);  // whole milliseconds, 5 at the least
        FUZZ_CHECK(b.device_position >= r.next_position);
        if (!r.loopback) FUZZ_CHECK(b.frames == 480);
        FUZZ_CHECK(b.qpc_position.has_value());
        const int64_t qpc = int64_t(*b.qpc_position);
        const int64_t end = qpc + int64_t(b.frames) * 10'000'000 / 48'000;
        if (r.loopback)
          FUZZ_CHECK(end <= now);
        else
          FUZZ_CHECK(qpc <= now + 10'000'000 + 100'000);
        if (r.loopback && (!sound_recorded || (b.flags & AUDCLNT_BUFFERFLAGS_SILENT))) {
          std::vector<int16_t> v(size_t(b.frames) * r.channels);
          std::memcpy(v.data(), b.data, v.size() * 2);
          for (int16_t x : v) FUZZ_CHECK(x == 0);
        }
        if (r.loopback && expected && expected->read_at && !(b.flags & AUDCLNT_BUFFERFLAGS_SILENT) &&
            end >= *expected->read_at - 1'000'000) {
          std::vector<int16_t> v(size_t(b.frames) * r.channels);
          std::memcpy(v.data(), b.data, v.size() * 2);
          if (std::any_of(v.begin(), v.end(), [](int16_t x) { return x != 0; })) expected.reset();
        }
        r.next_position = b.device_position + b.frames;
        r.last_end = end;
        FUZZ_CHECK(r.capture->release_buffer(b.frames).is_ok());
      }
      // The mix waits for no recording longer than its bound (30 ms behind the
      // clock, and a tick and a packet), whatever the recordings do.
      if (r.loopback && !failed && !lost && now - started > 500'000) FUZZ_CHECK(r.last_end >= now - 420'000);
      // Read 60 ms on (what the mix waits, and a fragment), before the
      // capture's queue (200 ms) could have let it go.
      if (r.loopback && !failed && expected && expected->read_at) {
        const int64_t since = now - *expected->read_at;
        if (since >= 600'000 && since <= 1'500'000) FUZZ_CHECK(!expected);
        if (since > 1'500'000) expected.reset();
      }
    }
  }
};

float sample_of(uint8_t b) {
  static const float table[] = {0.0f, 0.25f, -0.5f, 1.0f, -1.0f, 4.0f, -4.0f, NAN, INFINITY, -INFINITY, 1e30f, 1e-40f};
  return table[b % (sizeof table / sizeof table[0])];
}

size_t monitors() {
  size_t n = 0;
  for (pa_stream* st : recording_streams()) n += st->source_stream ? 0 : 1;
  return n;
}

bool stereo_map(const pa_channel_map& m) {
  return m.channels == 2 && m.map[0] == PA_CHANNEL_POSITION_FRONT_LEFT && m.map[1] == PA_CHANNEL_POSITION_FRONT_RIGHT;
}

// A monitor of a stereo sink input on a stereo sink: its sound is folded unchanged.
bool plain_stereo(const pa_stream* s) {
  const auto& srv = server();
  auto input = srv.inputs.find(s->monitor);
  if (input == srv.inputs.end() || !s->bound || input->second.serial != *s->bound) return false;
  auto sink = srv.sinks.find(input->second.sink);
  return stereo_map(input->second.map) && sink != srv.sinks.end() && stereo_map(sink->second.map);
}

void record(Script& in, Checker& check) {
  auto streams = recording_streams();
  if (streams.empty()) return;
  pa_stream* s = pick(in, streams);
  fakepulse::Fragment f;
  bool plain_sound = false;
  size_t n = in.u16() % 4100;
  if (in.u8() % 8 == 0) {
    f.hole = n ? n : 1;
  } else if (s->source_stream) {
    f.bytes.resize(n);
    for (size_t i = 0; i < n; ++i) f.bytes[i] = uint8_t(i * 37 + in.u8());
  } else {
    f.bytes.resize(n);
    const float a = sample_of(in.u8()), b = sample_of(in.u8());
    plain_sound = a == b && std::isfinite(a) && std::abs(a) >= 0.25f && std::abs(a) <= 1.0f;
    for (size_t i = 0; i + 4 <= n; i += 4) {
      float v = (i / 4) % 2 ? b : a;
      std::memcpy(&f.bytes[i], &v, 4);
    }
    for (size_t i = 0; i + 4 <= n; i += 4) {
      float v;
      std::memcpy(&v, &f.bytes[i], 4);
      check.recorded(&v, 1);
    }
  }
  // The stream's timing as the server gives it with the fragment (a monitor's is negative).
  switch (in.u8() % 5) {
    case 0:
      s->latency = in.u16();
      s->latency_negative = 0;
      s->latency_known = true;
      break;
    case 1:
      s->latency = uint64_t(in.u16()) * 10'000;
      s->latency_negative = 0;
      s->latency_known = true;
      break;
    case 2:
      s->latency = uint64_t(in.u8()) << 56;
      s->latency_negative = 0;
      s->latency_known = true;
      break;
    case 3:
      s->latency = uint64_t(in.u16()) * 100;
      s->latency_negative = 1;
      s->latency_known = true;
      break;
    default:
      s->latency_known = false;
      break;
  }
  s->timing_odd = in.u8();
  const bool plain = !s->source_stream && f.hole == 0 && n >= 400 * 8 && plain_sound && s->timing_odd % 8 == 0 &&
                     s->latency_known && s->latency_negative && plain_stereo(s) && monitors() == 1;
  if (!s->source_stream && !plain) check.expected.reset();  // something odd recorded: let go
  if (plain && !check.expected) check.expected = Checker::Expected{s, s->fragments.size() + 1, std::nullopt};
  fakepulse::record(s, std::move(f));
}

// Removals of sink inputs the client never knew, heard all at once.
void removal_burst() {
  for (auto& c : server().contexts) {
    if (c->refs <= 0 || !c->subscribed || !c->event_cb) continue;
    within_heap(16 << 10, [&] {
      for (uint32_t i = 0; i < 2048; ++i)
        c->event_cb(
            c.get(),
            static_cast<pa_subscription_event_type_t>(PA_SUBSCRIPTION_EVENT_SINK_INPUT | PA_SUBSCRIPTION_EVENT_REMOVE),
            5'000'000 + i, c->event_data);
    });
  }
}

void build_world(Script& in) {
  fakepulse::Server& s = server();
  s.budget = 20'000;
  s.name = in.bit() ? "PulseAudio (on PipeWire 1.0.5)" : "pulseaudio";
  switch (in.u8() % 4) {
    case 0:
      break;
    case 1:
      s.relay_text = std::to_string(kRelay);
      break;
    case 2:
      s.relay_text = odd_text(in, kPids[in.u8() % 5]);
      break;
    default:
      s.relay_text = std::to_string(::getpid());
      break;
  }
  const unsigned sinks = 1 + in.u8() % 3;
  for (uint32_t i = 0; i < sinks; ++i) {
    fakepulse::Sink k;
    k.index = i;
    k.name = "sink" + std::to_string(i);
    k.monitor = k.name + ".monitor";
    k.map = i == 0 || in.bit() ? stereo() : channel_map(in);
    s.sinks[i] = k;
  }
  s.sources.push_back({0, "mic", uint8_t(in.bit() ? 2 : 1)});
  for (unsigned i = in.u8() % 4; i > 0; --i) add_input(in);
}

std::shared_ptr<AudioClient> loopback(const std::shared_ptr<base::ManualClock>& clock, uint16_t channels) {
  auto conn = pulse::Connection::open("game sound", [](const std::string&) {});
  if (!conn.ok()) return nullptr;
  // Only a plain pid names the relay (and never this process).
  const auto& text = server().relay_text;
  std::optional<uint32_t> relay;
  if (text && *text == std::to_string(kRelay)) relay = kRelay;
  FUZZ_CHECK(conn.value->relay_pid() == relay);
  auto client = pulse::make_loopback_client(conn.value, kTarget, clock);
  auto flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
  FUZZ_CHECK(client->initialize(ShareMode::Shared, flags, 2'000'000, 0, pcm16_format(48'000, channels)).is_ok());
  FUZZ_CHECK(client->set_event_handle(std::make_shared<Event>()).is_ok());
  if (!client->start().is_ok()) return nullptr;
  return client;
}

std::shared_ptr<AudioClient> input(const std::shared_ptr<base::ManualClock>& clock) {
  auto system = pulse_audio_system(clock, [](const std::string&) {});
  auto devices = system->create_device_enumerator();
  if (!devices.ok()) return nullptr;
  auto list = devices.value->enum_capture_endpoints();
  if (!list.ok()) return nullptr;
  auto endpoint = list.value->item(0);
  if (!endpoint.ok()) return nullptr;
  auto client = endpoint.value->activate();
  if (!client.ok()) return nullptr;
  auto format = client.value->get_mix_format();
  if (!client.value->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2'000'000, 0, format.value)
           .is_ok())
    return nullptr;
  FUZZ_CHECK(client.value->set_event_handle(std::make_shared<Event>()).is_ok());
  if (!client.value->start().is_ok()) return nullptr;
  return client.value;
}

void run(Script& in) {
  build_world(in);
  Checker check;
  check.clock = std::make_shared<base::ManualClock>();
  check.started = check.clock->perf_100ns();
  const uint16_t channels = in.bit() ? 2 : 1;
  auto game = loopback(check.clock, channels);
  auto mic = in.bit() ? input(check.clock) : nullptr;
  for (auto* client : {game.get(), mic.get()}) {
    if (!client) continue;
    auto capture = client->get_capture_client();
    FUZZ_CHECK(capture.ok());
    check.readers.push_back({capture.value, client == game.get() ? channels : uint16_t(0), client == game.get()});
  }
  check.streams();
  for (int steps = 0; !in.empty() && steps < 4000; ++steps) {
    switch (in.u8() % 13) {
      case 0:
      case 1:
        if (auto busy = busy_contexts(); !busy.empty()) {
          pa_context* c = pick(in, busy);
          if (!fakepulse::read_request(c)) fakepulse::deliver_message(c);
        }
        break;
      case 2:
      case 3:
        if (auto busy = busy_contexts(); !busy.empty()) {
          pa_context* c = pick(in, busy);
          if (!fakepulse::deliver_message(c)) fakepulse::read_request(c);
        }
        break;
      case 4:
        add_input(in);
        break;
      case 5:
        if (!server().inputs.empty())
          fakepulse::remove_input(std::next(server().inputs.begin(), in.u8() % server().inputs.size())->first);
        break;
      case 6:
        if (!server().inputs.empty())
          fakepulse::move_input(std::next(server().inputs.begin(), in.u8() % server().inputs.size())->first,
                                in.u8() % (server().sinks.size() + 1));
        break;
      case 7:
        record(in, check);
        break;
      case 8: {
        pa_usec_t usec = pa_usec_t(in.u8()) * 1000;
        check.clock->advance(std::chrono::microseconds(usec));
        fakepulse::advance(usec);
        break;
      }
      case 9:
        check.read();
        break;
      case 10:
        removal_burst();
        break;
      case 11:
        if (auto live = fakepulse::live_contexts(); !live.empty())
          fakepulse::fail(pick(in, live), PA_ERR_CONNECTIONTERMINATED);
        break;
      default:  // everything waiting is served
        for (int i = 0; i < 200; ++i) {
          auto busy = busy_contexts();
          if (busy.empty()) break;
          if (!fakepulse::read_request(busy.front())) fakepulse::deliver_message(busy.front());
        }
        break;
    }
    check.streams();
    check.connections();
    check.expectations();
  }
  check.read();
  for (auto& r : check.readers) r.capture.reset();
  game.reset();
  mic.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakepulse::reset();
  Script in{data, size};
  run(in);
  fakepulse::reset();
  return 0;
}
