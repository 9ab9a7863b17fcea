#pragma once
// Settings and notifications.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "shell/shell.h"

namespace commands {

inline constexpr std::string_view kCreateFolderFailed = "could not create the settings folder: ";
inline constexpr std::string_view kWriteSettingsFailed = "could not write settings: ";
inline constexpr std::string_view kLaunchAtLoginFailed =
    "the setting was saved but the system would not apply launch at login: ";
inline constexpr std::string_view kNotificationNeedsTitle = "a notification needs a title";
inline constexpr std::string_view kNotificationNotShown = "the system would not show it: ";

inline constexpr size_t kTitleCodePoints = 80;
inline constexpr size_t kBodyCodePoints = 240;

struct NotifyArgs {
  std::string title;
  std::string body;
  static const base::json::RecordTable<NotifyArgs>& fields();
};

// Replaces dir/name whole: the text goes to a new file in the same folder,
// which is then renamed over the old one, so a crash never leaves half a file.
base::Status write_file_replacing(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// The first n Unicode code points of UTF-8 text.
std::string first_code_points(std::string_view text, size_t n);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// Whether closing the main window hides it in the notification area; a
// poisoned settings lock reads as yes.
bool close_to_tray(AppState& state);

// Page commands.
Settings desktop_get_settings(AppState& state);
base::Result<Settings> desktop_set_settings(shell::AppHandle& app, AppState& state, Settings next);
base::Status desktop_notify(shell::AppHandle& app, NotifyArgs args);

}  // namespace commands
