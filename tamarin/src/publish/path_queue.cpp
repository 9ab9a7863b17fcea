/*
 * Turns each feedback's per-packet results into a running picture of the path: extra delay,
 * arrival rate, and queued and lost video in milliseconds. A call adds to histories kept between
 * calls, trims them to their windows and computes from what remains. The delay growth has to come
 * first, since queued_ms scales it by send rate over arrival rate. The snapshot is updated in
 * place, so a feedback without arrivals leaves the earlier queue_delay_ms standing.
 */
#include "tamarin/src/publish/path_queue.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace tamarin {

namespace {
int64_t micros(PathQueue::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
}  // namespace

void PathQueue::read(const std::vector<rtc::PacketFeedback>& results, Clock::time_point now,
                     PathFeedbackSnapshot& snapshot) {
  std::optional<Clock::time_point> newest_sent;
  for (const auto& r : results) {
    sent_.push_back({r.sent, r.size});
    if (r.arrival_us) {
      newest_sent = newest_sent ? std::max(*newest_sent, r.sent) : r.sent;
      arrived_.push_back({*r.arrival_us, r.size});
    } else {
      lost_.push_back({r.sent, r.size});
    }
  }
  if (snapshot.feedbacks != std::numeric_limits<uint64_t>::max()) snapshot.feedbacks += 1;
  snapshot.at = now;
  // The newest packets' least delay; the least of the last 10 s (a window minimum).
  std::optional<int64_t> newest_least;
  if (newest_sent) {
    for (const auto& r : results) {
      // The newest arrived packet passes this test with a difference of zero, so newest_least is
      // set whenever newest_sent is.
      if (!r.arrival_us || *newest_sent - r.sent > kNewest) continue;
      const int64_t delay = *r.arrival_us - micros(r.sent);
      newest_least = newest_least ? std::min(*newest_least, delay) : delay;
    }
    while (!least_.empty() && least_.back().delay_us >= *newest_least) least_.pop_back();
    // Larger or equal delays were popped first, so the front stays the minimum: 8, 12 followed by
    // 10 becomes 8, 10, a growth of 2.
    least_.push_back({*newest_sent, *newest_least});
  }
  while (!least_.empty() && newest_sent && *newest_sent - least_.front().sent > kBaseWindow) least_.pop_front();
  if (newest_least && !least_.empty())
    snapshot.queue_delay_ms = static_cast<double>(*newest_least - least_.front().delay_us) / 1000.0;
  // What arrived over the last second of the far end's clock, and what was lost
  // among what this side sent in the last second.
  if (!arrived_.empty()) {
    // Only the tail can hold this call's additions; the min keeps the iterator from passing the
    // beginning.
    std::sort(arrived_.end() - static_cast<ptrdiff_t>(std::min(arrived_.size(), results.size())), arrived_.end(),
              [](const Arrived& a, const Arrived& b) { return a.arrival_us < b.arrival_us; });
    const int64_t last = arrived_.back().arrival_us;
    const int64_t window_us = std::chrono::duration_cast<std::chrono::microseconds>(kRateWindow).count();
    while (!arrived_.empty() && last - arrived_.front().arrival_us > window_us) arrived_.pop_front();
  }
  while (!lost_.empty() && now - lost_.front().sent > kLostWindow) lost_.pop_front();
  std::sort(sent_.end() - static_cast<ptrdiff_t>(std::min(sent_.size(), results.size())), sent_.end(),
            [](const Lost& a, const Lost& b) { return a.sent < b.sent; });
  while (!sent_.empty() && sent_.back().sent - sent_.front().sent > kRateWindow) sent_.pop_front();
  size_t arrived_bytes = 0, lost_bytes = 0;
  for (const auto& a : arrived_) arrived_bytes += a.size;
  for (const auto& l : lost_) lost_bytes += l.size;
  const int64_t span_us = arrived_.size() >= 2 ? arrived_.back().arrival_us - arrived_.front().arrival_us : 0;
  if (span_us >= 100'000) {
    // The last packet's bytes are left out because n arrivals bound n-1 intervals: three
    // 1,200-byte packets over 200 ms give 12,000 bytes/s.
    const double bytes_per_s =
        static_cast<double>(arrived_bytes - arrived_.back().size) * 1e6 / static_cast<double>(span_us);
    snapshot.arrival_bps = bytes_per_s * 8.0;
    size_t sent_bytes = 0;
    for (const auto& x : sent_) sent_bytes += x.size;
    const double sent_span_s =
        sent_.size() >= 2 ? std::chrono::duration<double>(sent_.back().sent - sent_.front().sent).count() : 0.0;
    // With too short a send span the arrival rate stands in, so the ratio below is 1 and queued_ms
    // equals the delay growth.
    const double sent_per_s =
        sent_span_s > 0.05 ? static_cast<double>(sent_bytes - sent_.back().size) / sent_span_s : bytes_per_s;
    // A growth of 100 ms, sent at 6 Mbit/s and arriving at 3, is 200 ms of video.
    snapshot.queued_ms = bytes_per_s > 0 ? std::max(0.0, snapshot.queue_delay_ms) * sent_per_s / bytes_per_s : 0.0;
    const double window_ms = std::chrono::duration<double, std::milli>(kLostWindow).count();
    snapshot.lost_ms =
        bytes_per_s > 0 ? std::min(static_cast<double>(lost_bytes) / bytes_per_s * 1000.0, window_ms) : 0.0;
  } else {
    snapshot.arrival_bps.reset();
    snapshot.lost_ms = 0;
    snapshot.queued_ms = std::max(0.0, snapshot.queue_delay_ms);
  }
}

}  // namespace tamarin
