#include "platform/fake/process_launch.h"

namespace platform::fake {

Outcome<uint32_t> FakeLauncher::start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(mutex_);
  launches_.push_back(Launch{program, args});
  if (failure_) return Outcome<uint32_t>{*failure_, 0};
  return Outcome<uint32_t>{Hr::ok(), next_pid_++};
}

void FakeLauncher::fail_with(std::optional<Hr> status) {
  std::lock_guard<std::mutex> g(mutex_);
  failure_ = std::move(status);
}

std::vector<FakeLauncher::Launch> FakeLauncher::launches() const {
  std::lock_guard<std::mutex> g(mutex_);
  return launches_;
}

}  // namespace platform::fake
