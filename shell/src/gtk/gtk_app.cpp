// The real shell: GTK 3 windows with WebKitGTK 4.1 web views.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "base/text.h"

#include "shell/app.h"
#include "shell/page_api.h"
#include "resize_band.h"

namespace shell {

namespace {

std::string json_string(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

void report_bug(const char* where, const char* what) {
  std::fprintf(stderr, "brighttarn: %s hit a bug: %s\n", where, what);
  std::fflush(stderr);
}

// Runs f, keeping any exception from escaping into the GTK main loop.
template <class F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    report_bug(where, e.what());
  } catch (...) {
    report_bug(where, "unknown panic");
  }
}

// Closures for the main thread. Waiters are released (with false) when the loop ends.
class MainQueue {
 public:
  struct Task {
    std::function<void()> f;
    std::shared_ptr<std::promise<bool>> done;
  };

  bool post(std::function<void()> f, std::shared_ptr<std::promise<bool>> done = nullptr) {
    std::lock_guard g(mu_);
    if (ended_) return false;
    tasks_.push_back(Task{std::move(f), std::move(done)});
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
    return true;
  }

  void end() {
    std::deque<Task> left;
    {
      std::lock_guard g(mu_);
      ended_ = true;
      left.swap(tasks_);
    }
    for (auto& t : left)
      if (t.done) t.done->set_value(false);
  }

  bool ended() const {
    std::lock_guard g(mu_);
    return ended_;
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<Task> now;
    {
      std::lock_guard g(q->mu_);
      now.swap(q->tasks_);
      q->scheduled_ = false;
    }
    for (auto& t : now) {
      guarded("a closure on the main thread", t.f);
      if (t.done) t.done->set_value(true);
    }
    return G_SOURCE_REMOVE;
  }

  mutable std::mutex mu_;
  std::deque<Task> tasks_;
  bool scheduled_ = false;
  bool ended_ = false;
};

class GtkApp;

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkApp* app, std::string label);
  ~GtkShellWindow() override;

  Status build(const WindowOptions& o, WebKitWebContext* ctx, const std::vector<std::string>& api_scripts);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_focused() override;
  Status navigate(const std::string& url) override;
  Result<std::string> url() override;
  Status set_webview_visible(bool visible) override;
  Status set_memory_target(MemoryTarget target) override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Status set_position(PhysicalPosition p) override;
  Status set_inner_size(PhysicalSize s) override;
  Status center() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status eval(const std::string& script) override;

  // Main thread only.
  void eval_in_shell_world(const std::string& script);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void destroy_now();

 private:
  template <class T>
  Result<T> on_main(std::function<Result<T>()> f);
  Status alive() const;
  int scale() const;
  Monitor monitor_of(GdkMonitor* m, int index) const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_band_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_band_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  void window_event(const WindowEvent& e);
  // The resize band: a margin around the web view while the window is undecorated
  // with a shadow and not maximised.
  bool has_band() const { return !decorated_ && shadow_ && !maximized_; }
  void update_band();
  // The edge a pointer event of `event_window` at (x, y) resizes from.
  std::optional<gtk::Edge> band_edge(GdkWindow* event_window, double x, double y) const;

  GtkApp* app_;  // for the main thread's signal handlers, which run only while the app does
  std::weak_ptr<GtkApp> weak_app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool decorated_ = true;
  bool shadow_ = true;
  // Kept on the main thread; read through on_main().
  bool maximized_ = false, minimized_ = false, focused_ = false;
  PhysicalSize last_size_{};
  PhysicalPosition last_pos_{};
  MemoryTarget memory_target_ = MemoryTarget::normal;
  gint64 crash_window_start_us_ = 0;
  int crashes_ = 0;
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
    gint64 at_us = 0;
  } last_press_;
};

