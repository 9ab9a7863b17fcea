/*
 * Appends lines to the update log and stores a downloaded installer in a new private folder.
 * Logging gives up silently on failure, while saving returns an error that names the failed step.
 * Both go through write_all and work on open descriptors, so ownership and mode are checked on the
 * very object being used.
 */
#include "updates/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/private_folder.h"
#include "base/text.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

void put_hex(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Length of the valid UTF-8 sequence at s[i] (of two bytes or more), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte gives 0 and is escaped by the caller.
  size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return base::is_utf8(s.substr(i, n)) ? n : 0;
}

// write() may take only part of the bytes, so the loop goes on from done. A result of 0 counts as
// failure, which keeps it from spinning.
bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The result has no spaces or control bytes, so it stays one word in a log line. Backslash is
// escaped too, as \x5c, so a literal "\x20" in the input cannot be confused with an escaped space.
std::string log_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence(s, i);
      if (n == 0) {
        put_hex(out, c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c <= 0x20 || c == 0x7F || c == '\\')
      put_hex(out, c);
    else
      out += static_cast<char>(c);
    ++i;
  }
  return out;
}

void append_update_log(const fs::path& settings_folder, std::string_view message, const base::Clock& clock) {
  int64_t ms = clock.unix_ms();
  if (ms < 0 || settings_folder.empty()) return;
  if (!base::make_private_folder(settings_folder)) return;
  std::string line = std::to_string(ms / 1000) + ' ';
  // A line feed becomes \x0a, so each call adds one line. Backslashes pass through, so text from
  // log_value is not escaped twice.
  for (char ch : message) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      put_hex(line, c);
    else
      line += ch;
  }
  line += '\n';
  const fs::path file = settings_folder / std::string(kLogFileName);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Only a regular file owned by this user is written to; group and other permissions are removed
  // first.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    (void)write_all(fd, line);
  }
  ::close(fd);
}

fs::path default_installer_parent() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link here falls through to the temporary folder.
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
      return fs::path(run);
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

SavedInstaller::~SavedInstaller() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<SavedInstaller> save_installer(const fs::path& parent, std::string_view bytes) {
  auto fail = [](const std::string& why) { return base::Error(why); };
  // mkdtemp makes the folder 0700 under a name nobody could have taken first.
  std::string pattern = (parent / (std::string(kInstallerFolderPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail("could not make the folder");
  const fs::path folder = pattern;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail("could not open the folder");
  // From here saved owns dir, so the later error returns close it.
  SavedInstaller saved(folder, dir);
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("the folder is not private");
  const std::string name(kInstallerFileName);
  // Opening relative to dir keeps the file in the folder just checked, and O_EXCL fails if the
  // name exists.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("could not create the installer file");
  bool ok = write_all(fd, bytes);
  // "&& ok" comes last so that fsync and close run even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail("could not write the installer");
  return saved;
}

}  // namespace updates
