/*
 * Lets a test run itself again inside a network namespace of its own. The outer process checks for
 * tools and root, then starts its own executable under unshare with a marker variable and a
 * filter. The inner process sees the marker and goes on with the test body, while the outer one
 * takes over the inner result as a skip or an expectation.
 */
#include "testsupport/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/exit_codes.h"
#include "testsupport/support.h"

namespace testsupport {

namespace {

void rerun_in_namespace(const char* inside_var, const char* filter, std::initializer_list<const char*> tools,
                        std::chrono::milliseconds limit) {
  for (const char* tool : {"unshare", "ip"})
    if (!have_program(tool)) {
      GTEST_SKIP() << tool << " is missing";
    }
  for (const char* tool : tools)
    if (!have_program(tool)) {
      GTEST_SKIP() << tool << " is missing";
    }
  if (geteuid() != 0) {
    GTEST_SKIP() << "a network namespace of the test's own needs root";
  }
  if (run({"unshare", "-n", "--", "true"}, std::chrono::seconds(10)).status != 0) {
    GTEST_SKIP() << "this sandbox does not allow a network namespace of the test's own";
  }
  // Resolved here because unshare would find its own binary behind /proc/self/exe.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  Child::Options options;
  options.env[inside_var] = "1";
  auto r = run({"unshare", "-n", "--", self.string(), std::string("--gtest_filter=") + filter}, limit, options);
  // A run inside that skipped exits as skipped (tests/support/main).
  if (r.status == kSkippedExitCode && r.out.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A filter that matches nothing also exits with 0, so the output must show that one test passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace

bool in_own_network_namespace(const char* inside_var, const char* filter, std::initializer_list<const char*> tools,
                              std::chrono::milliseconds limit) {
  const char* v = std::getenv(inside_var);
  if (v && std::string(v) == "1") return true;
  rerun_in_namespace(inside_var, filter, tools, limit);
  return false;
}

}  // namespace testsupport
