#pragma once
// A notification-area icon of our own: a StatusNotifierItem on the session bus
// with its menu over com.canonical.dbusmenu. The host's Activate (a left click)
// reaches the icon handler; the menu is the host's to open on a right click.
// Without a host (no org.kde.StatusNotifierWatcher, or a watcher that no host
// has joined) nobody sees the icon; it waits for one and says so meanwhile.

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
  // True while a host shows the icon: the watcher took the item's registration
  // and says a host is registered with it. Followed as watchers and hosts come
  // and go; false without a session bus. Safe from any thread.
  virtual bool shown_by_host() const = 0;
  // Re-reads the menu items' states and tells the host.
  virtual void menu_changed() = 0;
};

// Call on the main thread (the bus's calls are handled there). Fails only on bad
// options; no session bus gives an icon that nobody sees.
Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayOptions options);

}  // namespace shell::plugins
