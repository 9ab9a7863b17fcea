// The real shell: GTK 3 windows with WebKitGTK 4.1 web views.

#include "gtk_internal.h"

#include <filesystem>

#include "base/private_folder.h"

namespace shell {

namespace gtk_impl {

// ---- GtkApp ----

Status GtkApp::init() {
  std::string data = config_.web_data_dir, cache = config_.web_cache_dir;
  std::string id = config_.identifier.empty() ? "brighttarn" : config_.identifier;
  // Applies only where the configuration names no folder. The identifier `test.channel` gives
  // test.channel/webkit below the user's data folder.
  if (data.empty()) data = std::string(g_get_user_data_dir()) + "/" + id + "/webkit";
  if (cache.empty()) cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webkit";
  // The site's storage (its sign-in token among it) is the user's alone: the
  // folders are made 0700 and checked to be the user's before WebKit uses them.
  for (const std::string& folder : {data, cache}) {
    const std::filesystem::path p(folder);
    // The default folders end in `webkit`, and the parent named after the identifier is made
    // private before them. A configured folder with another last name leaves its parent alone.
    if (p.has_parent_path() && p.filename() == "webkit")
      if (auto s = base::make_private_folder(p.parent_path()); !s.ok()) return s.error();
    if (auto s = base::make_private_folder(p); !s.ok()) return s.error();
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so the local one is dropped.
  g_object_unref(manager);

  g_signal_connect(web_context_, "download-started", G_CALLBACK(&GtkApp::on_download_started), this);
  webkit_web_context_register_uri_scheme(web_context_, kLocalPageScheme, &GtkApp::on_local_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  // WebKit then treats local pages as secure, and the next call lets the scheme take part in
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kLocalPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kLocalPageScheme);

  if (!config_.trusted_certificate_file.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(config_.trusted_certificate_file.c_str(), &err);
    if (!cert) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return Error("could not read the trusted test certificate: " + msg);
    }
    // The exception covers this certificate on this host; other hosts keep the normal certificate
    // checks.
    webkit_web_context_allow_tls_certificate_for_host(web_context_, cert, config_.trusted_certificate_host.c_str());
    g_object_unref(cert);
  }

  // The icon is used only when its buffer holds exactly four bytes per pixel: 32 by 32 needs 4096.
  // With another length the default icon is left unset and startup goes on.
  if (config_.default_window_icon && config_.default_window_icon->width > 0 &&
      config_.default_window_icon->rgba.size() ==
          static_cast<size_t>(config_.default_window_icon->width * config_.default_window_icon->height * 4)) {
    const Icon& icon = *config_.default_window_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                              icon.width * 4);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }
  g_set_application_name(config_.product_name.c_str());
  return {};
}

// Answers one request of the local scheme. Only the host `localhost` without a port reaches the
// assets. For another address, or after an exception, `resp` goes out as it was constructed, so
// the request is still finished and the page does not wait for it.
void GtkApp::on_local_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  AssetResponse resp;
  guarded("the local page server", [&] {
    auto parsed = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (parsed.ok() && parsed->host == "localhost" && parsed->port.empty())
      resp = serve_asset(app->config_.assets, app->config_.content_security_policy, parsed->path);
  });
  if (resp.status == 404 && resp.body.empty()) {
    resp.content_type = "text/plain";
    resp.body = "not found";
  }
  // g_bytes_new copies the body, so the stream stays readable after `resp` has gone out of scope.
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
  // `text/html; charset=utf-8` becomes `text/html`. Without a semicolon find() returns npos and
  // substr() keeps the whole text.
  std::string mime = resp.content_type.substr(0, resp.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // This call takes ownership of `headers`, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// From another thread the call repeats itself on the main thread and waits for the outcome. On the
// main thread it checks the address and the label, then builds the window. A label stays in the
// map only if the build succeeds.
Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowOptions& options) {
  if (!on_main_thread()) {
    std::optional<Result<std::shared_ptr<Window>>> out;
    auto s = run_on_main_thread([&] { out.emplace(create_window(options)); });
    if (!s.ok()) return s.error();
    return std::move(*out);
  }
  auto parsed = parse_url(options.url);
  if (!parsed.ok()) return parsed.error();
  {
    std::lock_guard g(mu_);
    if (windows_.count(options.label)) return Error("a window with the label `" + options.label + "` already exists");
  }
  auto w = std::make_shared<GtkShellWindow>(this, options.label);
  {
    std::lock_guard g(mu_);
    // The window is entered before build(), so get_window() and event delivery can already find it
    // while it is being built.
    windows_[options.label] = w;
  }
  if (auto s = w->build(options, web_context_, config_.page_api_scripts); !s.ok()) {
    // Called without mu_, because window_destroyed() locks that mutex and it is not recursive.
    // Erasing the label afterwards does no harm if it has already gone.
    w->destroy_now();
    std::lock_guard g(mu_);
    windows_.erase(options.label);
    return s.error();
  }
  return std::shared_ptr<Window>(w);
}

// On the main thread the event has been delivered when this returns. From another thread it is
// queued and not waited for, so success there only means that the queue accepted it.
Status GtkApp::emit(const std::string& event, const std::string& json_payload) {
  if (!Json::accept(json_payload)) return Error("the payload of event `" + event + "` is not JSON");
  if (on_main_thread() && !queue_.ended()) {
    deliver_event(event, json_payload);
    return {};
  }
  if (!queue_.post([this, event, json_payload] { deliver_event(event, json_payload); }))
    return Error("the event loop has ended");
  return {};
}

// Runs on the main thread and serves the subscribed pages first, then the native listeners.
// Windows and handlers are copied out under mu_ and used without it, so a handler may call
// listen(), unlisten() or get_window() without a deadlock. A listener that an earlier handler
// removes in the same round is still called.
void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  for (const auto& [webview, ids] : dispatcher_->subscriptions().targets(event)) {
    std::shared_ptr<GtkShellWindow> w;
    {
      std::lock_guard g(mu_);
      auto it = windows_.find(webview);
      if (it != windows_.end()) w = it->second;
    }
    if (w)
      w->eval_in_shell_world(
          event_delivery_script(event, payload, ids, dispatcher_->subscriptions().document(webview)));
  }
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, l] : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (auto& h : handlers) guarded("an event listener", [&] { h(payload); });
}

