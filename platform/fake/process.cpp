/*
 * Answers four process queries from plain fields, each with its own fail switch, so that one query
 * can be refused while the others still succeed.
 */
#include "platform/fake/process.h"

namespace platform::fake {

Outcome<MemoryCounters> FakeProcess::memory_counters() {
  if (fail_memory) return {Hr(E_ACCESSDENIED, "memory counters refused"), {}};
  return {Hr::ok(), memory};
}

Outcome<uint32_t> FakeProcess::handle_count() {
  // A failing query still leaves its count at 0.
  if (fail_handles) return {Hr(E_ACCESSDENIED, "handle count refused"), 0};
  return {Hr::ok(), handles};
}

Outcome<ProcessTimes> FakeProcess::process_times() {
  if (fail_times) return {Hr(E_ACCESSDENIED, "process times refused"), {}};
  return {Hr::ok(), times};
}

Outcome<std::vector<uint32_t>> FakeProcess::thread_snapshot() {
  // Refused with the general E_FAIL, unlike the access-denied code of the other three.
  if (fail_threads) return {Hr(E_FAIL, "thread snapshot refused"), {}};
  return {Hr::ok(), threads};
}

}  // namespace platform::fake
