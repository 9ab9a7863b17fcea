#pragma once
// Setup: what the shell runs once on the main thread when its event loop is ready.

#include <functional>
#include <string>

#include "app/site_probe.h"
#include "base/result.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr size_t kSetupThreadStack = 2u * 1024 * 1024;

struct SetupParts {
  std::string site_origin;
  std::string app_version;
  std::string commit;
  // Reads the settings and registers AppState with the shell (steps 1 to 3).
  std::function<base::Status(shell::AppHandle&, const std::string& site_origin)> register_state;
  // Builds the tray and registers its stop item (step 6); empty: no tray in this build yet.
  std::function<base::Status(shell::AppHandle&)> build_tray;
  // The deep-link listener (step 7); empty: none.
  std::function<void(shell::AppHandle&, const std::string& payload)> on_deep_link;
  ProbeOptions probe;
};

// Steps, in order: settings and state, the main window, its placement, the tray,
// deep links, the watcher thread, the site-probe thread.
base::Status setup(shell::AppHandle& app, const SetupParts& parts);

}  // namespace app
