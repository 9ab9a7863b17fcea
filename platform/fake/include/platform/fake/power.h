#pragma once
// Keep-awake for tests: records every request in order.

#include <mutex>
#include <vector>

#include "platform/power.h"

namespace platform::fake {

class RecordingPower final : public power::Power {
 public:
  uint32_t SetThreadExecutionState(uint32_t flags) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(flags);
    uint32_t previous = state_;
    if (flags & power::ES_CONTINUOUS) state_ = flags;
    return previous;
  }
  std::vector<uint32_t> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether the last continuous request still keeps the machine awake.
  bool held() const {
    std::lock_guard lock(mutex_);
    return (state_ & (power::ES_SYSTEM_REQUIRED | power::ES_DISPLAY_REQUIRED)) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> calls_;
  uint32_t state_ = power::ES_CONTINUOUS;
};

}  // namespace platform::fake
