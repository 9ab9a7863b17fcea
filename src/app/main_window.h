#pragma once
// The main window: its attributes, its user agent and its placement on a screen.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "BrightTarn";

// "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ... Chrome/M.0.0.0 Safari/537.36 Edg/M.0.0.0
// BrightTarnDesktop/<version>", M being the runtime's major version or 120.
std::string build_user_agent(const std::optional<std::string>& runtime_version, std::string_view app_version);

// The main window on the site's root page. Fails when origin + "/" is not a URL.
base::Result<shell::WindowOptions> main_window_options(std::string_view site_origin, std::string user_agent,
                                                       std::string initialization_script);

// Restores the saved state, then makes sure the window is on a monitor and inside
// its work area. Every failure on the way ends the placement quietly.
void place_main_window(shell::Window& window, shell::WindowStatePlugin* window_state);

}  // namespace app
