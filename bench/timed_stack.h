#pragma once
// For the whole-stream benchmarks: the publishing stack with each video write timed
// from capture to its last packet, and the percentile of a sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "tamarin/publish_stack.h"

namespace bench {

// The real stack, with each write timed against the capture origin (while measuring).
class TimedStack final : public tamarin::session::PublishStack {
 public:
  TimedStack(std::unique_ptr<PublishStack> inner, std::vector<double>* latencies, std::mutex* mu, bool measuring = true)
      : inner_(std::move(inner)), latencies_(latencies), mu_(mu), measuring_(measuring) {}
  base::Status start_runtime() override { return inner_->start_runtime(); }
  base::Status build_publisher() override { return inner_->build_publisher(); }
  void on_connection_state(std::function<void(tamarin::PeerState)> h) override { inner_->on_connection_state(h); }
  base::Result<std::string> session_offer() override { return inner_->session_offer(); }
  base::Status apply_answer(const std::string& s) override { return inner_->apply_answer(s); }
  base::Result<tamarin::session::TracksOffer> tracks_offer() override { return inner_->tracks_offer(); }
  base::Status apply_tracks_answer(const std::string& s) override { return inner_->apply_tracks_answer(s); }
  void make_writers(uint32_t v, uint32_t a, tamarin::SharedKeyframeFlag f, tamarin::SharedPublishCounters c) override {
    inner_->make_writers(v, a, f, c);
  }
  base::Status spawn_rtcp_task(tamarin::SharedPublishCounters c, tamarin::SharedKeyframeFlag f) override {
    origin_us_ = base::system_clock().perf_100ns() / 10;
    return inner_->spawn_rtcp_task(c, f);
  }
  // The session takes the audio writer right after it fixes the capture
  // origin, so this is the origin to within microseconds.
  std::function<base::Status(std::span<const uint8_t>, int64_t)> take_audio_writer() override {
    origin_us_ = base::system_clock().perf_100ns() / 10;
    return inner_->take_audio_writer();
  }
  void set_video_bitrate(uint32_t bps) override { inner_->set_video_bitrate(bps); }
  std::optional<rtc::StatsReport> stats() override { return inner_->stats(); }
  base::Status write_video(std::span<const uint8_t> b, int64_t us) override {
    return write_video_by(b, us, std::nullopt);
  }
  base::Status write_video_by(std::span<const uint8_t> b, int64_t us,
                              std::optional<std::chrono::steady_clock::time_point> send_by) override {
    auto s = inner_->write_video_by(b, us, send_by);
    int64_t now = base::system_clock().perf_100ns() / 10;
    std::lock_guard lock(*mu_);
    if (measuring_) latencies_->push_back(static_cast<double>(now - origin_us_ - us) / 1000.0);
    if (measuring_ && written_) written_(origin_us_ + us);
    return s;
  }
  // Told each picture written while measuring, by its capture time on the clock's microseconds.
  void on_written(std::function<void(int64_t)> f) {
    std::lock_guard lock(*mu_);
    written_ = std::move(f);
  }
  void close() override { inner_->close(); }
  void set_measuring(bool on) {
    std::lock_guard lock(*mu_);
    measuring_ = on;
  }

 private:
  std::unique_ptr<PublishStack> inner_;
  std::vector<double>* latencies_;
  std::mutex* mu_;
  int64_t origin_us_ = 0;
  bool measuring_;
  std::function<void(int64_t)> written_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::llround(double(v.size() - 1) * p))];
}

}  // namespace bench
