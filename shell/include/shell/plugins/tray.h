#pragma once
// A notification-area icon of our own: a StatusNotifierItem on the session bus
// with its menu over com.canonical.dbusmenu. The host's Activate (a left click)
// reaches the icon handler; the menu is the host's to open on a right click.
// Without a host (no org.kde.StatusNotifierWatcher) the icon waits for one to
// appear and the program runs on without it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/shell.h"

namespace shell::plugins {

struct TrayMenuEntry {
  std::shared_ptr<MenuItem> item;
  std::string text;
};

struct TrayOptions {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // True once a host has taken the icon.
  virtual bool registered_with_host() const = 0;
  // Re-reads the menu items' states and tells the host.
  virtual void menu_changed() = 0;
};

// Call on the main thread (the bus's calls are handled there). Fails only on bad
// options; no session bus gives an icon that nobody sees.
Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayOptions options);

}  // namespace shell::plugins