class GtkResponder final : public Responder {
 public:
  GtkResponder(std::weak_ptr<GtkApp> app, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~GtkResponder() override {
    if (!answered_.load()) answer("0" + json_string("the command ended without an answer"));
  }
  void resolve(std::string json_text) override { answer("1" + json_text); }
  void reject(std::string json_text) override { answer("0" + json_text); }

 private:
  void answer(std::string text);

  // A responder may outlive the application (kept by a thread); then it answers nothing.
  std::weak_ptr<GtkApp> app_;
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(ShellConfig config, std::vector<std::shared_ptr<Plugin>> plugins, InvokeHandler handler,
         std::function<Status(AppHandle&)> setup, WindowEventHandler on_window)
      : config_(std::move(config)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        on_window_(std::move(on_window)),
        main_id_(std::this_thread::get_id()) {
    dispatcher_ = std::make_unique<Dispatcher>(config_.permissions, std::move(handler), kLocalPageOrigin, plugins_);
  }
  ~GtkApp() override {
    if (web_context_) g_object_unref(web_context_);
    if (unique_) g_object_unref(unique_);
  }

  // The registered single-instance application (owned from here on).
  void keep_unique(GApplication* unique) {
    unique_ = unique;
    g_signal_connect(unique_, "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
  }

  Status init();
  int run(RunEventHandler on_run_event);

  // ---- AppHandle ----
  std::shared_ptr<Window> get_window(const std::string& label) override {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text,
                                                     bool enabled) override {
    return std::shared_ptr<MenuItem>(std::make_shared<BasicMenuItem>(id, text, enabled));
  }
  std::string local_page_origin() const override { return kLocalPageOrigin; }
  std::optional<std::string> webview_runtime_version() override { return std::nullopt; }
  Status emit(const std::string& event, const std::string& json_payload) override;
  EventId listen(const std::string& event, std::function<void(const std::string&)> handler) override {
    std::lock_guard g(mu_);
    EventId id = next_listener_++;
    listeners_[id] = {event, std::move(handler)};
    return id;
  }
  void unlisten(EventId id) override {
    std::lock_guard g(mu_);
    listeners_.erase(id);
  }
  Status run_on_main_thread(std::function<void()> f) override {
    if (on_main_thread() && !queue_.ended()) {
      f();
      return {};
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    if (!queue_.post(std::move(f), done)) return Error("the event loop has ended");
    if (!fut.get()) return Error("the event loop has ended");
    return {};
  }
  void exit(int code) override {
    if (on_main_thread())
      request_exit(code);
    else
      queue_.post([this, code] { request_exit(code); });
  }
  NotificationPlugin* notification() override { return find_plugin<NotificationPlugin>(); }
  AutostartPlugin* autostart() override { return find_plugin<AutostartPlugin>(); }
  OpenerPlugin* opener() override { return find_plugin<OpenerPlugin>(); }
  DeepLinkPlugin* deep_link() override { return find_plugin<DeepLinkPlugin>(); }
  WindowStatePlugin* window_state() override { return find_plugin<WindowStatePlugin>(); }
  Result<std::string> app_config_dir() override {
    const char* base = g_get_user_config_dir();
    if (!base || !*base || config_.identifier.empty()) return Error("no configuration folder");
    return std::string(base) + "/" + config_.identifier;
  }

  // ---- for windows ----
  std::weak_ptr<GtkApp> self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
  MainQueue& queue() { return queue_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  WebKitWebContext* web_context() const { return web_context_; }
  void window_event(Window& w, const WindowEvent& e) {
    if (on_window_) guarded("the window-event handler", [&] { on_window_(w, e); });
  }
  void window_destroyed(const std::string& label) {
    bool none_left;
    {
      std::lock_guard g(mu_);
      windows_.erase(label);
      none_left = windows_.empty();
    }
    dispatcher_->subscriptions().clear(label);
    if (none_left && !exiting_) request_exit(0);
  }

 private:
  template <class P>
  P* find_plugin() {
    for (const auto& p : plugins_)
      if (auto* q = dynamic_cast<P*>(p.get())) return q;
    return nullptr;
  }
  void deliver_event(const std::string& event, const std::string& payload);
  void request_exit(int code);
  void fire_run_event(const RunEvent& e) {
    if (on_run_) guarded("the run-event handler", [&] { on_run_(*this, e); });
  }
  static gboolean on_signal(gpointer self) {
    static_cast<GtkApp*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }
  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    for (auto& p : app->plugins_)
      if (p->wants_unique_instance()) guarded("a second launch", [&] { p->on_second_instance(args, dir); });
    return 0;
  }

  ShellConfig config_;
  GApplication* unique_ = nullptr;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::function<Status(AppHandle&)> setup_;
  WindowEventHandler on_window_;
  RunEventHandler on_run_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread::id main_id_;
  MainQueue queue_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;
  WebKitWebContext* web_context_ = nullptr;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  struct Listener {
    std::string event;
    std::function<void(const std::string&)> handler;
  };
  std::map<EventId, Listener> listeners_;
  EventId next_listener_ = 1;
};

// ---- GtkResponder ----

void GtkResponder::answer(std::string text) {
  if (answered_.exchange(true)) return;
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  JSCContext* ctx = std::exchange(ctx_, nullptr);
  auto deliver = [reply, ctx, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  auto app = app_.lock();
  if (!app) return;
  if (app->on_main_thread())
    deliver();
  else
    app->queue().post(deliver);  // after the loop has ended the page is gone anyway
}

// ---- GtkShellWindow ----

GtkShellWindow::GtkShellWindow(GtkApp* app, std::string label)
    : app_(app), weak_app_(app->self()), label_(std::move(label)) {}
GtkShellWindow::~GtkShellWindow() = default;

template <class T>
Result<T> GtkShellWindow::on_main(std::function<Result<T>()> f) {
  // The program may keep a window past the application's end: then it is gone.
  auto app = weak_app_.lock();
  if (!app) return Error("the window `" + label_ + "` is gone");
  if (app->on_main_thread()) {
    if (auto s = alive(); !s.ok()) return s.error();
    return f();
  }
  std::optional<Result<T>> out;
  auto s = app->run_on_main_thread([&] {
    if (auto a = alive(); !a.ok())
      out.emplace(a.error());
    else
      out.emplace(f());
  });
  if (!s.ok()) return s.error();
  if (!out) return Error("the event loop has ended");
  return std::move(*out);
}

Status GtkShellWindow::alive() const {
  if (!window_) return Error("the window `" + label_ + "` is gone");
  return {};
}

int GtkShellWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

Status GtkShellWindow::build(const WindowOptions& o, WebKitWebContext* ctx, const std::vector<std::string>& api_scripts) {
  decorated_ = o.decorations;
  shadow_ = o.shadow;

  ucm_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kMessageHandler, kIsolatedWorld))
    return Error("could not register the command channel");
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkShellWindow::on_script_message), this);

  auto add_script = [&](const std::string& source, bool isolated) {
    WebKitUserScript* s =
        isolated ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIsolatedWorld,
                                                    nullptr, nullptr)
                 : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  };
  add_script(isolated_forwarder_script(), true);
  for (const auto& s : api_scripts) add_script(s, false);
  for (const auto& s : o.initialization_scripts) add_script(s, false);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  if (o.inner_size)
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(o.inner_size->width),
                                static_cast<int>(o.inner_size->height));
  if (o.min_inner_size)
    gtk_widget_set_size_request(window_, static_cast<int>(o.min_inner_size->width),
                                static_cast<int>(o.min_inner_size->height));
  gtk_window_set_decorated(GTK_WINDOW(window_), o.decorations ? TRUE : FALSE);
  if (o.theme != Theme::system)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", o.theme == Theme::dark, nullptr);
  if (o.background) {
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = base::format("window { background-color: rgba(%d,%d,%d,%.3f); }", o.background->r,
                                    o.background->g, o.background->b, o.background->a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Presses on the page always reach the page; the window resizes from a band
  // around it, which the window's own background fills.
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_band_press), this);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(&GtkShellWindow::on_band_motion), this);
  update_band();

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);

  gtk_widget_show(GTK_WIDGET(view_));
  if (o.visible) gtk_widget_show(window_);
  webkit_web_view_load_uri(view_, o.url.c_str());
  return {};
}

