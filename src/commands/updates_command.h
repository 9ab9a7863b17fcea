#pragma once
#include <memory>

#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace commands {

// Page command: runs the update check to its end and answers its UpdateCheck record.
base::Result<base::json::Ordered> desktop_check_for_updates(std::shared_ptr<shell::AppHandle> app);

}  // namespace commands
