/*
 * Linux versions of the shell's desktop services: link schemes, launch at login, notifications,
 * opening URLs and saved window geometry. Links and autostart both write desktop entries, sharing
 * desktop_exec_line() for the command and write_whole() for the file. A link is emitted as
 * kNewUrlEvent by handle_arguments(), either for this process's own command line, which attach()
 * defers to an idle callback, or for arguments a caller passes in. Window state lives in a JSON
 * file with known_, guarded by mu_, as its cached copy, so that saving one window keeps the
 * records of the others.
 */
#include "shell/plugins/desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/private_folder.h"

namespace shell::plugins {

namespace fs = std::filesystem;

namespace {

// Takes ownership of err: the message is copied before the error is freed, so callers must not
// touch err afterwards. A null err, or one without text, gives the fallback.
std::string gerror_text(GError* err, const char* fallback) {
  std::string s = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return s;
}

// Writes a file whole through a new file in the same folder, renamed over the old one.
// A private folder (the settings folder) is made 0700 and checked first; the
// desktop's shared folders (applications, autostart) are made as the system makes them.
Status write_whole(const fs::path& file, const std::string& text, bool private_folder = false) {
  std::error_code ec;
  if (private_folder) {
    if (auto made = base::make_private_folder(file.parent_path()); !made) return made.error();
  } else {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
  // Staying in the target's folder keeps the rename on one filesystem, where it replaces the old
  // file in a single step, so a reader finds either the old text or the new one.
  fs::path tmp = file;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error(std::strerror(errno));
    out << text;
    // Flushing before the check brings out write errors such as a full disk while the old file is
    // still in place; the end of the block closes the stream before the rename.
    out.flush();
    if (!out) return Error(std::strerror(errno));
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp);
    return Error(ec.message());
  }
  return {};
}

// A value of a desktop entry: the escapes of the "string" type.
std::string entry_value(const std::string& s) {
  std::string out;
  // Each input character is looked at once, so the backslashes added here are not escaped again. A
  // raw line break would end the key and let the rest of the value be read as another line of the
  // entry.
  for (char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string folder_or(const fs::path& given, const char* base, const char* sub) {
  if (!given.empty()) return given.string();
  return (fs::path(base) / sub).string();
}

}  // namespace

// Two layers of escaping apply: quote() follows the Exec quoting rules, then entry_value() escapes
// the whole line as a string value. For /p/$HOME the first gives "/p/\$HOME" and the second
// "/p/\\$HOME", both with the double quotes. The field code is added outside quotes with its %
// left single, so the launcher still expands it.
std::string desktop_exec_line(const std::string& program, const std::vector<std::string>& args,
                              const std::string& field_code) {
  auto quote = [](const std::string& a) {
    std::string q = "\"";
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      // A lone % would start a field code, so 100% is written as 100%%.
      if (c == '%') q += '%';
      q += c;
    }
    return q + "\"";
  };
  std::string line = quote(program);
  for (const auto& a : args) line += " " + quote(a);
  if (!field_code.empty()) line += " " + field_code;
  return entry_value(line);
}

std::string current_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::vector<std::string> current_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t b = 0;
  // Each argument in the kernel's buffer ends with a NUL. For bt, NUL, one, NUL the loop cuts at 2
  // and 6, and b becomes 7, the buffer's size, so no empty argument follows the last; empty
  // arguments in between are kept.
  while (b < all.size()) {
    size_t e = all.find('\0', b);
    if (e == std::string::npos) e = all.size();
    out.push_back(all.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// ---- deep links ----

DeepLinkLinuxPlugin::DeepLinkLinuxPlugin(Options o) : options_(std::move(o)), launch_args_(current_command_line()) {
  if (options_.program.empty()) options_.program = current_program_path();
}

fs::path DeepLinkLinuxPlugin::entry_path(const std::string& scheme) const {
  return fs::path(folder_or(options_.applications_dir, g_get_user_data_dir(), "applications")) /
         (options_.app_id + "." + scheme + "-handler.desktop");
}

Status DeepLinkLinuxPlugin::register_scheme(const std::string& scheme) {
  if (options_.program.empty()) return Error("the program's own path is not known");
  const std::string mime = "x-scheme-handler/" + scheme;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_value(options_.product_name) +
                     "\nExec=" + desktop_exec_line(options_.program, {}, "%u") +
                     "\nMimeType=" + mime + ";\nNoDisplay=true\nTerminal=false\n";
  fs::path file = entry_path(scheme);
  std::string now;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) now.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Only a changed or missing entry is written; a file that can't be opened leaves now empty,
  // which differs from text.
  if (now != text) BT_TRY_VOID(write_whole(file, text));

  // GIO loads the entry from disk, so the file has to be written first.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return Error("the system did not accept the handler entry " + file.string());
  GError* err = nullptr;
  gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &err);
  g_object_unref(info);
  if (!ok) return Error(gerror_text(err, "could not make it the default handler"));
  return {};
}

std::optional<std::string> DeepLinkLinuxPlugin::link_in(const std::vector<std::string>& argv) const {
  // Only the program name plus one argument counts; a link beside further arguments is treated as
  // an ordinary command line.
  if (argv.size() != 2) return std::nullopt;
  const std::string& arg = argv[1];
  char* scheme = g_uri_parse_scheme(arg.c_str());
  if (!scheme) return std::nullopt;
  std::string s = scheme;
  g_free(scheme);
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  for (const auto& configured : options_.schemes)
    if (s == configured) return arg;
  return std::nullopt;
}

bool DeepLinkLinuxPlugin::handle_arguments(AppHandle& app, const std::vector<std::string>& argv) {
  auto link = link_in(argv);
  if (!link) return false;
  // The payload is a JSON array even for one link. Arguments may hold bytes that are not UTF-8;
  // the replace handler in dump() substitutes them, where the default would throw.
  base::json::Json payload = base::json::Json::array({*link});
  (void)app.emit(kNewUrlEvent, payload.dump(-1, ' ', false, base::json::Json::error_handler_t::replace));
  return true;
}

// attach() decides from these arguments whether to queue a callback, so a replacement has to come
// before it.
void DeepLinkLinuxPlugin::set_launch_arguments(std::vector<std::string> argv) { launch_args_ = std::move(argv); }

Status DeepLinkLinuxPlugin::attach(std::shared_ptr<AppHandle> app) {
  if (!link_in(launch_args_)) return {};
  // attach() runs just before setup, on the main thread; an idle callback runs
  // after it, when the listener is registered.
  struct Job {
    std::weak_ptr<AppHandle> app;
    DeepLinkLinuxPlugin* self;
  };
  auto* job = new Job{app, this};
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (auto a = j->app.lock()) j->self->handle_arguments(*a, j->self->launch_args_);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  return {};
}

// ---- launch at login ----

AutostartLinuxPlugin::AutostartLinuxPlugin(Options o) : options_(std::move(o)) {
  if (options_.program.empty()) options_.program = current_program_path();
}

fs::path AutostartLinuxPlugin::entry_path() const {
  return fs::path(folder_or(options_.autostart_dir, g_get_user_config_dir(), "autostart")) /
         (options_.app_id + ".desktop");
}

Status AutostartLinuxPlugin::enable() {
  if (options_.program.empty()) return Error("the program's own path is not known");
  // No arguments: at login the program starts in its application mode.
  std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_value(options_.product_name) +
                     "\nExec=" + desktop_exec_line(options_.program, {}) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_whole(entry_path(), text);
}

Status AutostartLinuxPlugin::disable() {
  std::error_code ec;
  fs::remove(entry_path(), ec);  // no entry is already disabled
  if (ec) return Error(ec.message());
  return {};
}

Result<bool> AutostartLinuxPlugin::is_enabled() {
  std::error_code ec;
  bool there = fs::exists(entry_path(), ec);
  if (ec) return Error(ec.message());
  return there;
}

// ---- notifications ----

Status LibnotifyPlugin::show(const std::string& title, const std::string& body) {
  // The lock covers the check and notify_init() together, so two threads can't both start the
  // library through this object.
  std::lock_guard g(mu_);
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return Error("the notification library did not start");
  // The body is read as markup only by services that say so; the title never is.
  bool markup = false;
  if (GList* caps = notify_get_server_caps()) {
    for (GList* c = caps; c; c = c->next)
      if (c->data && std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
  }
  std::string shown_body = body;
  if (markup) {
    // With markup on, a bare < or & in the body would be read as markup, so it is escaped; without
    // markup the escapes themselves would be shown to the user.
    gchar* esc = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    shown_body = esc;
    g_free(esc);
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) return Error(gerror_text(err, "the notification service did not answer"));
  return {};
}

// ---- opener ----

Status GioOpenerPlugin::open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
    return Error(gerror_text(err, "no program opens it"));
  return {};
}

// ---- window state ----

Status WindowStateFilePlugin::attach(std::shared_ptr<AppHandle> app) {
  app_ = app;
  return {};
}

std::optional<fs::path> WindowStateFilePlugin::file() const {
  if (!folder_.empty()) return folder_ / kFileName;
  if (auto a = app_.lock()) {
    auto dir = a->app_config_dir();
    if (dir.ok()) return fs::path(*dir) / kFileName;
  }
  return std::nullopt;
}

// Text that is not a JSON object gives an empty map, and a bad record is dropped while the others
// are kept, so callers have no error to handle.
std::map<std::string, WindowStateFilePlugin::Saved> WindowStateFilePlugin::parse(const std::string& text) {
  std::map<std::string, Saved> out;
  auto j = base::json::Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    auto num = [&](const char* k, int& dst) {
      if (!v.contains(k) || !v[k].is_number_integer()) return false;
      auto n = v[k].get<int64_t>();
      // The range is checked on the 64-bit value before narrowing; 4294967297 would otherwise turn
      // into 1.
      if (n < -1000000 || n > 1000000) return false;
      dst = static_cast<int>(n);
      return true;
    };
    Saved s;
    if (!num("x", s.x) || !num("y", s.y) || !num("width", s.width) || !num("height", s.height)) continue;
    if (s.width <= 0 || s.height <= 0) continue;
    s.maximized = v.contains("maximized") && v["maximized"].is_boolean() && v["maximized"].get<bool>();
    out[label] = s;
  }
  return out;
}

