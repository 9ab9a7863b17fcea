#pragma once
// Known folders: where the program may keep per-user files.
//
// roaming_app_data is the per-user configuration folder ($XDG_CONFIG_HOME, or
// ~/.config). temporary is the per-user runtime folder ($XDG_RUNTIME_DIR) when it
// is sound, else the system's temporary folder ($TMPDIR or /tmp), which other
// users share.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/status.h"

namespace platform {

enum class KnownFolder { roaming_app_data, temporary };

struct FolderPath {
  std::filesystem::path path;
  // True when only the current user can reach the folder (the runtime folder);
  // false for a folder other users share (/tmp).
  bool per_user = false;
};

class Folders {
 public:
  virtual ~Folders() = default;

  // The folder, or a failing status when it cannot be had.
  virtual Outcome<FolderPath> known_folder(KnownFolder which) = 0;

  // The current user's numeric id.
  virtual uint32_t user_id() = 0;

  // Creates `path` with any missing parents; the last folder is made with mode
  // 0700. Fails when the last folder cannot be made, or exists as anything but a
  // plain folder (a link included).
  virtual Hr create_folder(const std::filesystem::path& path, bool private_folder) = 0;

  // Checks that `path` is a plain folder (not a link) owned by the current user
  // that no other user can write to or read from.
  virtual Hr check_private_folder(const std::filesystem::path& path) = 0;
};

// The real folders of this machine.
std::shared_ptr<Folders> system_folders();

}  // namespace platform
