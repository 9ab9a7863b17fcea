/*
 * Takes a prepared session live: it makes one last check for a stop, announces the stream, hands
 * the session's parts to the frame loop, runs that loop on the calling thread and tears down with
 * its result. False means the stream never began; true means it ran and ended, whatever the
 * reason.
 */
#include "tamarin/src/session/session_steps.h"

namespace tamarin::session::steps {

bool Session::go_live() {
  // A missing flag counts as a stop, so nothing is announced unless running_ exists and is still
  // true.
  if (!running_ || !running_->load(std::memory_order_seq_cst)) {
    media::disable_preview();
    log("\n  Stopped: you stopped it.\n");
    status_.write([](Snapshot& s) {
      s.phase = Phase::stopped;
      s.stopped_because = "you stopped it";
    });
    stop_side_threads();
    // Dropped uncalled, since this session never went live.
    started_ = nullptr;
    return false;
  }
  // Emptied before the call, so the callback cannot run twice.
  if (auto cb = std::exchange(started_, nullptr)) cb();
  log("\n  Streaming. Your Tarn can watch now. Press Ctrl+C to stop.\n");
  go_live_ = clock_->now();
  uint64_t started_ms = now_unix_ms(*clock_);
  status_.write([&](Snapshot& s) {
    s.phase = Phase::live;
    s.started_ms = started_ms;
  });
  log("  keyframes : brighttarn-keyframe-interval-2s");

  encoder_ = mf_loop_encoder(std::move(choice_->opened.encoder));
  FrameLoopInput in;
  in.running = running_;
  in.link = link_;
  in.status = status_;
  in.log = log_;
  in.source_label = req_.source_label;
  in.producer = producer_;
  if (window_) {
    in.game_pid = req_.game_pid;
    in.process_is_running = sv_.process_is_running ? sv_.process_is_running : platform::process_is_running;
  }
  // The loop borrows raw pointers here and in video and stats, so encoder_ and stack_ must stay in
  // place until it returns.
  in.encoder = encoder_.get();
  in.pool = pool_;
  in.origin = origin_;
  in.video = stack_.get();
  // An idle pass ends early when a picture is placed, so it is taken at once.
  if (placed_) in.idle_wait = [placed = placed_](std::chrono::microseconds limit) { placed->wait_for(limit); };
  in.keyframe_flag = keyframe_flag_;
  in.counters = counters_;
  in.latest_video_time = audio_->latest_video_time;
  in.stats = [stack = stack_.get()] { return stack->stats(); };
  in.capture_width = source_.width;
  in.capture_height = source_.height;
  in.clock = clock_;
  in.go_live = go_live_;
  const SessionTiming& t = sv_.timing;
  // Filled by position: the order must match LoopTiming's fields.
  in.timing = LoopTiming{t.no_frames,      t.encoder_stall, t.picture_stall, t.stale,          t.keyframe_every,
                         t.alive_every,    t.periodic_every, t.idle_sleep,   std::chrono::seconds(60)};
  FrameLoopResult loop = run_frame_loop(in);
  teardown(loop);
  return true;
}

}  // namespace tamarin::session::steps
