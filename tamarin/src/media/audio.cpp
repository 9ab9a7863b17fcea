/*
 * Captures sound from one game's process tree or from a sound input, encodes it to Opus in 20 ms
 * packets and hands each packet to the caller's writer with a time in microseconds. run_audio
 * drives it all: it opens the capture through start_game or start_input, then, while
 * shared.running holds, waits on the capture's event, drains the waiting buffers, places each on a
 * 48 kHz timeline and feeds it to OpusStage, which calls back for each full frame. AudioCapture
 * carries the open client and the choice of clock from one drain to the next. Each way out leaves
 * its outcome in the shared status text.
 */
#include "tamarin/src/media/audio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "base/text.h"
#include "platform/process.h"
#include "tamarin/src/media/mft.h"

namespace tamarin::media {

namespace {

namespace au = platform::audio;
using platform::Hr;

constexpr int64_t kBufferDuration = 2'000'000;  // 200 ms in 100-ns units
constexpr int32_t kOpusRate = 48'000;
constexpr int32_t kOpusBitrate = 96'000;
constexpr size_t kFrameSize = 960;  // 20 ms per channel
constexpr size_t kMaxPacket = 1'500;

enum class Scope { GameProcessTree, CaptureEndpoint };
// Where a buffer's position comes from when it has no qpc: the device's own counter, or a running
// sum of frames. drain decides on the second buffer.
enum class AudioClock { Undecided, Device, Counted };

const char* scope_name(Scope s) { return s == Scope::GameProcessTree ? "GameProcessTree" : "CaptureEndpoint"; }
const char* scope_label(Scope s) {
  return s == Scope::GameProcessTree ? "the game only" : "the capture card's sound input";
}
const char* scope_sentence(Scope s) { return s == Scope::GameProcessTree ? kGameScopeSentence : kCardScopeSentence; }
const char* clock_name(AudioClock c) {
  return c == AudioClock::Device ? "Device" : c == AudioClock::Counted ? "Counted" : "Undecided";
}

struct CaptureStats {
  uint64_t frames = 0;
  uint64_t discontinuities = 0;
};

// The opened capture.
struct AudioCapture {
  std::optional<uint32_t> target;
  std::shared_ptr<au::AudioClient> client;
  std::shared_ptr<au::CaptureClient> capture;
  std::shared_ptr<au::Event> event;
  std::shared_ptr<base::Guarded<CaptureStats>> stats = std::make_shared<base::Guarded<CaptureStats>>();
  AudioClock clock = AudioClock::Undecided;
  uint64_t first_device_position = 0;
  uint64_t buffers_seen = 0;
  uint64_t frame_count = 0;
  bool is_float = false;
  Scope scope = Scope::GameProcessTree;
  uint32_t rate = 48'000;
  uint16_t channels = 2;
};

// A failure at start, as the status shows it.
struct StartFailure {
  std::string text;
};
using Started = std::variant<AudioCapture, StartFailure>;

// Signals the activation's event when the activation completes.
class CompletionHandler final : public au::ActivateCompletionHandler {
 public:
  explicit CompletionHandler(std::shared_ptr<au::Event> e) : e_(std::move(e)) {}
  void activate_completed() override { e_->set(); }

