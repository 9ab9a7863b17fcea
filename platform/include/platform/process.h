#pragma once
// Facts about the running process: memory, open handles, processor time and
// threads. Each query can fail on its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/status.h"

namespace platform {

struct MemoryCounters {
  uint64_t working_set = 0;       // resident bytes now
  uint64_t private_usage = 0;     // bytes committed for this process alone
  uint64_t peak_working_set = 0;  // the largest resident size so far
};

struct ProcessTimes {
  uint64_t user_100ns = 0;
  uint64_t kernel_100ns = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual uint32_t current_process_id() = 0;
  virtual Outcome<MemoryCounters> memory_counters() = 0;
  // Open handles (file descriptors) of this process.
  virtual Outcome<uint32_t> handle_count() = 0;
  virtual Outcome<ProcessTimes> process_times() = 0;
  // A snapshot of threads: the owning process id of each thread listed.
  virtual Outcome<std::vector<uint32_t>> thread_snapshot() = 0;
};

// This process, measured through /proc and getrusage.
std::shared_ptr<Process> system_process();

// Whether process `pid` is still running (not 0, known to the system, no zombie).
bool process_is_running(uint32_t pid);
// Whether `pid` is `ancestor` itself or one of its descendants.
bool process_in_tree(uint32_t pid, uint32_t ancestor);

}  // namespace platform
