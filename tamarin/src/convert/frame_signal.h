#pragma once
// Tells the frame loop that a converted picture was placed in the ring, so that a
// loop idling between passes takes it at once rather than at the end of its sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamarin::media {

class FrameSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++placed_;
    }
    cv_.notify_one();
  }
  // Waits up to `limit` for a picture placed since the last wait returned (one
  // placed meanwhile ends it at once); true when one was.
  bool wait_for(std::chrono::microseconds limit) {
    std::unique_lock lock(mu_);
    const bool placed = cv_.wait_for(lock, limit, [&] { return placed_ != seen_; });
    seen_ = placed_;
    return placed;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t placed_ = 0, seen_ = 0;
};

}  // namespace tamarin::media
