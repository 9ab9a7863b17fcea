/*
 * Saves settings, switches launch at login and shows notifications for the page.
 * desktop_set_settings goes through folder, file, memory and autostart in that order, and a
 * failure stops it without undoing what came before. write_file_replacing does the file step
 * through a temporary file and a rename. For notifications, the text helpers shorten title and
 * body by code point and detect a blank title.
 */
#include "commands/settings_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace commands {

namespace fs = std::filesystem;

const base::json::RecordTable<NotifyArgs>& NotifyArgs::fields() {
  static const base::json::RecordTable<NotifyArgs> table = base::json::RecordTable<NotifyArgs>("NotifyArgs")
                                                               .required("title", &NotifyArgs::title)
                                                               .required("body", &NotifyArgs::body);
  return table;
}

base::Status write_file_replacing(const fs::path& dir, std::string_view name, std::string_view text) {
  // The temporary file sits in the target folder so that the rename stays on one file system and
  // swaps the file in whole. mkstemp writes the real name over the X's, and the later unlink and
  // rename use it.
  std::string tmpl = (dir / ("." + std::string(name) + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Error(std::strerror(errno));
  // Takes the error by value, because close and unlink may change errno before the message is
  // made.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Error(std::strerror(e));
  };
  size_t done = 0;
  // write may accept part of the text, so the loop continues from done; an interrupted call is
  // simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point at data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Error(std::strerror(e));
  }
  if (::rename(tmpl.c_str(), (dir / std::string(name)).c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Error(std::strerror(e));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string first_code_points(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the others mark where one starts. With n
    // = 2, "aéb" (61 C3 A9 62) counts 61 and C3, skips A9 and cuts at 62, giving "aé" whole. Text
    // with n code points or fewer comes back unchanged.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

namespace {

// Decodes one UTF-8 code point at i (the text is valid UTF-8: it came from JSON).
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the top bits; each following byte adds six. C2 A0 has
  // length 2 and starts as 2, then 2 << 6 | 0x20 gives 0xA0, a no-break space.
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Matches Unicode's White_Space property. Zero-width space, U+200B, is not in it, so a title of
// just that is not blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  // Empty text never enters the loop and so counts as blank.
  for (size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

bool close_to_tray(AppState& state) {
  auto g = state.settings.lock();
  // With a poisoned lock the answer is true, whatever the stored setting says.
  return g.poisoned() || g->close_to_tray;
}

Settings desktop_get_settings(AppState& state) {
  auto g = state.settings.lock();
  if (g.poisoned()) return Settings{};
  return *g;
}

base::Result<Settings> desktop_set_settings(shell::AppHandle& app, AppState& state, Settings next) {
  auto& folders = *state.services.folders;
  if (auto s = folders.create_folder(state.settings_dir, state.settings_dir_private); !s.is_ok())
    return base::Error(std::string(kCreateFolderFailed) + s.message);
  if (auto w = write_file_replacing(state.settings_dir, kSettingsFileName, settings_file_text(next)); !w.ok())
    return base::Error(std::string(kWriteSettingsFailed) + w.error().message);
  {
    auto g = state.settings.lock();
    // A poisoned lock skips just the copy in memory; the file already holds the new settings, and
    // autostart is still updated.
    if (!g.poisoned()) *g = next;
  }
  shell::AutostartPlugin* autostart = app.autostart();
  base::Status applied = autostart == nullptr   ? base::Status(base::Error("launch at login is not available"))
                         : next.launch_at_login ? autostart->enable()
                                                : autostart->disable();
  // By now the new settings are saved, so this error reports the login switch alone.
  if (!applied.ok()) return base::Error(std::string(kLaunchAtLoginFailed) + applied.error().message);
  return next;
}

base::Status desktop_notify(shell::AppHandle& app, NotifyArgs args) {
  std::string title = first_code_points(args.title, kTitleCodePoints);
  std::string body = first_code_points(args.body, kBodyCodePoints);
  // Tested after the cut: a title whose first kTitleCodePoints are all spaces is refused even if
  // letters follow.
  if (is_blank(title)) return base::Error(std::string(kNotificationNeedsTitle));
  shell::NotificationPlugin* notes = app.notification();
  if (notes == nullptr) return base::Error(std::string(kNotificationNotShown) + "notifications are not available");
  // The plugin takes plain text: it escapes whatever the notification service
  // would read as markup.
  if (auto s = notes->show(title, body); !s.ok())
    return base::Error(std::string(kNotificationNotShown) + s.error().message);
  return {};
}

}  // namespace commands
