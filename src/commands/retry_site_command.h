#pragma once
#include "base/result.h"
#include "shell/shell.h"

namespace commands {

class AppState;

// Page command: sends the main window back to the site ("no window" without one).
base::Status desktop_retry_site(shell::AppHandle& app, AppState& state);

}  // namespace commands
