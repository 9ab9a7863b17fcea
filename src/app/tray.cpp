/*
 * Builds the tray menu from kTrayMenu, then the icon, and leaves both registered with the
 * application. The stop item is shared between the menu and the registered TrayStopItem, so
 * enabling it through one shows in the other.
 */
#include "app/tray.h"

#include "app/window_events.h"

namespace app {

base::Status build_tray(shell::AppHandle& app, const std::optional<shell::Icon>& icon, TrayFactory factory) {
  std::vector<shell::plugins::TrayMenuEntry> entries;
  std::shared_ptr<shell::MenuItem> stop;
  for (const auto& spec : kTrayMenu) {
    BT_TRY(auto item, app.create_menu_item(std::string(spec.id), std::string(spec.text), spec.enabled));
    if (spec.id == "stop") stop = item;
    entries.push_back({item, std::string(spec.text)});
  }
  auto holder = std::make_shared<TrayStopItem>();
  *holder->item.lock() = stop;
  // Registered before the icon check, so the stop item can be found even when that check fails.
  app.manage(holder);

  if (!icon || icon->width <= 0 || icon->height <= 0) return base::Error(std::string(kNoIcon));

  // Weak, so the tray's handlers do not keep the application alive.
  std::weak_ptr<shell::AppHandle> weak = app.shared_from_this();
  shell::plugins::TrayOptions o;
  o.id = std::string(kTrayId);
  o.icon = *icon;
  o.tooltip = std::string(kTrayTooltip);
  o.menu = entries;
  auto actions = std::make_shared<TrayActions>(default_tray_actions());
  o.on_menu = [weak, actions](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu(*a, id, *actions);
  };
  o.on_icon = [weak](const shell::TrayIconEvent& e) {
    if (auto a = weak.lock()) on_tray_icon_event(*a, e);
  };
  BT_TRY(auto tray, factory(std::move(o)));

  // The host hears of every change of an item's state.
  std::weak_ptr<shell::plugins::Tray> weak_tray = tray;
  // Items that are not BasicMenuItem have no such hook and are skipped.
  for (const auto& e : entries)
    if (auto* basic = dynamic_cast<shell::BasicMenuItem*>(e.item.get()))
      basic->on_change([weak_tray](bool) {
        if (auto t = weak_tray.lock()) t->menu_changed();
      });
  app.manage(std::make_shared<TrayIconHolder>(TrayIconHolder{tray}));
  return {};
}

}  // namespace app
