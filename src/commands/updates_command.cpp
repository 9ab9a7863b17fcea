// STUB: the update check comes with the updater; its owner replaces this file
// and keeps desktop_check_for_updates as declared in updates_command.h.

#include "commands/updates_command.h"

#include "commands/not_yet.h"

namespace commands {

base::Result<base::json::Ordered> desktop_check_for_updates(std::shared_ptr<shell::AppHandle>) {
  return not_available_yet("desktop_check_for_updates");
}

}  // namespace commands