 private:
  std::shared_ptr<au::Event> e_;
};

// Initialize for loopback in 16-bit PCM or 32-bit float, and the event.
base::Result<std::shared_ptr<au::Event>> init_loopback_client(au::AudioClient& client, bool use_float) {
  au::WaveFormat f = use_float ? au::float32_format(48'000, 2) : au::pcm16_format(48'000, 2);
  auto event = au::Event::create();
  Hr st = client.initialize(au::ShareMode::Shared,
                                au::AUDCLNT_STREAMFLAGS_LOOPBACK | au::AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                kBufferDuration, 0, f);
  if (!st.is_ok()) return base::Error(error_text(st));
  // With event callbacks the handle has to be set after initialize and before start, or start
  // fails.
  st = client.set_event_handle(event);
  if (!st.is_ok()) return base::Error(error_text(st));
  return event;
}

Started start_game(uint32_t pid, const AudioThreadInput& in, au::AudioSystem& system) {
  bool running = in.process_is_running ? in.process_is_running(pid) : platform::process_is_running(pid);
  if (!running) return StartFailure{"there is no process " + std::to_string(pid) + " to capture audio from"};
  au::ActivationParams params;
  params.activation_type = au::AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.target_process_id = pid;
  params.loopback_mode = au::PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  auto done = au::Event::create();
  auto handler = std::make_shared<CompletionHandler>(done);
  auto op = system.activate_audio_interface_async(au::kProcessLoopbackPath, params, handler);
  if (!op.ok() || !op.value)
    return StartFailure{"ActivateAudioInterfaceAsync(process loopback): " + error_text(op.status)};
  (void)done->wait(in.activation_wait);
  done.reset();
  au::ActivateResult r = op.value->get_activate_result();
  if (!r.call.is_ok()) return StartFailure{error_text(r.call)};
  if (!r.activate.is_ok()) return StartFailure{"the process loopback activation itself failed: " + error_text(r.activate)};
  if (!r.client) return StartFailure{"activation succeeded and handed back nothing"};

  AudioCapture cap;
  cap.target = pid;
  cap.client = r.client;
  auto event = init_loopback_client(*cap.client, false);
  // 16-bit PCM is tried first. If it is refused, the same client is initialized for float, and
  // is_float makes buffer_samples convert. Only the second error is reported.
  if (!event.ok()) {
    cap.is_float = true;
    event = init_loopback_client(*cap.client, true);
    if (!event.ok()) return StartFailure{event.error().message};
  }
  cap.event = *event;
  auto service = cap.client->get_capture_client();
  if (!service.ok() || !service.value) return StartFailure{error_text(service.status)};
  cap.capture = service.value;
  if (Hr st = cap.client->start(); !st.is_ok()) return StartFailure{error_text(st)};
  cap.scope = Scope::GameProcessTree;
  cap.rate = 48'000;
  cap.channels = 2;
  return cap;
}

Started start_input(const std::string& id, au::AudioSystem& system) {
  auto fail = [](const Hr& st) { return StartFailure{error_text(st)}; };
  auto enumerator = system.create_device_enumerator();
  if (!enumerator.ok() || !enumerator.value) return fail(enumerator.status);
  auto device = enumerator.value->get_device(id);
  if (!device.ok() || !device.value) return fail(device.status);
  auto client = device.value->activate();
  if (!client.ok() || !client.value) return fail(client.status);
  AudioCapture cap;
  cap.client = client.value;
  // The endpoint's own mix format goes back to initialize unchanged, so its channel count, not a
  // fixed 2, sets how samples are read and encoded.
  auto mix = cap.client->get_mix_format();
  if (!mix.ok()) return fail(mix.status);
  cap.is_float = mix.value.bits_per_sample == 32 || mix.value.format_tag == au::WAVE_FORMAT_IEEE_FLOAT;
  cap.rate = mix.value.samples_per_sec;
  cap.channels = mix.value.channels;
  cap.event = au::Event::create();
  Hr st = cap.client->initialize(au::ShareMode::Shared, au::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0,
                                     mix.value);
  if (!st.is_ok()) return fail(st);
  if (st = cap.client->set_event_handle(cap.event); !st.is_ok()) return fail(st);
  auto service = cap.client->get_capture_client();
  if (!service.ok() || !service.value) return fail(service.status);
  cap.capture = service.value;
  if (st = cap.client->start(); !st.is_ok()) return fail(st);
  cap.scope = Scope::CaptureEndpoint;
  return cap;
}

void set_status(AudioShared& shared, std::string text) {
  auto g = shared.audio_status.lock();
  *g = std::move(text);
}

// One buffer kept from a drain.
struct Kept {
  // An interleaved copy, because the capture buffer is released before anything is encoded.
  std::vector<int16_t> samples;
  uint64_t position = 0;
  std::optional<uint64_t> qpc;
};

// The Opus side: the encoder, the accumulator and its anchor.
class OpusStage {
 public:
  ~OpusStage() {
    if (enc_) opus_encoder_destroy(enc_);
  }
  // The encoder's error text on failure.
  std::optional<std::string> open(uint16_t capture_channels) {
    in_channels_ = std::max<size_t>(capture_channels, 1);
    enc_channels_ = capture_channels >= 2 ? 2 : 1;
    int err = OPUS_OK;
    enc_ = opus_encoder_create(kOpusRate, enc_channels_, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !enc_) {
      enc_ = nullptr;
      return std::string(opus_strerror(err));
    }
    if (int r = opus_encoder_ctl(enc_, OPUS_SET_BITRATE(kOpusBitrate)); r != OPUS_OK) return std::string(opus_strerror(r));
    acc_.reserve(4096);
    return std::nullopt;
  }

