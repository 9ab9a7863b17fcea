#include "tamarin/publish/counters.h"

#include <cmath>

namespace tamarin {

bool snapshot_differs(const ReceiverReportSnapshot& a, const ReceiverReportSnapshot& b) {
  if (a.reports != b.reports || a.last_sequence != b.last_sequence || a.total_lost != b.total_lost) return true;
  if (a.rtt_ms.has_value() != b.rtt_ms.has_value()) return true;
  if (!a.rtt_ms) return false;
  // NaN compares unequal to everything, itself included.
  return !(*a.rtt_ms == *b.rtt_ms);
}

ReceiverReportSnapshot receiver_report_snapshot(PublishCounters& counters) {
  auto guard = counters.report_snapshot.lock();
  return *guard;
}

}  // namespace tamarin
