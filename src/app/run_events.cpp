/*
 * Waits for the stream at the exit event and ignores other events; without a managed AppState it
 * does nothing.
 */
#include "app/run_events.h"

#include "commands/app_state.h"
#include "commands/stream_control_command.h"

namespace app {

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::exit) return;
  auto state = app.state<commands::AppState>();
  if (!state) return;
  commands::wait_for_stream_at_exit(state->stream);
}

}  // namespace app
