#include "tamarin/src/session/session_steps.h"

namespace tamarin::session::steps {

// The transfer path, the frame pool and the handler; false when the session fails.
bool Session::hand_off() {
  auto failed = [&](std::string line) {
    log(std::move(line));
    stop_side_threads();
    close_window_capture();
    return false;
  };
  std::shared_ptr<base::Guarded<media::AdapterBridge>> bridge;
  if (crossing_) {
    auto b = media::new_bridge(capture_device_, encoder_device_, source_.width, source_.height);
    if (!b.ok())
      return failed("  transfer : could not move frames onto the encoder's graphics card: " +
                    media::error_text(b.status));
    log(std::string("  transfer : ") + media::bridge_path_text(b.value));
    bridge = std::make_shared<base::Guarded<media::AdapterBridge>>(std::move(b.value));
  }
  auto pool = media::new_frame_pool(encoder_device_, source_.width, source_.height, output_.width, output_.height);
  if (!pool.ok()) return failed("  could not build the frame pool: " + media::error_text(pool.status));
  pool_ = std::make_shared<base::Guarded<media::FramePool>>(std::move(pool.value));
  accepted_ = std::make_shared<std::atomic<uint64_t>>(0);
  auto handler = std::make_shared<media::FrameHandler>();
  handler->source_id = req_.source_label;
  handler->pool = pool_;
  handler->accepted = accepted_;
  handler->bridge = bridge;
  handler->clock = clock_;
  placed_ = std::make_shared<media::FrameSignal>();
  handler->placed = placed_;
  {
    auto slot = media::lock_preview_slot();
    media::enable_preview(slot.slot());
  }
  if (window_) {
    auto token = media::subscribe_frames(*window_->frame_pool, handler);
    if (!token.ok()) {
      media::disable_preview();
      return failed("  could not subscribe to frames: " + media::error_text(token.status));
    }
    frames_token_ = token.value;
    // Pictures that waited since the first-frame check are stale: drop them.
    int32_t drain = drain_count(window_->buffer_count);
    for (int32_t i = 0; i < drain; ++i) {
      auto f = window_->frame_pool->try_get_next_frame();
      if (!f.ok() || !f.value) break;
      f.value->close();
    }
    return true;
  }
  auto sink = producer_->sink.lock();
  if (!sink.poisoned()) *sink = media::boxed_handler(handler);
  return true;
}

bool Session::go_live() {
  if (!running_ || !running_->load(std::memory_order_seq_cst)) {
    media::disable_preview();
    log("\n  Stopped: you stopped it.\n");
    status_.write([](Snapshot& s) {
      s.phase = Phase::stopped;
      s.stopped_because = "you stopped it";
    });
    stop_side_threads();
    started_ = nullptr;
    return false;
  }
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
  in.encoder = encoder_.get();
  in.pool = pool_;
  in.origin = origin_;
  in.write_video = [stack = stack_.get()](std::span<const uint8_t> b, int64_t us,
                                           std::optional<std::chrono::steady_clock::time_point> send_by) {
    return stack->write_video_by(b, us, send_by);
  };
  in.bitrate_in_force = [stack = stack_.get()](uint32_t bps) { stack->set_video_bitrate(bps); };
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
  in.timing = LoopTiming{t.no_frames,      t.encoder_stall, t.picture_stall, t.stale,          t.keyframe_every,
                         t.alive_every,    t.periodic_every, t.idle_sleep,   std::chrono::seconds(60)};
  FrameLoopResult loop = run_frame_loop(in);
  teardown(loop);
  return true;
}

}  // namespace tamarin::session::steps
