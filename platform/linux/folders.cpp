/*
 * Finds the user's configuration folder and a temporary folder from the environment, and creates
 * or checks folders that other users must not reach. known_folder works through a list of
 * fallbacks and reads the environment again on each call. The runtime-folder choice, create_folder
 * and check_private_folder all rely on private_check, so they agree on what counts as private. The
 * shared LinuxFolders object holds no state of its own.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003u);

// Keeps the raw errno number in the low 16 bits under the 0x8007 prefix: EACCES, 13 on Linux,
// becomes 0x8007000D.
HRESULT from_errno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

// An empty or relative value counts as unset, so the result never depends on the current
// directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_folder() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // pw_dir points into buf, so the path must be built, and the text copied, before this function
  // returns.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// lstat looks at the link itself, where stat would silently judge its target. The mask 077 covers
// group and others: 0755 leaves 055 and is refused, 0700 leaves 0 and passes.
Hr private_check(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return Hr(from_errno(e), path.string() + ": " + std::strerror(e));
  }
  if (S_ISLNK(st.st_mode)) return Hr(E_ACCESSDENIED, path.string() + " is a link, not a folder");
  if (!S_ISDIR(st.st_mode)) return Hr(E_ACCESSDENIED, path.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return Hr(E_ACCESSDENIED, path.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return Hr(E_ACCESSDENIED, path.string() + " is open to other users");
  return Hr::ok();
}

class LinuxFolders final : public Folders {
 public:
  Outcome<FolderPath> known_folder(KnownFolder which) override {
    if (which == KnownFolder::roaming_app_data) {
      if (auto c = absolute_env("XDG_CONFIG_HOME")) return {Hr::ok(), FolderPath{*c, false}};
      if (auto h = home_folder()) return {Hr::ok(), FolderPath{*h / ".config", false}};
      return {Hr(kPathNotFound, "no configuration folder: neither XDG_CONFIG_HOME nor a home folder is set"), {}};
    }
    if (auto r = absolute_env("XDG_RUNTIME_DIR")) {
      if (private_check(*r).is_ok()) return {Hr::ok(), FolderPath{*r, true}};
    }
    if (auto t = absolute_env("TMPDIR")) return {Hr::ok(), FolderPath{*t, false}};
    return {Hr::ok(), FolderPath{fs::path("/tmp"), false}};
  }

  uint32_t user_id() override { return static_cast<uint32_t>(::geteuid()); }

  Hr create_folder(const fs::path& path, bool private_folder) override {
    std::error_code ec;
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return Hr(from_errno(ec.value()), ec.message());
    }
    // EEXIST is no failure here, because the checks below judge whatever already stands at the
    // path.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return Hr(e == ENOENT ? kFileNotFound : from_errno(e), std::strerror(e));
    }
    // A private folder that is too open is refused, never repaired; the other kind is tightened
    // with chmod further down.
    if (private_folder) return private_check(path);
    // The user's own configuration folder may well be a link (dotfile managers).
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      return Hr(from_errno(e), std::strerror(e));
    }
    if (!S_ISDIR(st.st_mode)) return Hr(E_ACCESSDENIED, path.string() + " is not a folder");
    // Whoever made it first, the settings stay the user's alone.
    if (st.st_uid != ::geteuid()) return Hr(E_ACCESSDENIED, path.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
      int e = errno;
      return Hr(from_errno(e), std::strerror(e));
    }
    return Hr::ok();
  }

  Hr check_private_folder(const fs::path& path) override { return private_check(path); }
};

}  // namespace

std::shared_ptr<Folders> system_folders() {
  static const std::shared_ptr<Folders> folders = std::make_shared<LinuxFolders>();
  return folders;
}

}  // namespace platform
