// The two threads that run beside the stream from the end of the negotiation on:
// the heartbeat, which holds the lease, and the sound. Each is told to end through
// its own keep-going flag; only teardown waits for them.

#include "tamarin/src/session/session_steps.h"

#include <stdexcept>

namespace tamarin::session::steps {

void Session::start_side_threads() {
  start_heartbeat();
  start_audio();
}

void Session::start_heartbeat() {
  heartbeat_running_ = std::make_shared<std::atomic<bool>>(true);
  HeartbeatJob job;
  job.origin = req_.site_origin;
  job.lease = redemption_.lease;
  job.heartbeat_running = heartbeat_running_;
  {
    LogSink log = log_;
    job.log = [log](std::string l) { log(std::move(l)); };
  }
  job.interval_seconds = redemption_.heartbeatSeconds == 0 ? 1 : redemption_.heartbeatSeconds;
  HeartbeatBody body =
      sv_.heartbeat ? sv_.heartbeat : HeartbeatBody([](HeartbeatJob j, HeartbeatWaker w, std::chrono::milliseconds s) {
        heartbeat_loop(std::move(j), std::move(w), s);
      });
  auto hb = base::spawn("tamarin-heartbeat", 0, [body, job, waker = waker_, second = sv_.timing.heartbeat_second] {
    body(job, waker, second);
  });
  if (!hb.ok()) throw std::runtime_error("could not start the heartbeat thread: " + hb.error().message);
  heartbeat_thread_ = std::move(*hb);
}

void Session::start_audio() {
  audio_ = std::make_shared<media::AudioShared>();
  const int64_t origin_start = clock_->perf_100ns();
  origin_ = std::make_shared<base::Guarded<CaptureOrigin>>(CaptureOrigin{origin_start});
  // The performance counter is the monotonic clock in 100-ns units.
  stack_->set_capture_origin(base::Instant(std::chrono::nanoseconds(origin_start * 100)));
  media::AudioThreadInput audio;
  audio.write = stack_->take_audio_writer();
  audio.source = req_.audio_source;
  audio.status = status_;
  audio.log = log_;
  audio.shared = audio_;
  audio.origin_start = [origin = origin_]() -> std::optional<int64_t> {
    auto g = origin->lock();
    if (g.poisoned()) return std::nullopt;
    return g->start;
  };
  audio.qpc_frequency = 10'000'000;  // the clock's counter is in 100-ns units
  audio.system = sv_.audio;
  audio.process_is_running = sv_.process_is_running;
  audio.clock = clock_;
  auto at = base::spawn("tamarin-audio", 0, [audio] { media::run_audio(audio); });
  if (!at.ok()) throw std::runtime_error("could not start the audio thread: " + at.error().message);
  audio_thread_ = std::move(*at);
}

void Session::stop_heartbeat() {
  if (!heartbeat_running_) return;
  heartbeat_running_->store(false);
  waker_.wake();
}

void Session::stop_audio() {
  if (audio_) audio_->running.store(false);
}

void Session::stop_side_threads() {
  stop_heartbeat();
  stop_audio();
}

}  // namespace tamarin::session::steps