void GtkShellWindow::destroy_now() {
  if (window_) gtk_widget_destroy(window_);
}

void GtkShellWindow::window_event(const WindowEvent& e) { app_->window_event(*this, e); }

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  bool prevented = false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::close_requested;
  e.prevent_close = [&prevented] { prevented = true; };
  w->window_event(e);
  return prevented ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Keep this window alive until the handler is done with it.
  auto keep = w->app_->get_window(w->label_);
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->ucm_) {
    g_signal_handlers_disconnect_by_data(w->ucm_, w);
    g_object_unref(w->ucm_);
    w->ucm_ = nullptr;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::destroyed;
  w->window_event(e);
  w->app_->window_destroyed(w->label_);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  int s = w->scale();
  PhysicalSize size{ev->width * s, ev->height * s};
  PhysicalPosition pos{ev->x * s, ev->y * s};
  if (size != w->last_size_) {
    w->last_size_ = size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::resized;
    e.size = size;
    w->window_event(e);
    (void)w->app_->emit(kWindowResizedEvent, Json{{"width", size.width}, {"height", size.height}}.dump());
  }
  if (pos != w->last_pos_) {
    w->last_pos_ = pos;
    WindowEvent e;
    e.kind = WindowEvent::Kind::moved;
    w->window_event(e);
  }
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->focused_ = true;
  WindowEvent e;
  e.kind = WindowEvent::Kind::focused;
  e.focused = true;
  w->window_event(e);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->focused_ = false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::focused;
  e.focused = false;
  w->window_event(e);
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  bool was_max = w->maximized_;
  w->maximized_ = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (was_max != w->maximized_) {
    w->update_band();
    (void)w->app_->emit(kWindowResizedEvent,
                        Json{{"width", w->last_size_.width}, {"height", w->last_size_.height}}.dump());
  }
  return FALSE;
}

