#include "platform/fake/process.h"

namespace platform::fake {

Outcome<MemoryCounters> FakeProcess::memory_counters() {
  if (fail_memory) return {Status(E_ACCESSDENIED, "memory counters refused"), {}};
  return {Status::ok(), memory};
}

Outcome<uint32_t> FakeProcess::handle_count() {
  // A failing query still leaves its count at 0.
  if (fail_handles) return {Status(E_ACCESSDENIED, "handle count refused"), 0};
  return {Status::ok(), handles};
}

Outcome<ProcessTimes> FakeProcess::process_times() {
  if (fail_times) return {Status(E_ACCESSDENIED, "process times refused"), {}};
  return {Status::ok(), times};
}

Outcome<std::vector<uint32_t>> FakeProcess::thread_snapshot() {
  if (fail_threads) return {Status(E_FAIL, "thread snapshot refused"), {}};
  return {Status::ok(), threads};
}

}  // namespace platform::fake
