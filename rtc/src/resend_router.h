#pragma once
// Where a connection's packets to send again (the NACK responder's) go: to the
// route the sender set, which spends them within its pacing, or, without one,
// straight out.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace rtc {

class ResendRouter {
 public:
  using Route = std::function<void(std::vector<uint8_t> packet)>;

  void set(Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    route_ = std::move(route);
  }
  // Hands `packet` to the route; false when there is none, and the caller sends
  // it at once.
  bool route(std::span<const uint8_t> packet) {
    Route route;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      route = route_;
    }
    if (!route) return false;
    route(std::vector<uint8_t>(packet.begin(), packet.end()));
    return true;
  }

 private:
  std::mutex mutex_;
  Route route_;
};

}  // namespace rtc