  // Adds one buffer at `tick`; every whole frame comes back as (bytes, position).
  template <class Emit>
  void add(uint64_t tick, const std::vector<int16_t>& samples, Emit&& emit) {
    if (!anchor_) {
      anchor_ = tick;
    } else if (tick != *anchor_ + acc_.size() / in_channels_) {
      // This buffer does not start where the held samples end, so the held part of a frame is
      // dropped and the timeline restarts here. With the anchor at 960 and 480 stereo frames held,
      // the expected tick is 960 + 960 / 2 = 1,440.
      acc_.clear();
      anchor_ = tick;
    }
    acc_.insert(acc_.end(), samples.begin(), samples.end());
    // In stereo a chunk is 2 × 960 = 1,920 samples. Adding 2,400 frames to an empty accumulator
    // gives two packets, leaves 480 frames and moves the anchor on by 1,920.
    const size_t chunk = in_channels_ * kFrameSize;
    size_t used = 0;
    while (acc_.size() - used >= chunk) {
      int frame = static_cast<int>(chunk / enc_channels_);
      opus_int32 n = opus_encode(enc_, acc_.data() + used, frame, out_, static_cast<opus_int32>(kMaxPacket));
      // A failed encode emits nothing, yet the anchor still moves on, so later packets keep their
      // times.
      if (n >= 0) emit(std::span<const uint8_t>(out_, static_cast<size_t>(n)), *anchor_);
      used += chunk;
      *anchor_ += kFrameSize;
    }
    acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(used));
  }

 private:
  OpusEncoder* enc_ = nullptr;
  std::vector<int16_t> acc_;
  // Reused by each encode, so the span given to emit is valid only until the next one.
  uint8_t out_[kMaxPacket];
  size_t in_channels_ = 2;
  int enc_channels_ = 2;
  // Position of the first sample in acc_, in 48 kHz frames; empty until the first buffer arrives.
  std::optional<uint64_t> anchor_;
};

// Samples of one buffer as 16-bit PCM.
std::vector<int16_t> buffer_samples(const au::CaptureBuffer& b, const AudioCapture& cap) {
  size_t count = size_t(b.frames) * cap.channels;
  std::vector<int16_t> out(count, 0);
  // A silent or absent buffer still returns its full length in zeros, so the samples after it keep
  // their place in time.
  if ((b.flags & au::AUDCLNT_BUFFERFLAGS_SILENT) || !b.data) return out;
  if (cap.is_float) {
    for (size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, b.data + i * 4, 4);
      out[i] = float_to_s16(v);
    }
  } else {
    std::memcpy(out.data(), b.data, count * 2);
  }
  return out;
}

