#pragma once
// The page's update check, and the updater's view of the application state.

#include <memory>

#include "commands/app_state.h"
#include "shell/shell.h"
#include "updates/update_check.h"

namespace commands {

// What the updater needs of the running application: the site, the folder of
// "update.log", whether a stream runs, and how to leave once an installer runs.
updates::UpdaterDeps updater_deps(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state);

// Page command: runs the check on a thread of its own, so the window keeps
// answering during a download, and answers the call once when the check ends.
void desktop_check_for_updates(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state,
                               std::shared_ptr<shell::Responder> responder);

}  // namespace commands
