#pragma once
#include "base/json.h"
#include "base/result.h"

namespace commands {

class AppState;

// Page command: the Capabilities record.
base::Result<base::json::Ordered> desktop_get_capabilities(AppState& state);

}  // namespace commands
