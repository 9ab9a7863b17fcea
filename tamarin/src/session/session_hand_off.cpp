#include "tamarin/src/session/session_steps.h"

namespace tamarin::session::steps {

// The transfer path, the frame pool and the handler; false when the session fails.
bool Session::hand_off() {
  // The side threads are running by now: they are told to end, then the capture closes.
  auto failed = [&](std::string line) {
    log(std::move(line));
    stop_side_threads();
    return capture_failed();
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

}  // namespace tamarin::session::steps
