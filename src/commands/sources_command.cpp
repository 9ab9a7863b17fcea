// STUB: the source listing is written with the window scan; its owner replaces
// this file and keeps desktop_get_sources as declared in sources_command.h.

#include "commands/sources_command.h"

#include "commands/not_yet.h"

namespace commands {

base::Result<base::json::Ordered> desktop_get_sources() { return not_available_yet("desktop_get_sources"); }

}  // namespace commands
