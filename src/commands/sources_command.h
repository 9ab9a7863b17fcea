#pragma once
#include "base/json.h"
#include "base/result.h"

namespace commands {

// Page command: the SourceList record (windows and capture devices).
base::Result<base::json::Ordered> desktop_get_sources();

}  // namespace commands
