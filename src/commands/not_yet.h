#pragma once
// The sentence a command answers with while its implementation is not part of
// this build yet.

#include <string>
#include <string_view>

#include "base/result.h"

namespace commands {

inline base::Error not_available_yet(std::string_view command) {
  return base::Error(std::string(command) + " is not available in this build yet");
}

}  // namespace commands
