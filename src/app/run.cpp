#include "app/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/build_info.h"
#include "app/entry.h"
#include "app/deep_links.h"
#include "app/run_events.h"
#include "app/plugin_stubs.h"
#include "app/setup.h"
#include "app/tray.h"
#include "app/watcher.h"
#include "app/window_events.h"
#include "commands/app_state.h"
#include "commands/dispatch.h"
#include "platform/folders.h"
#include "config/app_context.h"
#include "config/build_settings.h"
#include "config/capabilities.h"
#include "shell/app.h"
#include "shell/page_api.h"
#include "shell/permissions.h"
#include "tamarin/media/adapters.h"

namespace app {

namespace {

std::optional<TestOverrides>& overrides() {
  static std::optional<TestOverrides> o;
  return o;
}

std::string host_of(const std::string& origin) {
  auto u = shell::parse_url(origin);
  return u.ok() ? u->host : std::string();
}

shell::ShellConfig shell_config(config::AppContext& ctx, const std::string& site_origin, const TestOverrides* test) {
  shell::ShellConfig sc;
  sc.site_origin = site_origin;
  sc.product_name = ctx.config.product_name;
  sc.identifier = ctx.config.identifier;
  sc.content_security_policy = ctx.config.content_security_policy;
  // The shell serves exactly the built-in assets; the lookup shares the compiled-in bytes.
  auto assets = std::make_shared<config::BuiltInAssets>(ctx.assets);
  sc.assets = [assets](const std::string& path) -> std::optional<shell::Asset> {
    auto bytes = assets->compressed(path);
    if (!bytes) return std::nullopt;
    return shell::Asset{std::string(*bytes), assets->script_hashes(path)};
  };
  sc.permissions = ctx.permissions;
  sc.page_api_scripts = ctx.page_api_scripts;
  const auto& icon = ctx.default_window_icon;
  if (icon.width > 0)
    sc.default_window_icon = shell::Icon{static_cast<int>(icon.width), static_cast<int>(icon.height),
                                         std::string(icon.rgba.begin(), icon.rgba.end())};
  if (test) {
    sc.trusted_certificate_file = test->site_certificate;
    sc.trusted_certificate_host = host_of(test->site_origin);
  }
  return sc;
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void set_test_overrides(TestOverrides o) { overrides() = std::move(o); }

int run(int argc, char** argv) {
  const TestOverrides* test = overrides() ? &*overrides() : nullptr;

  // Everything the program and its web view write (settings, logs, the site's
  // storage) is the user's alone, whatever the session's umask.
  ::umask(077);

  // 1. The graphics preference, before anything else.
  // (Its values file lives in the settings folder, found as setup finds it.)
  (void)tamarin::media::prefer_nvidia_gpu(commands::settings_folder(*platform::system_folders()).path);

  // 2. The site origin.
  const std::string site_origin = test ? test->site_origin : std::string(config::site_origin());

  // 3. to 7. The builder, the plugins in their order, the handlers.
  shell::Builder builder;
  auto schemes = config::build_app_configuration(config::site_origin()).deep_link_schemes();
  for (auto& p : make_plugins(schemes, [](shell::AppHandle& app) { show_main_window(app); })) builder.plugin(std::move(p));

  builder.invoke_handler(commands::invoke_handler);

  SetupParts parts;
  parts.site_origin = site_origin;
  parts.app_version = std::string(config::kVersion);
  parts.commit = build_info::kCommit;
  if (test) parts.probe.ca_file = test->site_certificate;
  parts.register_state = [](shell::AppHandle& app, const std::string& origin) -> base::Status {
    app.manage(commands::AppState::load(origin));
    return {};
  };
  // The window icon comes with the compiled-in context (step 8).
  auto tray_icon = std::make_shared<std::optional<shell::Icon>>();
  parts.build_tray = [tray_icon](shell::AppHandle& app) { return build_tray(app, *tray_icon); };
  parts.on_deep_link = on_deep_link;
  auto on_ready = test ? test->on_ready : nullptr;
  builder.setup([parts, on_ready](shell::AppHandle& app) {
    auto s = setup(app, parts);
    if (s.ok() && on_ready) on_ready(app.shared_from_this());
    return s;
  });
  auto handle_slot = std::make_shared<std::weak_ptr<shell::AppHandle>>();
  builder.on_window_event([handle_slot](shell::Window& w, const shell::WindowEvent& e) {
    if (auto app = handle_slot->lock()) on_shell_window_event(*app, w, e);
  });

  // 8. The compiled-in context, on its own thread with an 8 MiB stack.
  config::ContextParts context_parts;
  context_parts.permissions = [site_origin](const config::AppConfiguration&) {
    return config::build_permission_table(site_origin);
  };
  context_parts.page_api_scripts = [] { return shell::page_api_scripts(); };
  config::AppContext ctx = config::build_context_or_exit(config::BuiltInAssets::compiled_in(), context_parts);

  // 9. The shell.
  auto sc = shell_config(ctx, site_origin, test);
  *tray_icon = sc.default_window_icon;
  sc.command_line.assign(argv, argv + argc);
  auto app = builder.build(std::move(sc));
  if (!app.ok()) {
    std::fprintf(stderr, "BrightTarn could not start: %s\n", app.error().message.c_str());
    std::fflush(stderr);
    return 1;
  }

  *handle_slot = (*app)->handle();

  // 10. The event loop; at exit the stream is stopped and its thread awaited.
  const int code = (*app)->run(on_run_event);

  // The loop is over. The watcher ends and is joined; then the process ends here with
  // the loop's code. Threads that may still run (a stream thread the exit wait gave up
  // on, the site probe, an update check) are left as they are: returning from main
  // would destroy static objects under them.
  if (auto handle = (*app)->handle()) stop_watcher(*handle);
  end_process(code);
}

}  // namespace app
