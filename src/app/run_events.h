#pragma once
// The program's answer to the event loop's own events.

#include "shell/shell.h"

namespace app {

// On the exit event: asks a running stream to stop and waits a little for its thread.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace app
