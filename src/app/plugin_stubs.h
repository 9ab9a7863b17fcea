#pragma once
// The plugins the program registers, in their order: single instance, deep links,
// window state, launch at login, notifications, URL opener.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* kWindowStateFile = ".window-state.json";

// The six plugins with the program's settings. In the running instance a later
// launch's lone deep-link argument goes to the deep-link plugin first, then
// on_second_launch runs.
std::vector<std::shared_ptr<shell::Plugin>> make_plugins(std::vector<std::string> deep_link_schemes,
                                                         std::function<void(shell::AppHandle&)> on_second_launch);

}  // namespace app
