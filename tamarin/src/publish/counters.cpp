/*
 * Compares and copies receiver report snapshots, and remembers when recent packets were sent in a
 * fixed table indexed by sequence number that works without a lock.
 */
#include "tamarin/publish/counters.h"

#include <cmath>

namespace tamarin {

namespace {
// NaN compares unequal to everything, itself included.
bool optional_differs(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && !(*a == *b);
}
}  // namespace

bool snapshot_differs(const ReceiverReportSnapshot& a, const ReceiverReportSnapshot& b) {
  if (a.reports != b.reports || a.last_sequence != b.last_sequence || a.total_lost != b.total_lost) return true;
  return optional_differs(a.rtt_ms, b.rtt_ms) || optional_differs(a.path_delay_ms, b.path_delay_ms);
}

void SentTimes::note(uint16_t sequence, Clock::time_point at) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // Time and sequence share one atomic word, so a reader cannot pair one packet's time with
  // another's number, even with relaxed ordering.
  uint64_t word = (static_cast<uint64_t>(us < 0 ? 0 : us) << 16) | sequence;
  // Zero marks an empty slot. Sequence 0 at time 0 would look the same, so it is stored as 1
  // microsecond.
  slots_[sequence % kSlots].store(word == 0 ? 1u << 16 : word, std::memory_order_relaxed);
}

std::optional<SentTimes::Clock::time_point> SentTimes::at(uint16_t sequence) const {
  uint64_t word = slots_[sequence % kSlots].load(std::memory_order_relaxed);
  // A later packet with the same remainder overwrites the slot; the mismatch shows that the older
  // time is gone.
  if (word == 0 || static_cast<uint16_t>(word) != sequence) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(word >> 16)));
}

ReceiverReportSnapshot receiver_report_snapshot(PublishCounters& counters) {
  auto guard = counters.report_snapshot.lock();
  return *guard;
}

PathFeedbackSnapshot path_feedback_snapshot(PublishCounters& counters) {
  auto guard = counters.path_snapshot.lock();
  return *guard;
}

}  // namespace tamarin
