/*
 * Turns events of the main window, the tray menu and the tray icon into actions on the window, the
 * stream and the process. Shell events enter through on_shell_window_event, which looks after the
 * saved window state first and then hands the same event to on_window_event. A close request is
 * decided there by close_outcome, a pure function of three booleans gathered beforehand. Delayed
 * saves are kept in a PendingStateSaves object registered with the app handle, so they outlast the
 * event that asked for them. Where the window is shown or hidden, the performance mode is
 * refreshed afterwards, so that it is judged on the window's new state.
 */
#include "app/window_events.h"

#include <glib.h>

#include <map>
#include <mutex>

#include "app/main_window.h"
#include "app/tray.h"
#include "commands/app_state.h"
#include "commands/performance.h"
#include "commands/stream_control_command.h"
#include "commands/stream_status.h"
#include "updates/update_check.h"

namespace app {

namespace {

// Closing hides the window unless the user asked for a real close; a poisoned
// settings lock keeps the application in the tray.
bool closes_to_tray(commands::AppState& state) {
  auto g = state.settings.lock();
  return g.poisoned() || g->close_to_tray;
}

// A missing holder, a holder without an icon and an icon that no host displays all count as not
// shown, which steers close_outcome away from hiding.
bool tray_shown(shell::AppHandle& app) {
  auto holder = app.state<TrayIconHolder>();
  return holder && holder->tray && holder->tray->shown_by_host();
}

// The tray menu's "quit": the stream is asked to stop (its error dropped), then the
// exit, which waits for the stream thread.
void quit(shell::AppHandle& app, commands::AppState& state) {
  (void)commands::stop_stream(state.stream);
  app.exit(0);
}

// Saves waiting for a window's moves and resizes to settle, by window label.
struct PendingStateSaves {
  std::mutex mu;
  // An entry lasts until its timeout fires or is cancelled, so an id found here can be given to
  // g_source_remove.
  std::map<std::string, guint> sources;
};

// Removing the source also runs its destroy notify, which frees the Job, so a cancelled save
// leaves nothing behind.
void cancel_pending_save(PendingStateSaves& p, const std::string& label) {
  std::lock_guard g(p.mu);
  auto it = p.sources.find(label);
  if (it == p.sources.end()) return;
  g_source_remove(it->second);
  p.sources.erase(it);
}

// Each call drops the window's earlier timeout and starts a new one: moves at 0, 100 and 200 ms
// lead to a single save at about 600 ms.
void save_when_settled(shell::AppHandle& app, const std::string& label) {
  auto pending = app.state<PendingStateSaves>();
  if (!pending) {
    app.manage(std::make_shared<PendingStateSaves>());
    pending = app.state<PendingStateSaves>();
  }
  cancel_pending_save(*pending, label);
  // Holds weak pointers, so a waiting timeout keeps neither the app nor the map alive and does
  // nothing for whichever is gone.
  struct Job {
    std::weak_ptr<shell::AppHandle> app;
    std::weak_ptr<PendingStateSaves> pending;
    std::string label;
  };
  auto* job = new Job{app.shared_from_this(), pending, label};
  // The GLib source owns the job: the destroy notify deletes it whether the timeout fires or is
  // removed early.
  guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, kStateSaveQuietMs,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        // The entry goes before G_SOURCE_REMOVE ends the source; otherwise a later cancel would
        // use a dead id. The lock is released again before the save.
        if (auto pend = j->pending.lock()) {
          std::lock_guard g(pend->mu);
          pend->sources.erase(j->label);
        }
        if (auto a = j->app.lock())
          if (auto* ws = a->window_state())
            if (auto w = a->get_window(j->label)) (void)ws->save(*w);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  // Taken only now because cancel_pending_save locks the same mutex, which is not recursive.
  std::lock_guard g(pending->mu);
  pending->sources[label] = id;
}

}  // namespace

// The order of the tests matters. With neither the setting nor a stream the close proceeds, tray
// or no tray; only then does a missing tray turn it into a quit. For example, false, true, false
// passes the first test and quits at the second.
CloseOutcome close_outcome(bool close_to_tray, bool streaming, bool tray_shown) {
  if (!close_to_tray && !streaming) return CloseOutcome::proceed;
  if (!tray_shown) return CloseOutcome::quit;
  return streaming ? CloseOutcome::hide_and_notify : CloseOutcome::hide;
}

void on_shell_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (auto* ws = app.window_state()) {
    if (event.kind == Kind::moved || event.kind == Kind::resized) {
      save_when_settled(app, window.label());
    } else if (event.kind == Kind::close_requested) {
      // The save that follows at once replaces the delayed one. Both come before on_window_event,
      // which may hide the window or ask the app to exit.
      if (auto pending = app.state<PendingStateSaves>()) cancel_pending_save(*pending, window.label());
      (void)ws->save(window);
    }
  }
  on_window_event(app, window, event);
}