// Main thread only. The `exit_requested` event can be prevented, and then nothing has changed and
// a later request asks again. The `exit` event that follows cannot be. exiting_ is set before the
// windows go, so window_destroyed() does not start a second request when the last one closes.
void GtkApp::request_exit(int code) {
  if (exiting_) return;
  bool prevented = false;
  RunEvent asked;
  asked.kind = RunEvent::Kind::exit_requested;
  asked.code = code;
  // Refers to a local variable, so a handler has to call it before returning and must not keep it.
  asked.prevent_exit = [&prevented] { prevented = true; };
  fire_run_event(asked);
  if (prevented) return;
  exiting_ = true;
  exit_code_ = code;
  RunEvent ev;
  ev.kind = RunEvent::Kind::exit;
  ev.code = code;
  fire_run_event(ev);
  // The windows are copied first because destroying one can erase it from windows_ and needs mu_
  // free.
  std::vector<std::shared_ptr<GtkShellWindow>> all;
  {
    std::lock_guard g(mu_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) w->destroy_now();
  if (loop_) g_main_loop_quit(loop_);
}

// Blocks until the loop quits, then returns the exit code. Call it on the thread that constructed
// the GtkApp, the one main_id_ stands for. Attaching plugins, setup and the `ready` event happen
// in that order in one queued task, so they start once the loop is turning.
int GtkApp::run(RunEventHandler on_run_event) {
  on_run_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, &GtkApp::on_signal, this);
  g_unix_signal_add(SIGINT, &GtkApp::on_signal, this);
  queue_.post([this] {
    for (auto& p : plugins_) {
      // A plugin that fails to attach is only reported and the launch continues, whereas an error
      // from setup below ends the loop with code 1.
      if (auto s = p->attach(shared_from_this()); !s.ok())
        std::fprintf(stderr, "brighttarn: the %s plugin did not start: %s\n", p->name().c_str(), s.error().message.c_str());
    }
    Status s;
    guarded("setup", [&] { s = setup_ ? setup_(*this) : Status{}; });
    if (!s.ok()) {
      std::fprintf(stderr, "brighttarn: setup failed: %s\n", s.error().message.c_str());
      std::fflush(stderr);
      // This path skips request_exit(), so no exit events are fired and nobody can prevent it.
      exiting_ = true;
      exit_code_ = 1;
      g_main_loop_quit(loop_);
      return;
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    fire_run_event(ready);
  });
  g_main_loop_run(loop_);
  // From here post() refuses new work, and threads still waiting for a queued closure get an error
  // instead of waiting on a loop that no longer turns.
  queue_.end();
  // Let GTK finish destroying what it was destroying.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

// A launch that handed its command line to the instance already running.
class HandedOver final : public App {
 public:
  explicit HandedOver(int status) : status_(status) {}
  // There is no application behind this object, so callers have to test the handle for null.
  std::shared_ptr<AppHandle> handle() override { return nullptr; }
  int run(RunEventHandler) override { return status_; }

 private:
  int status_;
};

// Gives the caller an App to own through a unique_ptr while the GtkApp stays in a shared_ptr,
// which shared_from_this() requires.
class GtkAppHolder final : public App {
 public:
  explicit GtkAppHolder(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> handle() override { return app_; }
  int run(RunEventHandler on_run_event) override { return app_->run(std::move(on_run_event)); }

 private:
  std::shared_ptr<GtkApp> app_;
};


}  // namespace gtk_impl

using gtk_impl::GtkApp;
using gtk_impl::GtkAppHolder;
using gtk_impl::HandedOver;

// ---- BasicMenuItem ----

BasicMenuItem::BasicMenuItem(std::string id, std::string text, bool enabled)
    : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
// The hook is called after mu_ is released, so it may itself call is_enabled(). Setting the value
// the item already has returns early and calls nothing.
Status BasicMenuItem::set_enabled(bool enabled) {
  std::function<void(bool)> f;
  {
    std::lock_guard g(mu_);
    if (enabled_ == enabled) return {};
    enabled_ = enabled;
    f = on_change_;
  }
  if (f) f(enabled);
  return {};
}
bool BasicMenuItem::is_enabled() const {
  std::lock_guard g(mu_);
  return enabled_;
}
// Holds a single hook: a second call replaces the first. The current state is not reported to the
// new hook.
void BasicMenuItem::on_change(std::function<void(bool)> f) {
  std::lock_guard g(mu_);
  on_change_ = std::move(f);
}

// ---- Builder ----

struct Builder::Parts {
  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler handler;
  std::function<Status(AppHandle&)> setup;
  WindowEventHandler on_window;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder& Builder::plugin(std::shared_ptr<Plugin> p) {
  parts_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  parts_->handler = std::move(h);
  return *this;
}
Builder& Builder::setup(std::function<Status(AppHandle&)> f) {
  parts_->setup = std::move(f);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  parts_->on_window = std::move(h);
  return *this;
}

// Settles which instance is the first before opening the display, so a later launch can hand over
// its command line without initialising GTK. Without a plugin that wants a unique instance, that
// step is skipped.
Result<std::unique_ptr<App>> Builder::build(ShellConfig config) {
  GApplication* unique = nullptr;
  bool wants_unique = std::any_of(parts_->plugins.begin(), parts_->plugins.end(),
                                  [](const auto& p) { return p && p->wants_unique_instance(); });
  // A valid GApplication identifier has at least two parts joined by a dot. `test.channel` passes,
  // while a single word skips the step and the launch runs on its own.
  if (wants_unique && g_application_id_is_valid(config.identifier.c_str())) {
    unique = g_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* err = nullptr;
    if (!g_application_register(unique, nullptr, &err)) {
      // No session bus: this instance runs on its own.
      if (err) g_error_free(err);
      g_object_unref(unique);
      unique = nullptr;
    } else if (g_application_get_is_remote(unique)) {
      std::vector<std::string> args = config.command_line;
      if (args.empty()) args.push_back(config.product_name);
      std::vector<char*> argv;
      // argv points into the strings of `args`, which must stay unchanged until
      // g_application_run() has returned.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Passes the arguments to the first instance, whose on_command_line() supplies the status
      // returned here.
      int status = g_application_run(unique, static_cast<int>(args.size()), argv.data());
      g_object_unref(unique);
      return std::unique_ptr<App>(new HandedOver(status));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    if (unique) g_object_unref(unique);
    return Error("could not open the display");
  }
  auto app = std::make_shared<GtkApp>(std::move(config), parts_->plugins, parts_->handler, parts_->setup,
                                      parts_->on_window);
  // Ownership passes to the application before init(), so if init() fails the registration is
  // released together with it.
  if (unique) app->keep_unique(unique);
  BT_TRY_VOID(app->init());
  return std::unique_ptr<App>(new GtkAppHolder(std::move(app)));
}

}  // namespace shell
