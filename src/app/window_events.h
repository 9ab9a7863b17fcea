#pragma once
// What the main window's events, the tray menu and the tray icon do, and how the
// main window is brought back to the front.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace app {

inline constexpr std::string_view kStillStreamingTitle = "Still streaming";
inline constexpr std::string_view kStillStreamingBody =
    "BrightTarn is in the tray. Stop the stream there, or open the window.";

// What a close request of the main window comes to. The window goes to the tray
// when the user closes to the tray or a stream runs, but only while a tray host
// shows the icon: without one a hidden window could not be found again, so the
// close quits as the tray menu's "quit" does (the stream is stopped, the exit
// waits for it).
enum class CloseOutcome {
  proceed,          // the close goes ahead as the shell handles it
  hide,             // kept in the tray
  hide_and_notify,  // kept in the tray, with "Still streaming"
  quit,             // stop the stream, exit with 0
};
CloseOutcome close_outcome(bool close_to_tray, bool streaming, bool tray_shown);

// Resize and focus changes re-evaluate the performance mode; a close request does
// what close_outcome says (the tray counts as shown while the registered
// TrayIconHolder's icon is shown by a host).
void on_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);

// The handler the shell calls: keeps the window-state file in step (a close
// request saves at once; moves and resizes once they have settled for
// kStateSaveQuietMs, on the main loop), then on_window_event.
inline constexpr unsigned kStateSaveQuietMs = 400;
void on_shell_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);

// What the application's stop and exit go through; the tray's "stop" and "quit"
// and the update item use them. Tests hand in recorders.
struct TrayActions {
  std::function<void(shell::AppHandle&)> stop_stream;
  std::function<void(shell::AppHandle&)> start_update_check;
};
// The program's own: stop_stream on the stream controller, the update check on a thread.
TrayActions default_tray_actions();

void on_tray_menu(shell::AppHandle& app, const std::string& id, const TrayActions& actions);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// Safe from any thread: the window operations go through the shell's event loop.
void show_main_window(shell::AppHandle& app);

}  // namespace app
