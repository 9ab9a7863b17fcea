/*
 * Builds the stream status from the application state's stream controller.
 */
#include "commands/stream_control_command.h"

namespace commands {

StreamStatus desktop_stream_status(AppState& state) { return build_stream_status(state.stream); }

}  // namespace commands
