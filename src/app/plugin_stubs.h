#pragma once
// The plugins the program registers, in their order: single instance, deep links,
// window state, launch at login, notifications, URL opener.
//
// STUB: these are placeholders with the right names and settings; each answers
// "not available in this build yet" (or, for window state, restores nothing)
// until the plugins work replaces this file.

#include <memory>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* kWindowStateFile = ".window-state.json";

// The six plugins with the program's settings; the deep-link plugin gets the
// configured schemes, the single-instance plugin calls on_second_launch.
std::vector<std::shared_ptr<shell::Plugin>> make_plugins(std::vector<std::string> deep_link_schemes,
                                                         std::function<void(shell::AppHandle&)> on_second_launch);

}  // namespace app
