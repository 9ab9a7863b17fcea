// The GTK shell's internals: the main-thread queue, the window and the
// application, shared by the files that implement them.

#pragma once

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

#include "resize_band.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell/page_api.h"

namespace shell::gtk_impl {

// Lets callers on other threads use GTK and WebKit objects that belong to one thread. GtkApp
// remembers the thread that constructed it, and work from elsewhere goes through MainQueue, which
// runs it from the GLib loop and releases the waiters when the loop ends. A window's on_main()
// builds on that, and GtkResponder carries a command's answer back to the page. Windows and
// responders refer to the application weakly because they can outlive it. GtkApp's mutex covers
// the window and listener maps and is not held while outside callbacks run.
inline std::string json_string(const std::string& s) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw. The destructor of
  // GtkResponder calls this, and an exception there would end the process.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline void report_bug(const char* where, const char* what) {
  std::fprintf(stderr, "brighttarn: %s hit a bug: %s\n", where, what);
  std::fflush(stderr);
}

// Runs f, keeping any exception from escaping into the GTK main loop.
template <class F>
void guarded(const char* where, F&& f) {
  try {
    // If f throws, whatever it was meant to fill in keeps its earlier value, so callers give their
    // results a usable start value or check them afterwards.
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
  // `done` is null for work nobody waits for. Otherwise it is set once, by drain() with true or by
  // end() with false, since a task leaves the deque in only one of them.
  struct Task {
    std::function<void()> f;
    std::shared_ptr<std::promise<bool>> done;
  };

  // Can be called from any thread, and tasks run in the order they were posted. A false result
  // means f will not run and `done` will not be set, so the caller must not wait on it.
  bool post(std::function<void()> f, std::shared_ptr<std::promise<bool>> done = nullptr) {
    std::lock_guard g(mu_);
    if (ended_) return false;
    tasks_.push_back(Task{std::move(f), std::move(done)});
    // One source serves all tasks that gather before it runs: three posts in a row add one source,
    // and a single drain() runs all three.
    if (!scheduled_) {
      scheduled_ = true;
      // Default priority puts the tasks level with ordinary events, where the usual idle priority
      // would let a busy loop hold them back.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
    return true;
  }

  // Tasks still queued are dropped without running, and their waiters get false. ended_ is set
  // under the same lock that post() takes, so no task can slip in after the swap and be left
  // waiting.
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
  // Takes the whole batch under the lock and runs it without the lock, so a task may post more
  // work.
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<Task> now;
    {
      std::lock_guard g(q->mu_);
      now.swap(q->tasks_);
      // Cleared together with the swap, so a task posted while this batch runs schedules a new
      // drain().
      q->scheduled_ = false;
    }
    for (auto& t : now) {
      guarded("a closure on the main thread", t.f);
      // Set to true even if the closure threw, because guarded() has swallowed the exception. A
      // waiter that needs a result must check that it was filled in.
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

// The static functions are GTK and WebKit signal handlers, which get the window back through
// `self`. Operations meant for any thread go through on_main(), which also checks that the
// application still exists and the window is alive.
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
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  // The navigation rule applied to one decision of the web view.
  void decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void open_in_browser(const std::string& url);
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
  // The address the program last sent the window to (it may be a local page), and
  // the address of the document the window shows.
  std::string program_target_;
  std::string committed_uri_;
  gint64 crash_window_start_us_ = 0;
  int crashes_ = 0;
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
    gint64 at_us = 0;
  } last_press_;
};

// Holds the answer to one command until it is given, on whichever thread that happens. The text
// starts with one character for the outcome, followed by JSON: resolve("null") passes on `1null`,
// and a rejection starts with `0`.
class GtkResponder final : public Responder {
 public:
  GtkResponder(std::weak_ptr<GtkApp> app, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // A command dropped without an answer is rejected here, so the page's promise does not stay
  // open. This happens when the last holder of the responder lets go, which may be on another
  // thread.
  ~GtkResponder() override {
    if (!answered_.load()) answer("0" + json_string("the command ended without an answer"));
  }
  void resolve(std::string json_text) override { answer("1" + json_text); }
  void reject(std::string json_text) override { answer("0" + json_text); }

 private:
  void answer(std::string text);

  // A responder may outlive the application (kept by a thread); then it answers nothing.
  std::weak_ptr<GtkApp> app_;
  // Atomic because the answer and the check in the destructor can come from different threads.
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// Must be owned by a shared_ptr, since self() and run() call shared_from_this(), and must be
// constructed on the thread that will run the loop.
class GtkApp final : public AppHandle {
 public:
  GtkApp(ShellConfig config, std::vector<std::shared_ptr<Plugin>> plugins, InvokeHandler handler,
         std::function<Status(AppHandle&)> setup, WindowEventHandler on_window)
      : config_(std::move(config)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        on_window_(std::move(on_window)),
        main_id_(std::this_thread::get_id()) {
    // The parameters were moved from in the initialiser list, so the permissions and plugins are
    // read from the members. Only `handler` is still intact.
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
    // Null for an unknown label. The caller shares ownership, so the object can outlive the window
    // on screen.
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
  // Ids start at 1 and are not reused. The map is ordered by id, so listeners for one event are
  // called in the order they were added.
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
  // Waits until f has finished, so f may refer to the caller's locals. The caller must not hold a
  // lock that the main thread needs, and before the loop starts another thread waits until it
  // does.
  Status run_on_main_thread(std::function<void()> f) override {
    // Queuing and waiting on the main thread would block the very thread that has to run the task,
    // so f is called directly.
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
  // Does not wait for the exit when called from another thread, and has no effect from there once
  // the loop has ended.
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
    // Without an identifier the path would be the shared configuration folder itself, so that is
    // an error. The folder is only named here, not created.
    if (!base || !*base || config_.identifier.empty()) return Error("no configuration folder");
    return std::string(base) + "/" + config_.identifier;
  }

  // ---- for windows ----
  std::weak_ptr<GtkApp> self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
  MainQueue& queue() { return queue_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  const NavigationPolicy& navigation_policy() const { return navigation_; }
  WebKitWebContext* web_context() const { return web_context_; }
  // Without a handler the event is dropped; an exception from the handler is reported and goes no
  // further.
  void window_event(Window& w, const WindowEvent& e) {
    if (on_window_) guarded("the window-event handler", [&] { on_window_(w, e); });
  }
  // Closing the last window asks the application to exit with code 0. The lock is released before
  // that, because request_exit() takes it again.
  void window_destroyed(const std::string& label) {
    bool none_left;
    {
      std::lock_guard g(mu_);
      windows_.erase(label);
      none_left = windows_.empty();
    }
    // Removes the page's subscriptions, so a later window with the same label does not inherit
    // them.
    dispatcher_->subscriptions().clear(label);
    if (none_left && !exiting_) request_exit(0);
  }

 private:
  // Returns the first registered plugin of the type, or null if there is none. The pointer is
  // borrowed from plugins_.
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
  // g_unix_signal_add calls this from the main loop and not inside the signal itself, so it may
  // take locks and run handlers. Keeping the source lets a second signal ask again after the first
  // exit was prevented.
  static gboolean on_signal(gpointer self) {
    static_cast<GtkApp*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }
  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  // Runs in the first instance when a later launch hands over its arguments. The returned 0
  // becomes that launch's exit status.
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    // The arguments are copied because the array belongs to this function and is freed on the next
    // line.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    for (auto& p : app->plugins_)
      if (p->wants_unique_instance()) guarded("a second launch", [&] { p->on_second_instance(args, dir); });
    return 0;
  }

  // Has to stay ahead of navigation_, whose initialiser reads it; members are initialised in the
  // order they are declared.
  ShellConfig config_;
  GApplication* unique_ = nullptr;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::function<Status(AppHandle&)> setup_;
  WindowEventHandler on_window_;
  RunEventHandler on_run_;
  std::unique_ptr<Dispatcher> dispatcher_;
  NavigationPolicy navigation_{config_.site_origin, kLocalPageOrigin};
  std::thread::id main_id_;
  MainQueue queue_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;
  WebKitWebContext* web_context_ = nullptr;

  // Guards windows_, listeners_ and next_listener_. It is not recursive, so release it before
  // calling handlers or destroying windows.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  struct Listener {
    std::string event;
    std::function<void(const std::string&)> handler;
  };
  std::map<EventId, Listener> listeners_;
  EventId next_listener_ = 1;
};


// Runs f on the main thread and returns its result, directly if already there and otherwise by
// waiting for the queue. Holding the locked pointer keeps the application alive for the whole
// call.
template <class T>
inline Result<T> GtkShellWindow::on_main(std::function<Result<T>()> f) {
  // The program may keep a window past the application's end: then it is gone.
  auto app = weak_app_.lock();
  if (!app) return Error("the window `" + label_ + "` is gone");
  if (app->on_main_thread()) {
    if (auto s = alive(); !s.ok()) return s.error();
    return f();
  }
  std::optional<Result<T>> out;
  // alive() is checked inside the task, since the window may be destroyed between posting and
  // running.
  auto s = app->run_on_main_thread([&] {
    if (auto a = alive(); !a.ok())
      out.emplace(a.error());
    else
      out.emplace(f());
  });
  if (!s.ok()) return s.error();
  // The queue reports success even when f threw, and then `out` is still empty and must not be
  // read.
  if (!out) return Error("the event loop has ended");
  return std::move(*out);
}

}  // namespace shell::gtk_impl