gboolean GtkShellWindow::on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Remembered for a drag the page may ask for; the press itself is the page's.
  if (ev->type == GDK_BUTTON_PRESS)
    w->last_press_ = Press{ev->button, ev->x_root, ev->y_root, ev->time, g_get_monotonic_time()};
  return FALSE;
}

void GtkShellWindow::update_band() {
  if (!view_) return;
  const int band = has_band() ? gtk::kResizeBand : 0;
  gtk_widget_set_margin_start(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_end(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_top(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_bottom(GTK_WIDGET(view_), band);
}

std::optional<gtk::Edge> GtkShellWindow::band_edge(GdkWindow* event_window, double x, double y) const {
  // Only events of the window itself: those of the web view are the page's.
  if (!window_ || !has_band() || event_window != gtk_widget_get_window(window_)) return std::nullopt;
  return gtk::band_edge_at(x, y, gtk_widget_get_allocated_width(window_), gtk_widget_get_allocated_height(window_));
}

namespace {

GdkWindowEdge gdk_edge(gtk::Edge e) {
  switch (e) {
    case gtk::Edge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
    case gtk::Edge::north: return GDK_WINDOW_EDGE_NORTH;
    case gtk::Edge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
    case gtk::Edge::west: return GDK_WINDOW_EDGE_WEST;
    case gtk::Edge::east: return GDK_WINDOW_EDGE_EAST;
    case gtk::Edge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case gtk::Edge::south: return GDK_WINDOW_EDGE_SOUTH;
    case gtk::Edge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* cursor_name(gtk::Edge e) {
  switch (e) {
    case gtk::Edge::north_west: return "nw-resize";
    case gtk::Edge::north: return "n-resize";
    case gtk::Edge::north_east: return "ne-resize";
    case gtk::Edge::west: return "w-resize";
    case gtk::Edge::east: return "e-resize";
    case gtk::Edge::south_west: return "sw-resize";
    case gtk::Edge::south: return "s-resize";
    case gtk::Edge::south_east: return "se-resize";
  }
  return "default";
}

}  // namespace

gboolean GtkShellWindow::on_band_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  auto edge = w->band_edge(ev->window, ev->x, ev->y);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window_), gdk_edge(*edge), static_cast<gint>(ev->button),
                               static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
  return TRUE;
}

gboolean GtkShellWindow::on_band_motion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  GdkWindow* own = w->window_ ? gtk_widget_get_window(w->window_) : nullptr;
  if (!own || ev->window != own) return FALSE;
  auto edge = w->band_edge(own, ev->x, ev->y);
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(own), cursor_name(*edge)) : nullptr;
  gdk_window_set_cursor(own, cursor);
  if (cursor) g_object_unref(cursor);
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // A new document: the old page's subscriptions end with it.
  if (load == WEBKIT_LOAD_COMMITTED) w->app_->dispatcher().subscriptions().clear(w->label_);
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Pages do not open windows of their own; links meant for one go to the opener.
  return nullptr;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Reload after a crash, but not for ever: at most three times a minute.
  gint64 now = g_get_monotonic_time();
  if (now - w->crash_window_start_us_ > 60'000'000) {
    w->crash_window_start_us_ = now;
    w->crashes_ = 0;
  }
  if (++w->crashes_ > 3) {
    std::fprintf(stderr, "brighttarn: the web process ended again (%d); not reloading\n", static_cast<int>(reason));
    return;
  }
  std::fprintf(stderr, "brighttarn: the web process ended (%d); reloading\n", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto responder = std::make_shared<GtkResponder>(w->app_->self(), reply, jsc_value_get_context(value));
  guarded("a page call", [&] {
    if (!jsc_value_is_string(value)) {
      responder->reject(json_string("a page call must be JSON text"));
      return;
    }
    char* text = jsc_value_to_string(value);
    Json m = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string() || !m.contains("args") ||
        !m["args"].is_string() || !m.contains("href") || !m["href"].is_string() || !m.contains("top") ||
        !m["top"].is_boolean()) {
      responder->reject(json_string("a page call must name a command"));
      return;
    }
    PageCall pc;
    pc.command = m["cmd"].get<std::string>();
    pc.args_text = m["args"].get<std::string>();
    pc.raw = m.value("raw", false);
    pc.frame_url = m["href"].get<std::string>();
    pc.top_frame = m["top"].get<bool>();
    pc.window_label = w->label_;
    pc.webview_label = w->label_;
    w->app_->dispatcher().dispatch(*w->app_, pc, responder);
  });
  return TRUE;
}

// Most operations are a few lines; this keeps them short.
#define BT_WINDOW_OP(body)                                       \
  do {                                                           \
    auto r = on_main<std::monostate>([&]() -> Result<std::monostate> { body; return std::monostate{}; }); \
    if (!r.ok()) return r.error();                               \
    return {};                                                   \
  } while (0)

Status GtkShellWindow::show() { BT_WINDOW_OP(gtk_widget_show(window_)); }
Status GtkShellWindow::hide() { BT_WINDOW_OP(gtk_widget_hide(window_)); }
Status GtkShellWindow::unminimize() { BT_WINDOW_OP(gtk_window_deiconify(GTK_WINDOW(window_))); }
Status GtkShellWindow::set_focus() { BT_WINDOW_OP(gtk_window_present(GTK_WINDOW(window_))); }
Status GtkShellWindow::minimize() { BT_WINDOW_OP(gtk_window_iconify(GTK_WINDOW(window_))); }
Status GtkShellWindow::toggle_maximize() {
  BT_WINDOW_OP({
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  });
}
Status GtkShellWindow::close() { BT_WINDOW_OP(gtk_window_close(GTK_WINDOW(window_))); }

Status GtkShellWindow::start_dragging() {
  auto r = on_main<std::monostate>([&]() -> Result<std::monostate> {
    // The press that asked for the drag is the last one the view saw, moments ago.
    if (last_press_.button == 0 || g_get_monotonic_time() - last_press_.at_us > 2'000'000)
      return Error("no pointer press to drag with");
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
    last_press_.button = 0;
    return std::monostate{};
  });
  if (!r.ok()) return r.error();
  return {};
}

Result<bool> GtkShellWindow::is_visible() {
  return on_main<bool>([&]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}
Result<bool> GtkShellWindow::is_minimized() {
  return on_main<bool>([&]() -> Result<bool> { return minimized_; });
}
Result<bool> GtkShellWindow::is_maximized() {
  return on_main<bool>([&]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_focused() {
  return on_main<bool>([&]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
}

Status GtkShellWindow::navigate(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return parsed.error();
  BT_WINDOW_OP(webkit_web_view_load_uri(view_, url.c_str()));
}

Result<std::string> GtkShellWindow::url() {
  return on_main<std::string>([&]() -> Result<std::string> {
    const char* u = webkit_web_view_get_uri(view_);
    return std::string(u ? u : "");
  });
}

Status GtkShellWindow::set_webview_visible(bool visible) {
  BT_WINDOW_OP(gtk_widget_set_visible(GTK_WIDGET(view_), visible ? TRUE : FALSE));
}

Status GtkShellWindow::set_memory_target(MemoryTarget target) {
  // WebKitGTK has no per-view memory target: going low drops the in-memory caches
  // (hidden views are throttled by WebKit itself).
  BT_WINDOW_OP({
    memory_target_ = target;
    if (target == MemoryTarget::low) {
      WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(app_->web_context());
      webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
    }
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return on_main<PhysicalPosition>([&]() -> Result<PhysicalPosition> {
    int s = scale();
    if (GdkWindow* gw = gtk_widget_get_window(window_)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalPosition{r.x * s, r.y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  return on_main<PhysicalSize>([&]() -> Result<PhysicalSize> {
    int s = scale();
    if (GdkWindow* gw = gtk_widget_get_window(window_)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalSize{r.width * s, r.height * s};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{w * s, h * s};
  });
}

Result<PhysicalSize> GtkShellWindow::inner_size() {
  return on_main<PhysicalSize>([&]() -> Result<PhysicalSize> {
    int s = scale();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{w * s, h * s};
  });
}

Status GtkShellWindow::set_position(PhysicalPosition p) {
  BT_WINDOW_OP({
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
  });
}

Status GtkShellWindow::set_inner_size(PhysicalSize size) {
  BT_WINDOW_OP({
    int s = scale();
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, size.width / s), std::max(1, size.height / s));
  });
}

Monitor GtkShellWindow::monitor_of(GdkMonitor* m, int index) const {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model && *model ? model : "monitor " + std::to_string(index + 1);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  out.position = {g.x * s, g.y * s};
  out.size = {g.width * s, g.height * s};
  out.work_position = {wa.x * s, wa.y * s};
  out.work_size = {wa.width * s, wa.height * s};
  out.scale = s;
  return out;
}

Result<std::vector<Monitor>> GtkShellWindow::available_monitors() {
  return on_main<std::vector<Monitor>>([&]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(window_);
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m, i));
    return out;
  });
}

Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  return on_main<std::optional<Monitor>>([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) return std::optional<Monitor>();
    int n = gdk_display_get_n_monitors(d), index = 0;
    for (int i = 0; i < n; ++i)
      if (gdk_display_get_monitor(d, i) == m) index = i;
    return std::optional<Monitor>(monitor_of(m, index));
  });
}

Status GtkShellWindow::center() {
  auto mon = current_monitor();
  if (!mon.ok()) return mon.error();
  if (!*mon) return Error("the window is on no monitor");
  auto size = outer_size();
  if (!size.ok()) return size.error();
  const Monitor& m = **mon;
  return set_position(PhysicalPosition{m.work_position.x + (m.work_size.width - size->width) / 2,
                                       m.work_position.y + (m.work_size.height - size->height) / 2});
}

Status GtkShellWindow::eval(const std::string& script) {
  BT_WINDOW_OP(webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
}

void GtkShellWindow::eval_in_shell_world(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kIsolatedWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

#undef BT_WINDOW_OP

// ---- GtkApp ----

Status GtkApp::init() {
  std::string data = config_.web_data_dir, cache = config_.web_cache_dir;
  std::string id = config_.identifier.empty() ? "brighttarn" : config_.identifier;
  if (data.empty()) data = std::string(g_get_user_data_dir()) + "/" + id + "/webkit";
  if (cache.empty()) cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webkit";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(web_context_, kLocalPageScheme, &GtkApp::on_local_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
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
    webkit_web_context_allow_tls_certificate_for_host(web_context_, cert, config_.trusted_certificate_host.c_str());
    g_object_unref(cert);
  }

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
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
  std::string mime = resp.content_type.substr(0, resp.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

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
    windows_[options.label] = w;
  }
  if (auto s = w->build(options, web_context_, config_.page_api_scripts); !s.ok()) {
    w->destroy_now();
    std::lock_guard g(mu_);
    windows_.erase(options.label);
    return s.error();
  }
  return std::shared_ptr<Window>(w);
}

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

void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  for (const auto& [webview, ids] : dispatcher_->subscriptions().targets(event)) {
    std::shared_ptr<GtkShellWindow> w;
    {
      std::lock_guard g(mu_);
      auto it = windows_.find(webview);
      if (it != windows_.end()) w = it->second;
    }
    if (w) w->eval_in_shell_world(event_delivery_script(event, payload, ids));
  }
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, l] : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (auto& h : handlers) guarded("an event listener", [&] { h(payload); });
}

void GtkApp::request_exit(int code) {
  if (exiting_) return;
  bool prevented = false;
  RunEvent asked;
  asked.kind = RunEvent::Kind::exit_requested;
  asked.code = code;
  asked.prevent_exit = [&prevented] { prevented = true; };
  fire_run_event(asked);
  if (prevented) return;
  exiting_ = true;
  exit_code_ = code;
  RunEvent ev;
  ev.kind = RunEvent::Kind::exit;
  ev.code = code;
  fire_run_event(ev);
  std::vector<std::shared_ptr<GtkShellWindow>> all;
  {
    std::lock_guard g(mu_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) w->destroy_now();
  if (loop_) g_main_loop_quit(loop_);
}

int GtkApp::run(RunEventHandler on_run_event) {
  on_run_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, &GtkApp::on_signal, this);
  g_unix_signal_add(SIGINT, &GtkApp::on_signal, this);
  queue_.post([this] {
    for (auto& p : plugins_) {
      if (auto s = p->attach(shared_from_this()); !s.ok())
        std::fprintf(stderr, "brighttarn: the %s plugin did not start: %s\n", p->name().c_str(), s.error().message.c_str());
    }
    Status s;
    guarded("setup", [&] { s = setup_ ? setup_(*this) : Status{}; });
    if (!s.ok()) {
      std::fprintf(stderr, "brighttarn: setup failed: %s\n", s.error().message.c_str());
      std::fflush(stderr);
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
  std::shared_ptr<AppHandle> handle() override { return nullptr; }
  int run(RunEventHandler) override { return status_; }

 private:
  int status_;
};

class GtkAppHolder final : public App {
 public:
  explicit GtkAppHolder(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> handle() override { return app_; }
  int run(RunEventHandler on_run_event) override { return app_->run(std::move(on_run_event)); }

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

// ---- BasicMenuItem ----

BasicMenuItem::BasicMenuItem(std::string id, std::string text, bool enabled)
    : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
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

Result<std::unique_ptr<App>> Builder::build(ShellConfig config) {
  GApplication* unique = nullptr;
  bool wants_unique = std::any_of(parts_->plugins.begin(), parts_->plugins.end(),
                                  [](const auto& p) { return p && p->wants_unique_instance(); });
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
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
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
  if (unique) app->keep_unique(unique);
  BT_TRY_VOID(app->init());
  return std::unique_ptr<App>(new GtkAppHolder(std::move(app)));
}

}  // namespace shell
