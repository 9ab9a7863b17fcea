// The heap meter of alloc_meter.h for the sound layer's target, in a file of
// its own (it replaces operator new in a build without a sanitizer).

#include "alloc_meter.h"

#include <functional>

void within_heap(size_t limit, const std::function<void()>& fn) {
  alloc_meter::Meter meter(limit);  // aborts past it
  fn();
}
