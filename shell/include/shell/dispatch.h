#pragma once
// The native end of the command channel: every page call is judged against the
// permission table, then either handled by the shell itself (window buttons,
// event subscriptions, the opener, plugin commands) or handed to the program's
// command handler. The real shell and the tests drive the same code.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "shell/permissions.h"
#include "shell/shell.h"

namespace shell {

// A command of a plugin of the program's: "plugin:<name>|<command>" reaches handle().
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once when the event loop is ready, before setup.
  virtual Status attach(std::shared_ptr<AppHandle> /*app*/) { return {}; }
  // `scopes` are the scopes of the grants that allowed the call. True when taken.
  virtual bool handle(InvokeCall& /*call*/, const std::vector<const Scope*>& /*scopes*/) { return false; }
  // Single instance: true when the application must be unique on the session bus.
  virtual bool wants_unique_instance() const { return false; }
  // A later launch of the program handed its arguments and folder to this instance.
  virtual void on_second_instance(const std::vector<std::string>& /*argv*/, const std::string& /*cwd*/) {}
};

// One page call as the channel delivers it.
struct PageCall {
  std::string command;
  std::string args_text;  // JSON text, or base64 when raw
  bool raw = false;
  std::string frame_url;  // the calling frame's address, from the isolated world
  bool top_frame = false;
  std::string window_label;
  std::string webview_label;
  std::string document{};  // the calling document's token, from the isolated world
};

// Which page (web view) listens to which event, by the page's handler ids.
// A page's subscriptions end when it navigates away, and belong to the document
// that made them: a subscription from another document replaces them all.
class Subscriptions {
 public:
  void add(const std::string& webview, const std::string& event, uint64_t handler, const std::string& document = {});
  void remove(const std::string& webview, const std::string& event, uint64_t handler);
  void clear(const std::string& webview);
  // webview label -> handler ids listening to `event`
  std::map<std::string, std::vector<uint64_t>> targets(const std::string& event) const;
  // The document whose subscriptions the web view holds ("" when none said).
  std::string document(const std::string& webview) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::set<uint64_t>>> subs_;
  std::map<std::string, std::string> documents_;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const PermissionTable> table, InvokeHandler handler, std::string local_origin,
             std::vector<std::shared_ptr<Plugin>> plugins = {});

  // Judges and runs one call; answers through `responder` (maybe later, for a
  // command that keeps its responder). Runs on the main thread.
  void dispatch(AppHandle& app, const PageCall& call, std::shared_ptr<Responder> responder);

  // True when the address is one of the shell's own pages.
  bool is_local(const std::string& url) const;
  Subscriptions& subscriptions() { return subs_; }

  // The shell's refusal texts.
  static std::string sub_frame_refusal(const std::string& command);
  static std::string not_found(const std::string& command);

 private:
  bool handle_shell_command(AppHandle& app, InvokeCall& call, const Judgement& j);

  std::shared_ptr<const PermissionTable> table_;
  InvokeHandler handler_;
  std::string local_origin_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  Subscriptions subs_;
};

}  // namespace shell
