#pragma once
// The exit code of a test program whose tests passed except some that
// skipped (CTest's SKIP_RETURN_CODE for every test program).

namespace testsupport {

inline constexpr int kSkippedExitCode = 77;

}  // namespace testsupport
