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

// Resize and focus changes re-evaluate the performance mode; a close request is
// turned into hiding the window when the user closes to the tray or a stream
// runs (with the "Still streaming" notification in the second case).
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
