#pragma once
// Folders that hold the user's own data (settings, logs, web storage): made
// 0700 and checked to be this user's before anything is written into them.

#include <filesystem>

#include "base/result.h"

namespace base {

// Makes `folder` when it is missing (missing parents as the system makes them)
// and leaves it a folder of this user's that nobody else may enter: a looser
// mode of the user's own folder is narrowed to 0700. Refused when something
// other than a folder is there or the folder belongs to another user. The
// folder itself may be a link to a folder of the user's own.
Status make_private_folder(const std::filesystem::path& folder);

}  // namespace base
