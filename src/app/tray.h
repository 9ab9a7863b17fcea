#pragma once
// The notification-area icon and its menu, built by setup.

#include <functional>
#include <memory>
#include <string_view>

#include "app/tray_stop_item.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/plugins/tray.h"
#include "shell/shell.h"

namespace app {

inline constexpr std::string_view kTrayId = "brighttarn";
inline constexpr std::string_view kTrayTooltip = "BrightTarn";
inline constexpr std::string_view kNoIcon = "no icon";

struct TrayItemSpec {
  std::string_view id;
  std::string_view text;
  bool enabled;
};
// The menu, in order, without separators.
inline constexpr TrayItemSpec kTrayMenu[] = {
    {"open", "Open BrightTarn", true},
    {"update", "Check for updates", true},
    {"stop", "Stop stream", false},
    {"quit", "Quit BrightTarn", true},
};

// Keeps the icon alive for the life of the application.
struct TrayIconHolder {
  std::shared_ptr<shell::plugins::Tray> tray;
};

using TrayFactory = std::function<base::Result<std::shared_ptr<shell::plugins::Tray>>(shell::plugins::TrayOptions)>;

// Setup's tray step: the four items, the TrayStopItem, the icon with its two
// handlers. Fails with "no icon" without a default window icon, or with the
// shell's error when an item or the icon cannot be made.
base::Status build_tray(shell::AppHandle& app, const std::optional<shell::Icon>& icon,
                        TrayFactory factory = shell::plugins::create_status_notifier_tray);

}  // namespace app
