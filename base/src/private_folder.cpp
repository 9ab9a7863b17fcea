/*
 * Makes a folder that only the current user can enter, creating missing parents first, and accepts
 * one that already exists only if it is a directory owned by the effective user.
 */
#include "base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

Status make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return Error("no folder");
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return Error("could not make " + folder.parent_path().string() + ": " + ec.message());
  }
  // An existing entry is no failure here; the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("could not make " + folder.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Error(folder.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error(folder.string() + " belongs to another user");
  // An existing 0755 folder leaves 055 under the mask and is tightened; 0700 leaves 0 and skips
  // the chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return Error("could not make " + folder.string() + " private: " + std::strerror(errno));
  return {};
}

}  // namespace base
