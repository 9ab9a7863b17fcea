// The audio thread's body: opens the sound source, then drains, encodes and
// hands on its packets until the running flag is cleared, and leaves its
// summary in the audio status.

#include "tamarin/src/sound/audio.h"

#include <variant>

#include "tamarin/src/sound/audio_capture.h"
#include "tamarin/src/sound/audio_opus.h"
#include "tamarin/src/sound/audio_report.h"
#include "tamarin/src/sound/audio_timing.h"

namespace tamarin::media {

namespace {

namespace au = platform::audio;

void set_status(AudioShared& shared, std::string text) {
  auto g = shared.audio_status.lock();
  *g = std::move(text);
}

}  // namespace

void run_audio(AudioThreadInput in) {
  // `in` holds a share of this object for the whole run, so the reference stays valid until the
  // thread returns; `in.shared` must not be null.
  AudioShared& shared = *in.shared;
  std::function<void(const std::string&)> server_notes;
  if (in.log) server_notes = [log = in.log](const std::string& line) { log("  audio   : " + line); };
  std::shared_ptr<au::AudioSystem> system =
      in.system ? in.system : au::pulse_audio_system(in.clock, std::move(server_notes));
  std::shared_ptr<const base::Clock> clock = in.clock ? in.clock : base::system_clock_ptr();

  // A placeholder that the first two branches overwrite; a source of neither kind returns with
  // only the status set and no capture opened.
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
  // The capture is already running by now, so a failure to open the encoder has to stop the client
  // before returning.
  if (auto err = opus->open(cap.channels)) {
    set_status(shared, "opus unavailable: " + *err);
    (void)cap.client->stop();
    return;
  }

  // Asked anew at each use; a missing callback or an absent value counts as origin 0.
  auto origin = [&]() -> int64_t {
    auto o = in.origin_start ? in.origin_start() : std::optional<int64_t>(0);
    return o.value_or(0);
  };
  AvOffsets offsets(shared.av_offsets);
  AudioTally tally;
  base::Instant loop_start = clock->now();

  while (shared.running.load(std::memory_order_acquire)) {
    std::vector<KeptBuffer> kept;
    // The timeout bounds how long a cleared running flag goes unnoticed while no sound arrives,
    // 200 ms by default. A wait that ends any other way than signalled leaves `kept` empty, and
    // the flag is tested again.
    if (cap.event->wait(in.event_wait) == au::WAIT_OBJECT_0) kept = drain(cap);
    for (const KeptBuffer& k : kept) {
      ++tally.buffers;
      const uint64_t tick = buffer_tick({k.position, k.qpc}, in.qpc_frequency, k.qpc ? origin() : 0);
      // The callback runs once per encoded frame, so not at all or several times for one buffer.
      // `bytes` points into the encoder's own output array, which the next frame overwrites, so
      // the writer must be done with it on return.
      opus->add(tick, k.samples, [&](std::span<const uint8_t> bytes, uint64_t position) {
        const int64_t us = tick_micros(position);
        // Counted before the write, so refused packets are included here too.
        ++tally.packets;
        base::Status st = in.write ? in.write(bytes, us) : base::Status(base::Error("no audio writer"));
        if (!st.ok()) ++tally.refused;
        const int64_t v = shared.latest_video_time ? shared.latest_video_time->load() : 0;
        if (v > 0) offsets.record(us, v, origin());
      });
    }
  }

  // Copied under the lock; a poisoned lock leaves the zeros in place.
  AudioCaptureStats stats;
  {
    auto g = cap.stats->lock();
    if (!g.poisoned()) stats = *g;
  }
  AudioSummary summary;
  summary.scope = scope_name(cap.scope);
  summary.clock = clock_name(cap.clock);
  summary.tally = tally;
  summary.frames = stats.frames;
  summary.seconds = std::chrono::duration<double>(clock->now() - loop_start).count();
  summary.gaps = stats.discontinuities;
  set_status(shared, summary.text());
  in.write = nullptr;
  opus.reset();
  (void)cap.client->stop();
  // The client is stopped before its event and capture service are let go, and is itself released
  // last.
  cap.event.reset();
  cap.capture.reset();
  cap.client.reset();
}

}  // namespace tamarin::media
