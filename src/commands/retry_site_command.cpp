/*
 * Passes the site origin held in AppState to app::retry_site and returns its status.
 */
#include "commands/retry_site_command.h"

#include "app/site_probe.h"
#include "commands/app_state.h"

namespace commands {

base::Status desktop_retry_site(shell::AppHandle& app, AppState& state) {
  return app::retry_site(app, state.site_origin);
}

}  // namespace commands
