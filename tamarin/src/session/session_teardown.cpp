/*
 * Ends a stream and accounts for it. The capture or producer, the audio, the heartbeat and the
 * encoder are stopped first, then the threads are joined and the stack is closed. Only after that
 * are the frame loop's results, the shared counters and the pool's figures gathered into report
 * lines and a last status snapshot. The phase moves from stopping to stopped across the call, and
 * the loop's encode times are sorted in place on the way.
 */
#include "tamarin/src/session/session_steps.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace tamarin::session::steps {

void Session::teardown(FrameLoopResult& loop) {
  status_.write([](Snapshot& s) { s.phase = Phase::stopping; });
  mark_link_closing(*link_);
  // The capture: the handler goes, then the capture closes or the producer is told to stop.
  if (window_) {
    if (frames_token_) (void)window_->frame_pool->remove_frame_arrived(frames_token_);
    close_window_capture();
  } else {
    stop_producer();
  }
  stop_audio();
  stop_heartbeat();
  encoder_->end_stream();
  // Taken before the joins and the close below, so time spent waiting for them does not lengthen
  // the reported stream.
  double seconds = std::chrono::duration<double>(clock_->now() - go_live_).count();
  // valid() skips a thread that was never started. A true result from join() is logged and
  // teardown carries on.
  if (audio_thread_.valid() && audio_thread_.join()) log("  the audio thread panicked");
  post_stop();
  if (heartbeat_thread_.valid()) (void)heartbeat_thread_.join();
  stack_->close();
  // Must come before the times are copied into the report and before sorted_percentile_ms, which
  // reads them as an ordered list.
  std::sort(loop.encode_times_us.begin(), loop.encode_times_us.end());
  std::string drift;
  {
    auto g = audio_->av_offsets.lock();
    // A poisoned lock costs only this figure: the report gets a fallback text instead.
    drift = g.poisoned() ? "not enough packets to say" : drift_text(*g);
  }

  ReportInputs r;
  const tune::TuneLedger& ledger = loop.ledger;
  r.start_point = ledger.opening;
  r.finish_point = ledger.in_force;
  r.lowest_point = ledger.lowest;
  r.highest_point = ledger.highest;
  r.bitrate_changes = ledger.bitrate_changes;
  r.resolution_changes = ledger.resolution_changes;
  r.fps_changes = ledger.fps_changes;
  r.refused = ledger.refused;
  r.blocked = ledger.blocked;
  r.state_lost = ledger.lost;
  r.refusal_lines = tune::refusal_report_lines(ledger);
  r.network_sampled = loop.network_sampled;
  r.availability = loop.availability;
  r.probe_state = loop.probe_state;
  r.last_probe = loop.last_probe;
  r.framing = loop.framing;
  r.seconds = seconds;
  r.frames_sent = loop.counters.frames_sent;
  r.video_packets = counters_->video_packets.load();
  r.video_bytes = counters_->video_bytes.load();
  r.dropped_stale = loop.counters.dropped_stale;
  r.idle_passes = loop.counters.idle_passes;
  r.encode_times_us = loop.encode_times_us;
  {
    auto g = audio_->audio_status.lock();
    // Unlike the drift text, the audio status has no fallback: a poisoned lock throws before any
    // report line is logged.
    if (g.poisoned()) throw std::runtime_error("the audio status lock is poisoned");
    r.audio_status = *g;
  }
  r.audio_packets = counters_->audio_packets.load();
  r.audio_bytes = counters_->audio_bytes.load();
  r.keyframe_requests = counters_->keyframe_requests.load();
  r.drift = drift;
  r.room_id = site_text(redemption_.roomId);
  r.source_label = req_.source_label;
  r.window_source = req_.kind == SourceKind::Window;
  r.build = req_.build;
  const FrameLoopCounters& c = loop.counters;
  // A reference into r, so whatever is set through it has to be in place before r goes to
  // final_report_lines.
  FrameAccountingInputs& a = r.accounting;
  // Stays empty if the pool's lock is poisoned; the last snapshot then keeps the pool figures it
  // already had.
  std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> pool_final;
  {
    auto g = pool_->lock();
    if (!g.poisoned()) {
      const media::FramePool& p = *g;
      r.source_resizes = window_ ? window_->source_resizes : 0;
      r.pool = PoolFacts{accepted_->load(), p.replaced, p.no_slot,      p.converter.dest_rect, p.output_width,
                         p.output_height,   0,          p.ring.evicted, p.convert_errors,      p.ring.balanced()};
      take_pool_counts(a, p);
      // The order matters: the snapshot reads index 0 as readbacks, 1 as convert errors and 2 as
      // evicted slots.
      pool_final = std::make_tuple(uint64_t(0), p.convert_errors, p.ring.evicted);
    }
  }
  a.frames_sent = c.frames_sent;
  a.need_input_events = c.need_input_events;
  a.output_events = c.output_events;
  a.other_events = c.other_events;
  a.idle_passes = c.idle_passes;
  a.frames_submitted = c.frames_submitted;
  a.submit_failures = c.submit_failures;
  a.outputs_answered = c.outputs_answered;
  a.restarted = c.restarted;
  a.other_event_seen = c.other_event_seen;
  a.last_other_event_type = c.last_other_event_type;
  a.last_other_event_status = c.last_other_event_status;
  a.input_credits = c.input_credits;
  for (auto& line : final_report_lines(r)) log(std::move(line));

  bool lost = false;
  {
    auto g = link_->lock();
    if (g.poisoned()) throw std::runtime_error("the link state lock is poisoned");
    lost = link_lost_reason(*g).has_value();
  }
  media::disable_preview();
  // With no encode times both stay empty, so the snapshot shows no percentile rather than a zero.
  std::optional<double> p50, p95;
  if (!loop.encode_times_us.empty()) {
    p50 = sorted_percentile_ms(loop.encode_times_us, 0.5);
    p95 = sorted_percentile_ms(loop.encode_times_us, 0.95);
  }
  // The stopped phase and the final figures go in through one write, so the phase is not set ahead
  // of them.
  status_.write([&](Snapshot& s) {
    s.phase = Phase::stopped;
    s.failed = lost;  // the stop reason says what else ended the stream
    s.sent_frames = c.frames_sent;
    s.dropped_stale = c.dropped_stale;
    if (pool_final) {
      s.cpu_readbacks = std::get<0>(*pool_final);
      s.convert_errors = std::get<1>(*pool_final);
      s.slots_evicted = std::get<2>(*pool_final);
    }
    s.encode_p50_ms = p50;
    s.encode_p95_ms = p95;
    s.video_packets = counters_->video_packets.load();
    s.video_bytes = counters_->video_bytes.load();
    s.audio_packets = counters_->audio_packets.load();
    s.stopped_because = loop.stop_reason.value_or("the game window or capture ended");
  });
  // A missing stop reason is tested first, which also keeps the dereferences in the other branches
  // valid.
  if (!loop.stop_reason) {
    log("\n  Stopped: the game window or capture ended.\n");
  } else if (lost) {
    log("\n  Stopped: " + *loop.stop_reason + ".");
    log("  Your Tarn stopped receiving. Start Tamarin again to carry on.\n");
  } else {
    log("\n  Stopped: " + *loop.stop_reason + ".\n");
  }
}

}  // namespace tamarin::session::steps
