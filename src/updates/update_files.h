#pragma once
// What the updater keeps on disk: its log in the settings folder, and the
// installer in a private folder made for it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace updates {

inline constexpr std::string_view kLogFileName = "update.log";
inline constexpr std::string_view kInstallerFileName = "BrightTarn-update.run";
inline constexpr std::string_view kInstallerFolderPrefix = "brighttarn-update-";

// A value that came from outside (the update list, a server) as one word of a
// log line: white space, control characters, "\" and bytes that are not UTF-8
// written as "\xNN", so it can neither end the line nor pass for another field.
std::string log_value(std::string_view outside);

// Appends "<unix seconds> <message>\n" to update.log in the folder. The folder is
// made private (0700, this user's) first; the log is opened without following a
// link and kept 0600. Control characters in the message are written as "\xNN".
// Every failure is ignored; nothing is written before 1970.
void append_update_log(const std::filesystem::path& settings_folder, std::string_view message,
                       const base::Clock& clock = base::system_clock());

// Where the installer's own folder is made: the per-user runtime folder when it
// is private, otherwise the temporary folder.
std::filesystem::path default_installer_parent();

// The installer, saved and checked, with its folder still open.
class SavedInstaller {
 public:
  SavedInstaller(std::filesystem::path folder, int folder_fd) : folder_(std::move(folder)), fd_(folder_fd) {}
  SavedInstaller(SavedInstaller&& o) noexcept : folder_(std::move(o.folder_)), fd_(std::exchange(o.fd_, -1)) {}
  SavedInstaller& operator=(SavedInstaller&&) = delete;
  ~SavedInstaller();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path() const { return folder_ / std::string(kInstallerFileName); }
  // The descriptor of the folder that was checked: start the installer through it.
  int folder_fd() const { return fd_; }

 private:
  std::filesystem::path folder_;
  int fd_;
};

// Makes a new folder with an unpredictable name under `parent` (0700, checked to
// be this user's through its descriptor) and writes the bytes there as
// BrightTarn-update.run (0700, O_EXCL, O_NOFOLLOW).
base::Result<SavedInstaller> save_installer(const std::filesystem::path& parent, std::string_view bytes);

}  // namespace updates
