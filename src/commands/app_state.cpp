/*
 * Locates and reads the settings, renders them as JSON text, and builds the application state from
 * them. AppState::load chains the steps: settings_folder picks a path, read_settings reads the
 * file there, and parse_settings_file turns its bytes into a Settings, with failures on the way
 * ending in the defaults instead of an error. SettingsFolder carries a flag beside the path so
 * that read_settings knows when the folder must be checked first. The preview reader is separate
 * and copies pictures out of the process-wide store.
 */
#include "commands/app_state.h"

#include "tamarin/media/preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace commands {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::Ordered;

// Built once, on the first call, and valid for the rest of the run. The key names are spelled
// again in to_json and parse_settings_file, so a change must be made in all three.
const base::json::RecordTable<Settings>& Settings::fields() {
  static const base::json::RecordTable<Settings> table = base::json::RecordTable<Settings>("Settings")
                                                             .optional("closeToTray", &Settings::close_to_tray)
                                                             .optional("launchAtLogin", &Settings::launch_at_login);
  return table;
}

Ordered to_json(const Settings& s) {
  Ordered o = Ordered::object();
  o["closeToTray"] = s.close_to_tray;
  o["launchAtLogin"] = s.launch_at_login;
  return o;
}

std::string settings_file_text(const Settings& s) { return base::json::pretty(to_json(s)); }

// All or nothing: a closeToTray of false beside a launchAtLogin of 1 gives both defaults, not the
// valid half.
Settings parse_settings_file(std::string_view bytes) {
  const Settings defaults;
  auto parsed = base::json::parse_strict(bytes);
  if (!parsed.ok()) return defaults;
  const Json& v = *parsed;
  Settings out;
  if (v.is_object()) {
    // parse_strict has already refused a key given twice.
    for (auto [key, member] :
         {std::pair{"closeToTray", &Settings::close_to_tray}, std::pair{"launchAtLogin", &Settings::launch_at_login}}) {
      auto it = v.find(key);
      // A missing key keeps its default, and keys other than these two are not looked at.
      if (it == v.end()) continue;
      if (!it->is_boolean()) return defaults;
      out.*member = it->get<bool>();
    }
    return out;
  }
  // The array form goes by position: [false] sets close_to_tray alone, [] changes nothing, and
  // three elements are refused.
  if (v.is_array()) {
    if (v.size() > 2) return defaults;
    for (const auto& e : v)
      if (!e.is_boolean()) return defaults;
    if (v.size() > 0) out.close_to_tray = v[0].get<bool>();
    if (v.size() > 1) out.launch_at_login = v[1].get<bool>();
    return out;
  }
  return defaults;
}

SettingsFolder settings_folder(platform::Folders& folders, std::string_view identifier) {
  auto roaming = folders.known_folder(platform::KnownFolder::roaming_app_data);
  if (roaming.ok()) return SettingsFolder{roaming.value.path / std::string(identifier), false};
  auto temp = folders.known_folder(platform::KnownFolder::temporary);
  fs::path base = temp.ok() ? temp.value.path : fs::path("/tmp");
  // A folder other users share gets a name of this user's own; either way the
  // folder is made private and checked before it is used.
  std::string name(kTemporarySettingsFolder);
  // Only a temporary folder known to be per user goes without the suffix. Under /tmp, user 1000
  // gets a name ending in -1000, so that two users do not meet in one folder.
  if (!(temp.ok() && temp.value.per_user)) name += "-" + std::to_string(folders.user_id());
  return SettingsFolder{base / name, true};
}

namespace {

// The file's bytes, or nothing when it cannot be opened or read (a folder in
// its place included).
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // Drops what was read so far, so a half-read file is not parsed. A folder in the file's
      // place ends here too, since on Linux it opens for reading and only the read fails.
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Settings read_settings(platform::Folders& folders, const SettingsFolder& folder) {
  // The check has to come before the file is opened, so that a fallback folder that fails it
  // supplies no settings.
  if (folder.private_folder && !folders.check_private_folder(folder.path).is_ok()) return Settings{};
  auto bytes = read_whole_file(folder.path / kSettingsFileName);
  if (!bytes) return Settings{};
  return parse_settings_file(*bytes);
}

Ordered to_json(const PreviewFrame& f) {
  Ordered o = Ordered::object();
  o["sourceId"] = f.source_id;
  o["width"] = f.width;
  o["height"] = f.height;
  Ordered rgba = Ordered::array();
  for (uint8_t b : f.rgba) rgba.push_back(b);
  o["rgba"] = std::move(rgba);
  o["generation"] = f.generation;
  return o;
}

PreviewReader process_preview_reader() {
  return []() -> std::optional<PreviewFrame> {
    std::optional<tamarin::media::PreviewFrame> copy;
    {
      // The store is read whether or not its lock was poisoned.
      auto locked = tamarin::media::lock_preview_slot();
      // Only the copy is made under the store's lock; the conversion below works on that copy
      // after the lock is released.
      copy = tamarin::media::copy_preview_frame(locked.slot());
    }
    if (!copy) return std::nullopt;
    return PreviewFrame{std::move(copy->source_id), copy->width, copy->height, std::move(copy->rgba), copy->generation};
  };
}

// Members are initialized in the order of their declaration, and services is declared last, so
// svc.clock is still intact when stream takes it. Moving services ahead of stream in the class
// would break this.
AppState::AppState(std::string origin, SettingsFolder folder, Settings initial, Services svc)
    : site_origin(std::move(origin)),
      settings_dir(std::move(folder.path)),
      settings_dir_private(folder.private_folder),
      stream(svc.clock),
      settings(initial),
      services(std::move(svc)) {}

std::shared_ptr<AppState> AppState::load(std::string site_origin, Services services) {
  // services.folders must be set, as it is dereferenced here and in the next step; services is
  // moved from only in the last one.
  SettingsFolder folder = settings_folder(*services.folders);
  Settings s = read_settings(*services.folders, folder);
  return std::make_shared<AppState>(std::move(site_origin), std::move(folder), s, std::move(services));
}

}  // namespace commands
