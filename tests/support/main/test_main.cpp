// The main of every test program. As gtest's own, except that a run with no
// failure in which a test skipped exits with kSkippedExitCode, so that CTest
// reports the program as skipped rather than passed.

#include <gtest/gtest.h>

#include "testsupport/exit_codes.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? testsupport::kSkippedExitCode : 0;
}
