/*
 * Brings the application up in a fixed order: state, main window, tray, deep links, then the
 * watcher and the site probe. A failure in state, window or tray is returned to the caller and
 * skips the later steps, while a thread that cannot start aborts the process.
 */
#include "app/setup.h"

#include <cstdio>
#include <cstdlib>

#include "app/main_window.h"
#include "app/page_scripts.h"
#include "app/watcher.h"
#include "base/thread.h"

namespace app {

namespace {

[[noreturn]] void stop_process(const std::string& what, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), cause.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

base::Status setup(shell::AppHandle& app, const SetupParts& parts) {
  if (parts.register_state) BT_TRY_VOID(parts.register_state(app, parts.site_origin));

  BT_TRY(auto options,
         main_window_options(parts.site_origin, build_user_agent(app.webview_runtime_version(), parts.app_version),
                             initialization_script(parts.app_version, parts.commit)));
  BT_TRY(auto window, app.create_window(options));
  place_main_window(*window, app.window_state());

  if (parts.build_tray) BT_TRY_VOID(parts.build_tray(app));

  if (auto* links = app.deep_link()) {
    // The first scheme that fails to register ends the loop; the remaining ones are not tried, and
    // setup carries on.
    for (const auto& scheme : links->configured_schemes())
      if (!links->register_scheme(scheme).ok()) break;
  }
  auto self = app.shared_from_this();
  if (parts.on_deep_link) {
    // The listener holds the app weakly, so it cannot keep the app alive by itself.
    std::weak_ptr<shell::AppHandle> weak = self;
    auto handler = parts.on_deep_link;
    app.listen(kDeepLinkEvent, [weak, handler](const std::string& payload) {
      if (auto a = weak.lock()) handler(*a, payload);
    });
  }

  // The watcher is ended and joined once the event loop is over (see run).
  if (auto watcher = start_watcher(app, kSetupThreadStack); !watcher.ok())
    stop_process("watcher thread", watcher.error().message);

  // The thread is detached, so it owns what it uses: a shared handle and copies of the origin and
  // the options.
  auto probe = base::spawn("", kSetupThreadStack,
                           [self, origin = parts.site_origin, opts = parts.probe] { probe_site(self, origin, opts); });
  if (!probe.ok()) stop_process("site-probe thread", probe.error().message);
  probe->detach();
  return {};
}

}  // namespace app
