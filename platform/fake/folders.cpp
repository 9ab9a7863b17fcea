/*
 * Answers folder requests from paths and failures set by the test, but creates and checks real
 * directories on disk.
 */
#include "platform/fake/folders.h"

#include <system_error>

namespace platform::fake {

namespace fs = std::filesystem;

Outcome<FolderPath> FakeFolders::known_folder(KnownFolder which) {
  if (which == KnownFolder::roaming_app_data) {
    if (!roaming) return {Hr(static_cast<HRESULT>(0x80070003u), "no configuration folder"), {}};
    return {Hr::ok(), FolderPath{*roaming, false}};
  }
  return {Hr::ok(), FolderPath{temporary, temporary_per_user}};
}

Hr FakeFolders::create_folder(const fs::path& path, bool private_folder) {
  // A scripted failure returns before the disk is touched.
  if (create_failure) return *create_failure;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Hr(E_FAIL, ec.message());
  // symlink_status does not follow links, so a link to a directory is refused although
  // create_directories accepts it.
  if (!fs::is_directory(fs::symlink_status(path))) return Hr(E_ACCESSDENIED, path.string() + " is not a folder");
  if (private_folder) {
    fs::permissions(path, fs::perms::owner_all, ec);
    // Also lets private_failure surface here, after the folder exists.
    return check_private_folder(path);
  }
  return Hr::ok();
}

Hr FakeFolders::check_private_folder(const fs::path& path) {
  if (private_failure) return *private_failure;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_directory(st)) return Hr(E_ACCESSDENIED, path.string() + " is not a folder");
  return Hr::ok();
}

}  // namespace platform::fake
