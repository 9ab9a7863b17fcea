// STUB: the capabilities report is not written yet; its owner replaces this
// file and keeps desktop_get_capabilities as declared in capabilities_command.h.

#include "commands/capabilities_command.h"

#include "commands/not_yet.h"

namespace commands {

base::Result<base::json::Ordered> desktop_get_capabilities(AppState&) {
  return not_available_yet("desktop_get_capabilities");
}

}  // namespace commands