Status WindowStateFilePlugin::restore(Window& window) {
  auto f = file();
  if (!f) return Error("no configuration folder");
  std::ifstream in(*f, std::ios::binary);
  if (!in) return {};  // nothing saved yet
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto all = parse(text);
  {
    std::lock_guard g(mu_);
    // save() writes back every record it knows, so the other windows' records have to be kept here
    // too.
    known_ = all;
  }
  auto it = all.find(window.label());
  if (it == all.end()) return {};
  const Saved& s = it->second;
  BT_TRY_VOID(window.set_inner_size(PhysicalSize{s.width, s.height}));
  BT_TRY_VOID(window.set_position(PhysicalPosition{s.x, s.y}));
  if (s.maximized) {
    // Only a toggle is used here, so the state is asked first; toggling a window already maximised
    // would undo it. A failed query leaves the window as it is.
    auto m = window.is_maximized();
    if (m.ok() && !*m) BT_TRY_VOID(window.toggle_maximize());
  }
  return {};
}

Status WindowStateFilePlugin::save(Window& window) {
  auto f = file();
  if (!f) return Error("no configuration folder");
  std::lock_guard g(mu_);
  // Without an earlier restore() the file is read first, so that the write below does not lose the
  // other windows' records.
  if (!known_) {
    std::ifstream in(*f, std::ios::binary);
    known_ = in ? parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()))
                : std::map<std::string, Saved>{};
  }
  Saved s;
  auto old = known_->find(window.label());
  if (old != known_->end()) s = old->second;
  auto maximized = window.is_maximized();
  if (!maximized.ok()) return maximized.error();
  s.maximized = *maximized;
  // While maximised the size and place to go back to are kept as they were.
  if (!s.maximized || old == known_->end()) {
    // A window with no record has nothing to keep, so it is measured even while maximised.
    auto pos = window.outer_position();
    auto size = window.inner_size();
    if (!pos.ok()) return pos.error();
    if (!size.ok()) return size.error();
    // parse() drops records without a positive size, so none is stored.
    if (size->width <= 0 || size->height <= 0) return {};
    s.x = pos->x;
    s.y = pos->y;
    s.width = size->width;
    s.height = size->height;
  }
  if (old != known_->end() && old->second == s) return {};
  (*known_)[window.label()] = s;
  base::json::Ordered all = base::json::Ordered::object();
  for (const auto& [label, v] : *known_) {
    base::json::Ordered e;
    e["x"] = v.x;
    e["y"] = v.y;
    e["width"] = v.width;
    e["height"] = v.height;
    e["maximized"] = v.maximized;
    all[label] = e;
  }
  return write_whole(*f, base::json::compact(all), true);
}

}  // namespace shell::plugins
