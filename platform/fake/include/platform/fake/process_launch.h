#pragma once
// Test double of the process launcher: records what it was asked to start and
// answers as told.

#include <mutex>
#include <optional>

#include "platform/process_launch.h"

namespace platform::fake {

class FakeLauncher final : public ProcessLauncher {
 public:
  struct Launch {
    std::string program;
    std::vector<std::string> args;
    bool through_folder = false;  // started by name through an open folder
  };

  Outcome<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args) override;
  // Recorded with the folder's path (as the descriptor names it) joined to the name.
  Outcome<uint32_t> start_detached_in(int folder_fd, const std::string& name,
                                      const std::vector<std::string>& args) override;

  // The next starts fail with this status (nothing: they succeed).
  void fail_with(std::optional<Hr> status);
  std::vector<Launch> launches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Launch> launches_;
  std::optional<Hr> failure_;
  uint32_t next_pid_ = 4242;
};

}  // namespace platform::fake
