#pragma once
// Tests that shape or address a network of their own re-run themselves inside a
// network namespace (`unshare -n`), so nothing they do reaches the machine's own
// interfaces.
//
//   if (!testsupport::in_own_network_namespace("BT_MY_NETNS", "MyTest.*", {"tc"}, 280s)) return;
//   ... set the namespace up and run the test ...

#include <chrono>
#include <initializer_list>

namespace testsupport {

// True when this process already runs inside the test's namespace (`inside_var`
// is "1"): the caller does the work. Otherwise it re-runs this test program
// filtered to `filter` under `unshare -n` and records that run's outcome on the
// current test (skipped where namespaces are not allowed or a tool in `tools`
// is missing), and returns false: the caller returns at once.
bool in_own_network_namespace(const char* inside_var, const char* filter, std::initializer_list<const char*> tools,
                              std::chrono::milliseconds limit);

}  // namespace testsupport
