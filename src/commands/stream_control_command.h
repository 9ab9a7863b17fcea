#pragma once
#include <memory>

#include "base/result.h"
#include "commands/app_state.h"
#include "commands/start_args.h"
#include "commands/stream_status.h"
#include "shell/shell.h"

namespace commands {

// Page commands that start and stop the stream.
base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle> app, AppState& state, StartArgs args);
base::Result<StreamStatus> desktop_stop_stream(AppState& state);

// Page command: the current StreamStatus.
StreamStatus desktop_stream_status(AppState& state);

}  // namespace commands