void on_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::resized:
    case Kind::focused:
      commands::refresh_performance_mode(app);
      return;
    case Kind::close_requested: {
      auto state = app.state<commands::AppState>();
      // Without a registered state nothing is prevented, so the shell closes the window.
      if (!state) return;
      const bool to_tray = closes_to_tray(*state);
      const bool streaming = commands::is_streaming(state->stream);
      const CloseOutcome outcome = close_outcome(to_tray, streaming, tray_shown(app));
      if (outcome == CloseOutcome::proceed) return;
      // Needed for a quit as well as for hiding: the process then ends through app.exit and not
      // through the window's own close.
      if (event.prevent_close) event.prevent_close();
      if (outcome == CloseOutcome::quit) {
        quit(app, *state);
        return;
      }
      (void)window.hide();
      // Comes after the hide, so the mode is worked out for a hidden window; the quit path returns
      // before this and evaluates no mode.
      commands::refresh_performance_mode(app);
      if (outcome == CloseOutcome::hide_and_notify) {
        if (auto* n = app.notification())
          (void)n->show(std::string(kStillStreamingTitle), std::string(kStillStreamingBody));
      }
      return;
    }
    default:
      return;  // moved, destroyed, scale factor, theme and the rest
  }
}

TrayActions default_tray_actions() {
  TrayActions a;
  a.stop_stream = [](shell::AppHandle& app) {
    if (auto state = app.state<commands::AppState>()) (void)commands::stop_stream(state->stream);
  };
  a.start_update_check = [](shell::AppHandle& app) {
    auto state = app.state<commands::AppState>();
    if (!state) return;
    updates::UpdaterDeps deps;
    deps.site_origin = state->site_origin;
    deps.settings_folder = state->settings_dir;
    // The callbacks go to the update check's thread and may outlive the state and the app, hence
    // the weak pointers. With the state gone is_streaming answers false, and with the app gone
    // request_exit does nothing.
    std::weak_ptr<commands::AppState> weak_state = state;
    deps.is_streaming = [weak_state] {
      auto s = weak_state.lock();
      return s && commands::is_streaming(s->stream);
    };
    std::weak_ptr<shell::AppHandle> weak_app = app.shared_from_this();
    deps.request_exit = [weak_app](int code) {
      if (auto a = weak_app.lock()) a->exit(code);
    };
    (void)updates::start_update_check_thread(std::move(deps));
  };
  return a;
}

// An unknown id does nothing. An empty action is skipped, but "quit" still exits.
void on_tray_menu(shell::AppHandle& app, const std::string& id, const TrayActions& actions) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "update") {
    if (actions.start_update_check) actions.start_update_check(app);
  } else if (id == "stop") {
    if (actions.stop_stream) actions.stop_stream(app);
  } else if (id == "quit") {
    if (actions.stop_stream) actions.stop_stream(app);
    app.exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // Reacting to the release alone keeps one press and release from showing the window twice.
  if (event.kind == E::Kind::click && event.button == E::Button::left && event.state == E::State::up)
    show_main_window(app);
}

void show_main_window(shell::AppHandle& app) {
  if (auto w = app.get_window(std::string(kMainWindowLabel))) {
    // Prepares the window before it is shown; the refresh at the end then judges it by its actual
    // state, and runs even when there is no window.
    commands::apply_budget(*w, true, false);
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
  commands::refresh_performance_mode(app);
}

}  // namespace app
