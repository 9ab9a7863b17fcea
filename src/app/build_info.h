#pragma once
// What identifies this build, written when it is built (cmake/BuildInfo.cmake).

namespace app::build_info {

// Decimal Unix seconds of the build.
extern const char kBuiltUnix[];
// The source revision: ten hex digits, "+dirty" when the tree had changes.
extern const char kCommit[];
// 16 lower-case hex digits each, over the sources of the part they name.
extern const char kAutotuneBehaviourHash[];
extern const char kMediaCoreHash[];
extern const char kDesktopShellHash[];

}  // namespace app::build_info
