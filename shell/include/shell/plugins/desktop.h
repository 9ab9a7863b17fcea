#pragma once
// The shell's desktop plugins on freedesktop facilities: deep links (a URL-scheme
// handler entry), launch at login (an XDG autostart entry), notifications
// (libnotify), the URL opener (GIO) and the window-state file.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatch.h"

namespace shell::plugins {

// `Exec` value of a desktop entry that runs `program` with `args` (quoted as the
// desktop-entry rules ask: every argument in double quotes, with `"`, backquote,
// `$` and `\` escaped, `%` doubled, then the value's own escaping of `\`).
std::string desktop_exec_line(const std::string& program, const std::vector<std::string>& args,
                              const std::string& field_code = "");
// The path of the running program (/proc/self/exe).
std::string current_program_path();
// The running program's arguments, argv[0] first (/proc/self/cmdline).
std::vector<std::string> current_command_line();

// The event the deep-link plugin emits, with a JSON array of URLs as its payload.
inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

class DeepLinkLinuxPlugin final : public Plugin, public DeepLinkPlugin {
 public:
  struct Options {
    std::vector<std::string> schemes;
    std::string app_id;        // names the handler entry
    std::string product_name;  // its Name
    std::string program;       // empty: the running program
    // Where the entry goes; empty: $XDG_DATA_HOME/applications.
    std::filesystem::path applications_dir;
  };
  explicit DeepLinkLinuxPlugin(Options o);

  std::string name() const override { return "deep-link"; }
  // Keeps the handle; a link this process was started with is emitted once
  // setup has run (its listener is in place by then).
  Status attach(std::shared_ptr<AppHandle> app) override;

  std::vector<std::string> configured_schemes() override { return options_.schemes; }
  // Writes the handler entry for the scheme and makes it the scheme's default handler.
  Status register_scheme(const std::string& scheme) override;

  // A link among launch arguments: exactly one argument after the program's path,
  // a URL whose scheme is configured. Nothing otherwise.
  std::optional<std::string> link_in(const std::vector<std::string>& argv) const;
  // Emits the new-URL event when the arguments carry a link; true when it did.
  bool handle_arguments(AppHandle& app, const std::vector<std::string>& argv);

  // The arguments this process started with (argv[0] first), for the first-launch
  // link; by default those of /proc/self/cmdline.
  void set_launch_arguments(std::vector<std::string> argv);

  std::filesystem::path entry_path(const std::string& scheme) const;

 private:
  Options options_;
  std::vector<std::string> launch_args_;
};

class AutostartLinuxPlugin final : public Plugin, public AutostartPlugin {
 public:
  struct Options {
    std::string app_id;
    std::string product_name;
    std::string program;                  // empty: the running program
    std::filesystem::path autostart_dir;  // empty: $XDG_CONFIG_HOME/autostart
  };
  explicit AutostartLinuxPlugin(Options o);
  std::string name() const override { return "autostart"; }
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  std::filesystem::path entry_path() const;

 private:
  Options options_;
};

class LibnotifyPlugin final : public Plugin, public NotificationPlugin {
 public:
  explicit LibnotifyPlugin(std::string app_name) : app_name_(std::move(app_name)) {}
  std::string name() const override { return "notification"; }
  // Title and body are plain text; markup the service would read is escaped.
  Status show(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
  std::mutex mu_;
};

class GioOpenerPlugin final : public Plugin, public OpenerPlugin {
 public:
  std::string name() const override { return "opener"; }
  // The system's default handler for the address (the scope is checked before this).
  Status open_url(const std::string& url) override;
};

// Size, position and maximised state of each window in ".window-state.json" in
// the application configuration folder.
class WindowStateFilePlugin final : public Plugin, public WindowStatePlugin {
 public:
  struct Saved {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const Saved&) const = default;
  };
  static constexpr const char* kFileName = ".window-state.json";

  // `folder` empty: the application configuration folder of the attached handle.
  explicit WindowStateFilePlugin(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}
  std::string name() const override { return "window-state"; }
  Status attach(std::shared_ptr<AppHandle> app) override;
  Status restore(Window& window) override;
  // Reads the window's state now and writes the file when it changed.
  Status save(Window& window) override;

  std::optional<std::filesystem::path> file() const;
  static std::map<std::string, Saved> parse(const std::string& text);

 private:
  std::filesystem::path folder_;
  std::weak_ptr<AppHandle> app_;
  mutable std::mutex mu_;
  std::optional<std::map<std::string, Saved>> known_;
};

}  // namespace shell::plugins