// Every packet waiting now; nothing when a capture call fails.
std::vector<Kept> drain(AudioCapture& cap) {
  std::vector<Kept> kept;
  for (;;) {
    auto size = cap.capture->get_next_packet_size();
    if (!size.ok()) return {};
    if (size.value == 0) break;
    auto got = cap.capture->get_buffer();
    if (!got.ok()) return {};
    const au::CaptureBuffer& b = got.value;
    if (b.frames == 0) {
      (void)cap.capture->release_buffer(0);
      break;
    }
    Kept k;
    k.samples = buffer_samples(b, cap);
    if (!cap.capture->release_buffer(b.frames).is_ok()) return {};
    ++cap.buffers_seen;
    if (cap.buffers_seen == 1) {
      cap.first_device_position = b.device_position;
    } else if (cap.clock == AudioClock::Undecided) {
      // The second buffer decides for the rest of the capture. After a first buffer of 480 frames
      // at position 0, a second at 480 selects Device; one still at 0 selects Counted and gets
      // position 480 from frame_count.
      cap.clock = b.device_position > cap.first_device_position ? AudioClock::Device : AudioClock::Counted;
    }
    bool counted = cap.clock == AudioClock::Counted || (cap.clock == AudioClock::Undecided && b.device_position == 0);
    k.position = counted ? cap.frame_count : b.device_position;
    cap.frame_count += b.frames;
    {
      auto g = cap.stats->lock();
      if (!g.poisoned()) {
        g->frames += b.frames;
        if (b.flags & au::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) g->discontinuities += 1;
      }
    }
    k.qpc = b.qpc_position;
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace

// Scales by 32,767 and cuts toward zero: 0.5 gives 16,383, 2.0 gives 32,767 and -1.0 gives
// -32,767, so -32,768 never comes out.
int16_t float_to_s16(float v) {
  // Tested first because clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;  // not a sample: silence
  double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
  x = std::clamp(x, -32768.0, 32767.0);
  return static_cast<int16_t>(std::trunc(x));
}

// Blocks until shared.running turns false, or returns early when there is no source or the capture
// or encoder cannot be opened. Nothing is returned, so the status text is how a caller learns of a
// failure.
void run_audio(AudioThreadInput in) {
  AudioShared& shared = *in.shared;
  std::function<void(const std::string&)> server_notes;
  if (in.log) server_notes = [log = in.log](const std::string& line) { log("  audio   : " + line); };
  std::shared_ptr<au::AudioSystem> system =
      in.system ? in.system : au::pulse_audio_system(in.clock, std::move(server_notes));
  std::shared_ptr<const base::Clock> clock = in.clock ? in.clock : base::system_clock_ptr();

  Started started = StartFailure{};
  if (const auto* g = std::get_if<GameProcess>(&in.source)) {
    started = start_game(g->pid, in, *system);
  } else if (const auto* s = std::get_if<SoundInput>(&in.source)) {
    started = start_input(s->endpoint_id, *system);
  } else {
    set_status(shared, kNoSoundStatus);
    return;
  }
  if (auto* f = std::get_if<StartFailure>(&started)) {
    set_status(shared, "unavailable: " + f->text);
    return;
  }
  AudioCapture cap = std::move(std::get<AudioCapture>(started));
  set_status(shared, scope_name(cap.scope));
  in.status.write([&](Snapshot& s) { s.audio = scope_sentence(cap.scope); });
  in.log(std::string("  audio   : ") + scope_label(cap.scope) + " (" + scope_sentence(cap.scope) + ")");

  auto opus = std::make_unique<OpusStage>();
  // The capture is already running by now, so a failing encoder has to stop it before leaving.
  if (auto err = opus->open(cap.channels)) {
    set_status(shared, "opus unavailable: " + *err);
    (void)cap.client->stop();
    return;
  }

  // In 100 ns units. It is asked for afresh at each use, so a value that appears after the loop
  // began is picked up; no value counts as 0.
  auto origin = [&]() -> int64_t {
    auto o = in.origin_start ? in.origin_start() : std::optional<int64_t>(0);
    return o.value_or(0);
  };
  // Without a frequency the counter is taken as 100 ns units, and the division below never meets
  // zero.
  const int64_t freq = in.qpc_frequency > 0 ? in.qpc_frequency : 10'000'000;
  uint64_t processed = 0, packets = 0, refused = 0;
  base::Instant loop_start = clock->now();

  while (shared.running.load(std::memory_order_acquire)) {
    std::vector<Kept> kept;
    if (cap.event->wait(in.event_wait) == au::WAIT_OBJECT_0) kept = drain(cap);
    for (const Kept& k : kept) {
      ++processed;
      uint64_t tick = k.position;
      if (k.qpc) {
        int64_t q = static_cast<int64_t>(*k.qpc);
        // Whole seconds and the remainder are scaled apart: q × 10,000,000 in one step would
        // overflow 64 bits once q passes about 922 billion, some 25 hours at 10 MHz.
        int64_t t = q / freq * 10'000'000 + (q % freq) * 10'000'000 / freq - origin();
        // A buffer from before the origin lands on tick 0 instead of wrapping to a huge unsigned
        // value. A t of 10,000,000 is 1,000,000 microseconds, and so tick 48,000.
        tick = static_cast<uint64_t>(std::max<int64_t>(t / 10, 0)) * 48'000 / 1'000'000;
      }
      opus->add(tick, k.samples, [&](std::span<const uint8_t> bytes, uint64_t position) {
        int64_t us = static_cast<int64_t>(position * 1'000'000 / 48'000);
        ++packets;
        // A missing writer counts as a refusal, so the loop keeps draining and the final status
        // shows the number.
        base::Status st = in.write ? in.write(bytes, us) : base::Status(base::Error("no audio writer"));
        if (!st.ok()) ++refused;
        int64_t v = shared.latest_video_time ? shared.latest_video_time->load() : 0;
        if (v > 0) {
          // Positive when the audio time is ahead of the latest video time: audio at 1,020,000
          // microseconds against video 10,000,000 units after the origin gives 20,000.
          int64_t offset = us - (v - origin()) / 10;
          auto g = shared.av_offsets.lock();
          if (!g.poisoned()) {
            // The first slot keeps the first offset and the second is overwritten by the latest,
            // so the two together show the drift over the run.
            if (g->size() < 2)
              g->push_back(offset);
            else
              (*g)[1] = offset;
          }
        }
      });
    }
  }

  CaptureStats stats;
  {
    auto g = cap.stats->lock();
    if (!g.poisoned()) stats = *g;
  }
  double seconds = std::chrono::duration<double>(clock->now() - loop_start).count();
  double rate = seconds > 0 ? double(stats.frames) / seconds : 0.0;
  set_status(shared, std::string(scope_name(cap.scope)) + " on the " + clock_name(cap.clock) +
                         " clock: " + std::to_string(processed) + " buffers, " + std::to_string(packets) +
                         " packets, 0 early, " + std::to_string(refused) + " refused, " +
                         std::to_string(stats.frames) + " frames (" + base::format("%.1f", rate) +
                         "/s against 48000), " + std::to_string(stats.discontinuities) + " gaps flagged");
  // The writer goes first, freeing what it holds. The client is stopped before the event it
  // signals and the capture service taken from it are released.
  in.write = nullptr;
  opus.reset();
  (void)cap.client->stop();
  cap.event.reset();
  cap.capture.reset();
  cap.client.reset();
}

}  // namespace tamarin::media
