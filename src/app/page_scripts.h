#pragma once
// The one initialization script of the main window: the desktop marker and the
// "Updates" button, run in the top frame of every page before the page's own scripts.

#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kDesktopAppName = "BrightTarn Desktop";

// The marker part: the frozen window.__BRIGHTTARN_DESKTOP__ and the root attribute.
std::string marker_script(std::string_view app_name, std::string_view version, std::string_view commit);
// The button part: keeps the "Updates" button in the page.
std::string update_button_script();
// Both parts, marker first.
std::string initialization_script(std::string_view version, std::string_view commit);

}  // namespace app
