/*
 * Connects the updater to the application by handing it callbacks into the state and the shell,
 * then turns the result of a check into the page's answer.
 */
#include "commands/updates_command.h"

#include "commands/stream_status.h"

namespace commands {

updates::UpdaterDeps updater_deps(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state) {
  updates::UpdaterDeps deps;
  deps.site_origin = state->site_origin;
  deps.settings_folder = state->settings_dir;
  // A weak pointer keeps the updater from prolonging the state's life. Once the state is gone,
  // lock() gives null and the callback reports no stream.
  std::weak_ptr<AppState> weak_state = state;
  deps.is_streaming = [weak_state] {
    auto s = weak_state.lock();
    return s && is_streaming(s->stream);
  };
  deps.request_exit = [app](int code) {
    if (app) app->exit(code);
  };
  return deps;
}

void desktop_check_for_updates(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state,
                               std::shared_ptr<shell::Responder> responder) {
  updates::check_for_updates_async(updater_deps(std::move(app), std::move(state)),
                                   [responder](base::Result<updates::UpdateCheck> r) {
                                     if (!responder) return;
                                     if (r.ok()) {
                                       responder->resolve(base::json::compact(updates::update_check_json(*r)));
                                     } else {
                                       // The message is wrapped as a JSON string, so the page
                                       // receives quoted and escaped text.
                                       responder->reject(base::json::compact(base::json::Json(r.error().message)));
                                     }
                                   });
}

}  // namespace commands
