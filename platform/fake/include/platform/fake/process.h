#pragma once
// Process facts for tests: fixed values, each query able to fail.

#include <optional>

#include "platform/process.h"

namespace platform::fake {

class FakeProcess final : public Process {
 public:
  uint32_t pid = 4242;
  MemoryCounters memory{157'286'400, 104'857'600, 209'715'200};
  uint32_t handles = 612;
  ProcessTimes times{9'000'000, 3'500'000};  // 900 ms user, 350 ms kernel
  std::vector<uint32_t> threads{4242, 4242, 17, 4242, 99};

  bool fail_memory = false;
  bool fail_handles = false;
  bool fail_times = false;
  bool fail_threads = false;

  uint32_t current_process_id() override { return pid; }
  Outcome<MemoryCounters> memory_counters() override;
  Outcome<uint32_t> handle_count() override;
  Outcome<ProcessTimes> process_times() override;
  Outcome<std::vector<uint32_t>> thread_snapshot() override;
};

}  // namespace platform::fake
