/*
 * Records launch requests and answers with a made-up pid, or with the failure set by fail_with; no
 * process is started. One mutex covers the list, the failure and the pid counter.
 */
#include "platform/fake/process_launch.h"

#include <filesystem>

namespace platform::fake {

Outcome<uint32_t> FakeLauncher::start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> g(mutex_);
  // Recorded before the failure is looked at, so launches() shows refused launches too, though
  // they use up no pid.
  launches_.push_back(Launch{program, args});
  if (failure_) return Outcome<uint32_t>{*failure_, 0};
  return Outcome<uint32_t>{Hr::ok(), next_pid_++};
}

Outcome<uint32_t> FakeLauncher::start_detached_in(int folder_fd, const std::string& name,
                                                  const std::vector<std::string>& args) {
  std::error_code ec;
  // The kernel's link for an open descriptor gives the folder's path; without it the bare name is
  // recorded.
  auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_fd), ec);
  std::lock_guard<std::mutex> g(mutex_);
  launches_.push_back(Launch{ec ? name : (folder / name).string(), args, true});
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
