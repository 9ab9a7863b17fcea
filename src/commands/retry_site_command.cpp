// STUB: retrying the site comes with the site probe; its owner replaces this
// file and keeps desktop_retry_site as declared in retry_site_command.h.

#include "commands/retry_site_command.h"

#include "commands/not_yet.h"

namespace commands {

base::Status desktop_retry_site(shell::AppHandle&, AppState&) { return not_available_yet("desktop_retry_site"); }

}  // namespace commands
