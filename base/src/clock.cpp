/*
 * Implements the real clock: wall time comes from the system clock, which may be adjusted, while
 * instants and the 100 ns counter both come from the steady clock.
 */
#include "base/clock.h"

#include <thread>

namespace base {

int64_t SystemClock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

// Counts from the steady clock's unspecified epoch, so only differences mean anything; division
// truncates (250 ns gives 2).
int64_t SystemClock::perf_100ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

void SystemClock::sleep_for(Duration d) const { std::this_thread::sleep_for(d); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::shared_ptr<const Clock> system_clock_ptr() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t now_unix_ms() { return system_clock().unix_ms(); }

}  // namespace base
