#pragma once
// Time comes from an injected clock so tests can move it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace base {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  virtual int64_t unix_ms() const = 0;
  // A monotonic instant.
  virtual Instant now() const = 0;
  // A monotonic counter in 100-nanosecond units (the capture and encoder time base).
  virtual int64_t perf_100ns() const = 0;
  // Sleeps (or, for a manual clock, advances) by d.
  virtual void sleep_for(Duration d) const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t unix_ms() const override;
  Instant now() const override;
  int64_t perf_100ns() const override;
  void sleep_for(Duration d) const override;
};

// The process-wide real clock.
const Clock& system_clock();
std::shared_ptr<const Clock> system_clock_ptr();

// A clock that moves only when told; sleep_for advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  int64_t unix_ms() const override { return unix_ms_.load() + elapsed_ns_.load() / 1'000'000; }
  Instant now() const override { return Instant(std::chrono::nanoseconds(elapsed_ns_.load())); }
  int64_t perf_100ns() const override { return elapsed_ns_.load() / 100; }
  void sleep_for(Duration d) const override { advance(d); }
  void advance(Duration d) const { elapsed_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  void set_unix_ms(int64_t ms) { unix_ms_ = ms - elapsed_ns_.load() / 1'000'000; }

 private:
  std::atomic<int64_t> unix_ms_;
  mutable std::atomic<int64_t> elapsed_ns_{0};
};

// Wall-clock milliseconds since 1970 from the real clock.
int64_t now_unix_ms();

}  // namespace base
