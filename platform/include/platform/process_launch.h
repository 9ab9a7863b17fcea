#pragma once
// Starting another program, detached: it gets its own session, no terminal and
// no standard streams of ours, and nobody waits for it. (The Windows program
// starts its installer with CreateProcess and DETACHED_PROCESS.)

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with `args` (not counting the program itself) and does not
  // wait. Succeeds once the program is running; fails with the system's reason
  // ("Exec format error (os error 8)") when it could not be started.
  virtual Outcome<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
  // The same for the program `name` in the folder open as `folder_fd`: the file
  // started is the one in that folder, whatever its path has come to name since
  // the folder was checked.
  virtual Outcome<uint32_t> start_detached_in(int folder_fd, const std::string& name,
                                              const std::vector<std::string>& args) = 0;
};

// The real launcher of this system.
ProcessLauncher& system_launcher();

// The system's text for an errno value as the layer reports it: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The HRESULT-style code for an errno value (0x8007xxxx).
HRESULT os_error_code(int err);

}  // namespace platform
