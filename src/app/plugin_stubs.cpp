/*
 * Creates the plugins with the program's identifier and product name and ties two of them
 * together. A second launch reaches the single-instance callback, which passes its arguments to
 * the deep-link plugin and then calls on_second_launch.
 */
#include "app/plugin_stubs.h"

#include "config/app_config.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/single_instance.h"

namespace app {

std::vector<std::shared_ptr<shell::Plugin>> make_plugins(std::vector<std::string> deep_link_schemes,
                                                         std::function<void(shell::AppHandle&)> on_second_launch) {
  const std::string id(config::kIdentifier);
  const std::string product = "BrightTarn";

  shell::plugins::DeepLinkLinuxPlugin::Options dl;
  dl.schemes = std::move(deep_link_schemes);
  dl.app_id = id;
  dl.product_name = product;
  auto links = std::make_shared<shell::plugins::DeepLinkLinuxPlugin>(dl);

  // A weak pointer, so the callback does not keep the deep-link plugin alive. If that plugin is
  // gone, its step is skipped and on_second_launch still runs; an empty on_second_launch is
  // allowed too.
  std::weak_ptr<shell::plugins::DeepLinkLinuxPlugin> weak_links = links;
  auto single = std::make_shared<shell::plugins::SingleInstancePlugin>(
      [weak_links, on_second_launch](shell::AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
        if (auto l = weak_links.lock()) l->handle_arguments(app, argv);
        if (on_second_launch) on_second_launch(app);
      });

  shell::plugins::AutostartLinuxPlugin::Options as;
  as.app_id = id;
  as.product_name = product;
  return {
      single,
      links,
      std::make_shared<shell::plugins::WindowStateFilePlugin>(),
      std::make_shared<shell::plugins::AutostartLinuxPlugin>(as),
      std::make_shared<shell::plugins::LibnotifyPlugin>(product),
      std::make_shared<shell::plugins::GioOpenerPlugin>(),
  };
}

}  // namespace app
