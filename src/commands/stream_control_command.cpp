// STUB: starting and stopping the stream come with the stream session; their
// owner replaces this file and keeps the declarations of
// stream_control_command.h. desktop_stream_status is real and lives in
// stream_status_command.cpp.

#include "commands/not_yet.h"
#include "commands/stream_control_command.h"

namespace commands {

base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle>, AppState&, StartArgs) {
  return not_available_yet("desktop_start_stream");
}

base::Result<StreamStatus> desktop_stop_stream(AppState&) { return not_available_yet("desktop_stop_stream"); }

}  // namespace commands
