#pragma once
// What the sound-server tests of the backend share: opening a process
// loopback as the capture thread does, reading it for a while, and measuring
// what was heard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.h"
#include "testsupport/pulse.h"

namespace platform::audio::testing {

using namespace std::chrono_literals;
using Kind = testsupport::PulseServer::Kind;

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::PipeWire ? "PipeWire" : "PulseAudio";
}

class Done final : public ActivateCompletionHandler {
 public:
  explicit Done(std::shared_ptr<Event> e) : e_(std::move(e)) {}
  void activate_completed() override { e_->set(); }
  std::shared_ptr<Event> e_;
};

struct Opened {
  std::shared_ptr<AudioClient> client;
  std::shared_ptr<CaptureClient> capture;
  std::shared_ptr<Event> event;
};

inline Opened open_loopback(AudioSystem& sys, uint32_t pid) {
  auto done = Event::create();
  ActivationParams p;
  p.target_process_id = pid;
  auto op = sys.activate_audio_interface_async(kProcessLoopbackPath, p, std::make_shared<Done>(done));
  EXPECT_TRUE(op.ok());
  if (!op.ok()) return {};
  EXPECT_EQ(done->wait(10s), WAIT_OBJECT_0);
  auto r = op.value->get_activate_result();
  EXPECT_TRUE(r.call.is_ok() && r.activate.is_ok() && r.client) << r.call.text() << r.activate.text();
  if (!r.client) return {};
  Opened o;
  o.client = r.client;
  o.event = Event::create();
  EXPECT_EQ(o.client
                ->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                             2'000'000, 0, float32_format(48'000, 2))
                .code,
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_TRUE(o.client
                  ->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                               2'000'000, 0, pcm16_format(48'000, 2))
                  .is_ok());
  EXPECT_TRUE(o.client->set_event_handle(o.event).is_ok());
  auto c = o.client->get_capture_client();
  EXPECT_TRUE(c.ok());
  o.capture = c.value;
  EXPECT_TRUE(o.client->start().is_ok());
  return o;
}

struct Captured {
  std::vector<int16_t> samples;
  uint64_t packets = 0, silent = 0;
  uint64_t last_position = 0, last_qpc = 0;
  bool positions_continue = true;
};

// Reads for `span`, as the capture thread does: waits for the event and
// drains every packet, each handed to `on_packet` (a CaptureBuffer) before it
// is released. With `failures`, a failed call (the server gone) ends the drain
// and is counted there; without, it fails the test.
template <class OnPacket>
inline void read_packets(Opened& o, std::chrono::milliseconds span, OnPacket&& on_packet,
                         uint64_t* failures = nullptr) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (o.event->wait(failures ? 100ms : 200ms) != WAIT_OBJECT_0) continue;
    for (;;) {
      auto n = o.capture->get_next_packet_size();
      if (failures && !n.ok()) {
        ++*failures;
        break;
      }
      ASSERT_TRUE(n.ok()) << n.status.text();
      if (n.value == 0) break;
      auto b = o.capture->get_buffer();
      if (failures && !b.ok()) {
        ++*failures;
        break;
      }
      ASSERT_TRUE(b.ok());
      ASSERT_TRUE(b.value.qpc_position.has_value());
      on_packet(b.value);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(o.capture->release_buffer(b.value.frames).is_ok());
    }
  }
}

// Reads for `span`, keeping the samples and checking that the positions run on.
inline void read_for(Opened& o, std::chrono::milliseconds span, Captured& c, uint16_t channels = 2) {
  read_packets(o, span, [&](const CaptureBuffer& b) {
    // A jump is allowed only where the packet says so (the queue was full and let the oldest go).
    if (c.packets > 0 && b.device_position != c.last_position && !(b.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY))
      c.positions_continue = false;
    c.last_position = b.device_position + b.frames;
    c.last_qpc = *b.qpc_position;
    size_t count = size_t(b.frames) * channels;
    size_t at = c.samples.size();
    c.samples.resize(at + count);
    std::memcpy(c.samples.data() + at, b.data, count * 2);
    if (b.flags & AUDCLNT_BUFFERFLAGS_SILENT) c.silent++;
    c.packets++;
  });
}

inline std::vector<int16_t> tail(const std::vector<int16_t>& s, size_t frames) {
  if (s.size() <= frames * 2) return s;
  return std::vector<int16_t>(s.end() - static_cast<std::ptrdiff_t>(frames * 2), s.end());
}

// Reads for `span` through failed calls (a server that went away): only what
// comes through counts; `failures` counts the drains that failed.
inline void read_through(Opened& o, std::chrono::milliseconds span, Captured& c, uint64_t& failures) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (o.event->wait(100ms) != WAIT_OBJECT_0) continue;
    for (;;) {
      auto n = o.capture->get_next_packet_size();
      if (!n.ok()) {
        ++failures;
        break;
      }
      if (n.value == 0) break;
      auto b = o.capture->get_buffer();
      if (!b.ok()) {
        ++failures;
        break;
      }
      size_t at = c.samples.size();
      c.samples.resize(at + size_t(b.value.frames) * 2);
      std::memcpy(c.samples.data() + at, b.value.data, size_t(b.value.frames) * 4);
      if (b.value.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) c.positions_continue = false;
      c.packets++;
      (void)o.capture->release_buffer(b.value.frames);
    }
  }
}

using Clock = std::chrono::steady_clock;

// Reads in 100 ms steps until a step holds the tone; how long that took.
inline std::optional<std::chrono::milliseconds> time_to_tone(Opened& o, double hz, std::chrono::milliseconds limit,
                                                             Captured& all, uint64_t& failures) {
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    Captured step;
    read_through(o, 100ms, step, failures);
    all.samples.insert(all.samples.end(), step.samples.begin(), step.samples.end());
    all.packets += step.packets;
    all.positions_continue = all.positions_continue && step.positions_continue;
    if (step.samples.size() >= 2 * 2'400 && testsupport::tone_power(step.samples, hz) > 1e5)
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  return std::nullopt;
}

// A sine's level in dB against full scale (its amplitude, from the RMS of the
// left channel): the median over 10 ms blocks, so that a block the mix filled
// (wholly or partly) with silence on a busy machine says nothing of the level.
inline double sine_level_db(const std::vector<int16_t>& stereo) {
  std::vector<double> levels;
  for (size_t at = 0; at + 960 <= stereo.size(); at += 960) {
    double block = 0;
    for (size_t i = at; i < at + 960; i += 2) block += double(stereo[i]) * stereo[i];
    if (block > 0) levels.push_back(std::sqrt(2 * block / 480) / 32767.0);
  }
  if (levels.empty()) return -200.0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return 20 * std::log10(levels[levels.size() / 2]);
}
inline int peak(const std::vector<int16_t>& s) {
  int m = 0;
  for (int16_t v : s) m = std::max(m, std::abs(int(v)));
  return m;
}

}  // namespace platform::audio::testing
