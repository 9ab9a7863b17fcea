#pragma once
// The real shell on GTK 3 and WebKitGTK 4.1: build it, then run its event loop.
//
//   shell::Builder b;
//   b.plugin(p).invoke_handler(h).setup(s).on_window_event(w);
//   auto app = b.build(config);          // opens the display; fails without one
//   int code = (*app)->run(on_run_event); // returns when the application exits
//
// Threads. Everything the program's handlers receive runs on the thread that
// called run() (the main thread): setup, page calls, window and run events,
// native event listeners. Window operations and emit() may be called from any
// thread: they are carried to the main thread (window operations wait for it).
//
// Page calls. A page call reaches the program's InvokeHandler after the shell
// has judged it. The handler answers through call.responder, at once or later:
// a responder may be kept (it is a shared_ptr) and answered from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/dispatch.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace shell {

struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes, rows from the top
};

struct ShellConfig {
  std::string product_name = "BrightTarn";
  std::string identifier;  // names the configuration and web-data folders
  // The site the main window shows ("https://host[:port]"): the one remote origin its
  // main frame may load and the page scripts run in, besides the shell's own pages.
  std::string site_origin;
  std::string content_security_policy;  // for the built-in pages
  AssetLookup assets;
  std::shared_ptr<const PermissionTable> permissions;
  std::vector<std::string> page_api_scripts;  // run in the top frame of the site's and the shell's pages, first
  std::optional<Icon> default_window_icon;
  // For tests only: a PEM certificate that the web view accepts for this host
  // (TLS stays on; only this certificate for this host is added to what is trusted).
  std::string trusted_certificate_file;
  std::string trusted_certificate_host;
  // Where WebKit keeps the site's data (cookies, storage). Empty: the user's data
  // and cache folders joined with the identifier.
  std::string web_data_dir;
  std::string web_cache_dir;
  // The process's command line (argv[0] first). When a plugin asks for a single
  // instance, a later launch hands it to the running instance over the session bus.
  std::vector<std::string> command_line;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::shared_ptr<Plugin> p);
  Builder& invoke_handler(InvokeHandler h);
  // Called once on the main thread when the loop is ready; a failure ends the application.
  Builder& setup(std::function<Status(AppHandle&)> f);
  Builder& on_window_event(WindowEventHandler h);
  // Opens the display and builds the shell. Call on the main thread.
  //
  // Single instance: when a plugin wants_unique_instance() and the session bus is
  // there, the application claims its identifier on the bus first. If another
  // instance already holds it, the command line and working folder go to that
  // instance (its plugins' on_second_instance runs there) and the App built here
  // only hands back that instance's exit status: it opens no display, its
  // handle() is null and run() returns at once. Without a bus the application
  // simply runs on its own.
  Result<std::unique_ptr<App>> build(ShellConfig config);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Runs the event loop until the application exits; returns the exit code.
  // A failed setup prints its error and returns 1.
  virtual int run(RunEventHandler on_run_event) = 0;
};

// A menu item that only remembers its state and tells a listener of changes
// (what a tray or menu built on top hooks into).
class BasicMenuItem : public MenuItem {
 public:
  BasicMenuItem(std::string id, std::string text, bool enabled);
  const std::string& id() const override { return id_; }
  const std::string& text() const { return text_; }
  Status set_enabled(bool enabled) override;
  bool is_enabled() const override;
  void on_change(std::function<void(bool enabled)> f);

 private:
  std::string id_, text_;
  mutable std::mutex mu_;
  bool enabled_;
  std::function<void(bool)> on_change_;
};

}  // namespace shell
