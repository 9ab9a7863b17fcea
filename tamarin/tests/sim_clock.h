#pragma once
// A clock for the frame loop's tests: time moves only when the loop sleeps, and
// each sleep runs the test's hook.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace tamarin::testing {

class SimClock final : public base::Clock {
 public:
  int64_t unix_ms() const override { return 1'700'000'000'000 + ns_ / 1'000'000; }
  base::Instant now() const override { return base::Instant(std::chrono::nanoseconds(ns_)); }
  int64_t perf_100ns() const override { return ns_ / 100; }
  void sleep_for(base::Duration d) const override {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (on_sleep) on_sleep();
  }
  int64_t ms() const { return ns_ / 1'000'000; }
  mutable int64_t ns_ = 0;
  std::function<void()> on_sleep;
};

}  // namespace tamarin::testing
