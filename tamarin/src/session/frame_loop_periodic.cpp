/*
 * Gathers readings for the tuner at intervals, lets it act on the encoder, and publishes the
 * outcome. Pool counters, statistics, receiver feedback and the loop's own counters go into one
 * input record, which the tuner gets together with hooks that reach back into the loop. The resize
 * and restart hooks lock the frame pool themselves, so the pass lets go of that lock before it
 * calls the tuner. If the tuner reports a stop reason, the pass returns early and the status keeps
 * its earlier values.
 */
#include "tamarin/src/session/frame_loop_run.h"

namespace tamarin::session::loop_run {

tune::TuneHooks Loop::tune_hooks() {
  tune::TuneHooks h;
  h.log = [this](std::string line) { log(std::move(line)); };
  h.resize_pool = [this](uint32_t w, uint32_t hgt, uint32_t fps) -> platform::Hr {
    if (!in_.pool) return platform::Hr::ok();
    auto g = in_.pool->lock();
    if (g.poisoned()) return platform::Hr(platform::E_FAIL, "pool lock poisoned");
    media::FramePool& p = *g;
    // An unchanged size leaves the ring alone, so a step that changes only the frame rate touches
    // nothing but the interval below.
    if (p.output_width != w || p.output_height != hgt) {
      platform::Hr s = media::rebuild_frame_pool(p, w, hgt);
      if (!s.is_ok()) return s;
    }
    // The interval is in units of 100 ns: 60 fps gives 10,000,000 / 60 = 166,666, rounded down. A
    // rate of 0 gives 0 instead of dividing by zero.
    p.interval = fps == 0 ? 0 : 10'000'000 / static_cast<int64_t>(fps);
    return platform::Hr::ok();
  };
  h.restart = [this]() -> platform::Hr {
    platform::Hr s = in_.encoder->restart();
    if (!s.is_ok()) return s;
    // Slots go back to the ring only once the restart has succeeded; the accounting reset then
    // starts the watchdog's view of the encoder anew.
    if (in_.pool) {
      auto g = in_.pool->lock();
      if (!g.poisoned()) media::release_all_slots(g->ring);
    }
    reset_encoder_accounting(whole_ms(clock_.now() - go_live_));
    return s;
  };
  return h;
}

// The periodic pass: readings, bandwidth probe, autotune, tune step, status
// write. False when a failed restart of the tune step ends the stream.
bool Loop::periodic_pass(base::Instant now) {
  periodic_timer_ = now;
  std::optional<uint64_t> cpu_readbacks, convert_errors, evicted;
  if (in_.pool) {
    auto g = in_.pool->lock();
    if (!g.poisoned()) {
      pool_arrived_ = g->frames_arrived;
      pool_no_slot_ = g->no_slot;
      pool_convert_errors_ = g->convert_errors;
    }
  }
  PeriodicInputs pi;
  pi.now_100ns = clock_.perf_100ns();
  pi.now_ms = pi.now_100ns / 10'000;
  std::optional<rtc::StatsReport> stats;
  if (in_.stats) stats = in_.stats();
  // Points into the local `stats`, which has to outlive the tuner's pass below.
  pi.stats = stats ? &*stats : nullptr;
  if (in_.counters) {
    pi.reports = receiver_report_snapshot(*in_.counters);
    pi.path = path_feedback_snapshot(*in_.counters);
    // Without any feedback `at` marks no real moment, so the age stays unset.
    if (pi.path.feedbacks > 0) pi.path_age_ms = whole_ms(clock_.now() - pi.path.at);
  }
  pi.frames_arrived = pool_arrived_;
  pi.no_slot = pool_no_slot_;
  pi.convert_errors = pool_convert_errors_;
  pi.encoded_bytes = c_.encoded_bytes;
  pi.frames_submitted = c_.frames_submitted;
  pi.capture_width = in_.capture_width;
  pi.capture_height = in_.capture_height;
  media::OpenedEncoder* encoder = in_.encoder ? in_.encoder->opened() : nullptr;
  PeriodicOutcome o = tuner_->pass(pi, encoder, tune_hooks(), [this](std::string line) { log(std::move(line)); });
  if (o.step.stop_reason) {
    stop(*o.step.stop_reason, true);
    return false;
  }
  if (o.step.flushed) forget_flushed_frames(whole_ms(clock_.now() - go_live_));
  // Read again after the tuner, because its step may have rebuilt the pool through the resize
  // hook. With no pool, or a poisoned lock, the optionals stay empty and the status keeps its last
  // values.
  if (in_.pool) {
    auto g = in_.pool->lock();
    if (!g.poisoned()) {
      cpu_readbacks = 0;  // the pool's converter reads nothing back through memory
      convert_errors = g->convert_errors;
      evicted = g->ring.evicted;
    }
  }
  const tune::TuneLedger& ledger = tuner_->ledger();
  if (in_.video) in_.video->set_video_bitrate(ledger.in_force.bitrate_bps);
  const readings::Readings& r = o.readings;
  uint64_t unix_now = now_unix_ms(clock_);
  in_.status.write([&](Snapshot& s) {
    s.operating = ledger.in_force;
    s.ceiling = o.ceiling;
    s.sent_frames = c_.frames_sent;
    s.frames_arrived = pool_arrived_;
    s.frames_encoded = c_.frames_encoded;
    s.dropped_stale = c_.dropped_stale;
    if (cpu_readbacks) s.cpu_readbacks = *cpu_readbacks;
    if (convert_errors) s.convert_errors = *convert_errors;
    if (evicted) s.slots_evicted = *evicted;
    s.capture_fps = r.source.capture_fps;
    s.encode_p50_ms = r.encoder.encode_p50_ms;
    s.encode_p95_ms = r.encoder.encode_p95_ms;
    s.loss_fraction = r.network.loss_fraction;
    s.rtt_ms = r.network.rtt_ms;
    s.send_bps = r.send_bps;
    s.estimate_bps = o.probe.estimate;
    s.availability = readings::availability_text(r.availability);
    s.far_end_silent = r.far_end_silent;
    s.probe_state = readings::probe_state_text(static_cast<uint32_t>(o.probe.state));
    s.pressure = readings::pressure_text(static_cast<uint32_t>(o.pressure));
    s.note = o.note;
    s.bitrate_changes = ledger.bitrate_changes;
    s.resolution_changes = ledger.resolution_changes;
    s.fps_changes = ledger.fps_changes;
    s.refused = ledger.refused;
    s.blocked = ledger.blocked;
    s.lost = ledger.lost;
    s.refusals = tune::refusal_texts(ledger);
    if (o.downgraded) s.downgraded_at_ms = unix_now;
    if (o.upgraded) s.downgraded_at_ms.reset();
    if (in_.counters) {
      s.video_packets = in_.counters->video_packets.load();
      s.video_bytes = in_.counters->video_bytes.load();
      s.audio_packets = in_.counters->audio_packets.load();
    }
  });
  return true;
}

}  // namespace tamarin::session::loop_run
