// The GTK shell's window: building it and answering its signals.

#include "gtk_internal.h"

namespace shell::gtk_impl {

// ---- GtkResponder ----

void GtkResponder::answer(std::string text) {
  // The exchange lets one caller through: the first answer wins, and a later one, from whichever
  // thread, returns here before it touches the reply.
  if (answered_.exchange(true)) return;
  // Both pointers leave the object and travel in the lambda, which then drops one reference on
  // each when it runs. It must therefore run at most once.
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  JSCContext* ctx = std::exchange(ctx_, nullptr);
  auto deliver = [reply, ctx, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  // The app is held weakly, so a reply that outlasts it finds nothing here; once locked, it stays
  // alive until this call returns.
  auto app = app_.lock();
  if (!app) return;
  // WebKit and JavaScriptCore objects belong to the main thread. An answer from a worker is queued
  // to run there instead of being delivered in place.
  if (app->on_main_thread())
    deliver();
  else
    app->queue().post(deliver);  // after the loop has ended the page is gone anyway
}

// ---- GtkShellWindow ----

GtkShellWindow::GtkShellWindow(GtkApp* app, std::string label)
    : app_(app), weak_app_(app->self()), label_(std::move(label)) {}
GtkShellWindow::~GtkShellWindow() = default;

// Turns false once on_destroy has cleared window_, and also before build has created it.
Status GtkShellWindow::alive() const {
  if (!window_) return Error("the window `" + label_ + "` is gone");
  return {};
}

// At least 1 even without a window, so that multiplying by it never turns a size into zero.
int GtkShellWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

// The order matters: the content manager and its scripts come before the view built on them, and
// every handler is connected before the first load starts.
Status GtkShellWindow::build(const WindowOptions& o, WebKitWebContext* ctx, const std::vector<std::string>& api_scripts) {
  decorated_ = o.decorations;
  shadow_ = o.shadow;

  // This reference is the window's own and is given back in on_destroy; the view takes another for
  // itself.
  ucm_ = webkit_user_content_manager_new();
  // Registered in the isolated world, so a page's ordinary scripts do not see this handler; the
  // forwarder script added below runs in that same world.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kMessageHandler, kIsolatedWorld))
    return Error("could not register the command channel");
  // The part after the double colon is the signal's detail: on_script_message hears this handler's
  // messages and no other's.
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkShellWindow::on_script_message), this);

  // The page scripts (the page API, the program's own) run only in the site's and
  // the shell's own pages; other origins see none of them.
  const std::vector<std::string> allowed = app_->navigation_policy().script_allow_list();
  // These pointers borrow the strings in allowed, so both vectors must live until the last script
  // is added. WebKit reads up to the closing null: two addresses make three entries.
  std::vector<const gchar*> allow_list;
  for (const auto& a : allowed) allow_list.push_back(a.c_str());
  allow_list.push_back(nullptr);
  // An isolated script goes into all frames and has no allow list. The others go into the top
  // frame alone, and there only where the address matches the list.
  auto add_script = [&](const std::string& source, bool isolated) {
    WebKitUserScript* s =
        isolated ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIsolatedWorld,
                                                    nullptr, nullptr)
                 : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    // The manager keeps its own reference, so ours is dropped straight away.
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  };
  add_script(isolated_forwarder_script(), true);
  for (const auto& s : api_scripts) add_script(s, false);
  for (const auto& s : o.initialization_scripts) add_script(s, false);

  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new with properties instead of setters afterwards.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_, nullptr));
  // Owned by the view, so it is not released here.
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  // The default size is just where the window starts, while the size request below is a floor the
  // user cannot shrink it past. Fractions are cut off: 800.7 becomes 800.
  if (o.inner_size)
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(o.inner_size->width),
                                static_cast<int>(o.inner_size->height));
  if (o.min_inner_size)
    gtk_widget_set_size_request(window_, static_cast<int>(o.min_inner_size->width),
                                static_cast<int>(o.min_inner_size->height));
  gtk_window_set_decorated(GTK_WINDOW(window_), o.decorations ? TRUE : FALSE);
  // These settings are shared by the whole process, so a light or dark choice here reaches its
  // other windows too; Theme::system leaves them as they are.
  if (o.theme != Theme::system)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", o.theme == Theme::dark, nullptr);
  if (o.background) {
    // GdkRGBA wants channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS takes the colours as 0 to 255 but the alpha as 0 to 1, so only the alpha is divided.
    // This rule paints the window behind the view, the resize band included.
    std::string rule = base::format("window { background-color: rgba(%d,%d,%d,%.3f); }", o.background->r,
                                    o.background->g, o.background->b, o.background->a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // Added to this window's own style context, so other windows keep their look. The context
    // holds its own reference, which allows the unref below.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  // The window now owns the view and destroys it along with itself, which is why on_destroy clears
  // both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Presses on the page always reach the page; the window resizes from a band
  // around it, which the window's own background fills.
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_band_press), this);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(&GtkShellWindow::on_band_motion), this);
  // Sets the first margins; after this they are recomputed only when the maximized state changes.
  update_band();

  // Each handler receives this object as a bare pointer, so it has to outlive the widgets;
  // on_destroy holds a reference for that last stretch.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
  // Must be connected before the load below, or the first navigation would go by WebKit's default
  // answer instead of the shell's policy.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);

  gtk_widget_show(GTK_WIDGET(view_));
  if (o.visible) gtk_widget_show(window_);
  // Set before loading: decide_navigation compares the address with it to recognise the program's
  // own request, and clears it once that load is allowed.
  program_target_ = o.url;
  webkit_web_view_load_uri(view_, o.url.c_str());
  return {};
}

// Destroying emits "destroy", so on_destroy runs within this call and clears window_; a second
// call does nothing. No delete-event is sent, so a listener cannot prevent this close.
void GtkShellWindow::destroy_now() {
  if (window_) gtk_widget_destroy(window_);
}

void GtkShellWindow::window_event(const WindowEvent& e) { app_->window_event(*this, e); }

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  bool prevented = false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::close_requested;
  // Captures a local by reference, so a listener may call it only during window_event and must not
  // keep it.
  e.prevent_close = [&prevented] { prevented = true; };
  w->window_event(e);
  // TRUE stops GTK from closing the window; FALSE lets it go on to destroy the window, which leads
  // to on_destroy.
  return prevented ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Keep this window alive until the handler is done with it.
  auto keep = w->app_->get_window(w->label_);
  // Cleared before the event goes out, so a listener that calls alive() or scale() gets the answer
  // for a missing window instead of reaching into a dying widget.
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->ucm_) {
    // The manager can outlive this window if something else still holds it; without the
    // disconnect, a late message would call on_script_message with a dead pointer.
    g_signal_handlers_disconnect_by_data(w->ucm_, w);
    g_object_unref(w->ucm_);
    w->ucm_ = nullptr;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::destroyed;
  // Listeners hear of the end before the app is told to handle the window's removal. Both calls
  // still read this object, which the reference above keeps alive.
  w->window_event(e);
  w->app_->window_destroyed(w->label_);
}

// GTK sends this for moves and resizes alike, so each is compared with the last value and reported
// only if it changed. GTK counts in logical pixels: 800 by 600 at scale 2 is reported as 1600 by
// 1200. FALSE leaves GTK's own handling in place.
gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  int s = w->scale();
  PhysicalSize size{ev->width * s, ev->height * s};
  PhysicalPosition pos{ev->x * s, ev->y * s};
  if (size != w->last_size_) {
    // Stored before anyone is told, so a repeat of the same size during the event is not reported
    // again.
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
    // The event says only that the window moved; the new position is in last_pos_.
    e.kind = WindowEvent::Kind::moved;
    w->window_event(e);
  }
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Gaining and losing focus share one event kind and differ in the flag. The field is updated
  // first, so listeners that read it see the new state.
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
  // The old value decides whether anything is announced: GTK also sends this signal for other
  // state changes, such as minimizing, which are merely recorded.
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

// Double and triple clicks arrive as further events with types of their own and are skipped, so
// the plain press stays on record. Returning FALSE passes the press on to the page.
gboolean GtkShellWindow::on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Remembered for a drag the page may ask for; the press itself is the page's.
  if (ev->type == GDK_BUTTON_PRESS)
    w->last_press_ = Press{ev->button, ev->x_root, ev->y_root, ev->time, g_get_monotonic_time()};
  return FALSE;
}

// The margins leave a strip of bare window around the view, where the pointer reaches the window
// itself. Without a band they are zero and the page fills the window.
void GtkShellWindow::update_band() {
  if (!view_) return;
  const int band = has_band() ? gtk::kResizeBand : 0;
  gtk_widget_set_margin_start(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_end(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_top(GTK_WIDGET(view_), band);
  gtk_widget_set_margin_bottom(GTK_WIDGET(view_), band);
}

// Coordinates count from the event's own GdkWindow, so this check also ensures that x and y share
// an origin with the width and height measured below.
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
  // Reached only by a value outside the enum, since each named edge returns above.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The names are CSS cursor names, as gdk_cursor_new_from_name expects.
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
  // Only a single press of the primary button starts a resize; FALSE lets anything else carry on
  // to other handlers.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  auto edge = w->band_edge(ev->window, ev->x, ev->y);
  if (!edge) return FALSE;
  // From here the window manager runs the drag, using the button, root coordinates and time of
  // this press to take over the pointer.
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window_), gdk_edge(*edge), static_cast<gint>(ev->button),
                               static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
  return TRUE;
}

gboolean GtkShellWindow::on_band_motion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  GdkWindow* own = w->window_ ? gtk_widget_get_window(w->window_) : nullptr;
  if (!own || ev->window != own) return FALSE;
  auto edge = w->band_edge(own, ev->x, ev->y);
  // Off the band the cursor is null, which makes the window fall back to its parent's cursor and
  // so removes the resize arrow.
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(own), cursor_name(*edge)) : nullptr;
  gdk_window_set_cursor(own, cursor);
  if (cursor) g_object_unref(cursor);
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // A new document: the old page's subscriptions end with it.
  if (load == WEBKIT_LOAD_COMMITTED) {
    // Kept for decide_navigation, which judges the next navigation partly by whether it starts
    // from a local page. Earlier load stages are ignored because the old page is still in place
    // then.
    const char* uri = webkit_web_view_get_uri(w->view_);
    w->committed_uri_ = uri ? uri : "";
    // Subscriptions are filed by window label, which stays the same across pages, so without this
    // the new page would inherit the old one's. A reload clears them as well.
    w->app_->dispatcher().subscriptions().clear(w->label_);
  }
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
  // The minute is counted in microseconds from the crash that opened it and does not slide. With
  // crashes at 0, 10, 20 and 30 seconds, the first three reload and the fourth stops; one at 61
  // seconds would start a new count.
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
  // Shared because the command may finish after this function has returned; whoever holds the
  // responder can still answer.
  auto responder = std::make_shared<GtkResponder>(w->app_->self(), reply, jsc_value_get_context(value));
  guarded("a page call", [&] {
    if (!jsc_value_is_string(value)) {
      responder->reject(json_string("a page call must be JSON text"));
      return;
    }
    char* text = jsc_value_to_string(value);
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the check below.
    Json m = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Each key is tested with contains before it is read, because indexing a missing key would
    // insert it. The arguments must be JSON text inside a string: "{}" passes, a bare {} is
    // rejected.
    if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string() || !m.contains("args") ||
        !m["args"].is_string() || !m.contains("href") || !m["href"].is_string() || !m.contains("top") ||
        !m["top"].is_boolean()) {
      responder->reject(json_string("a page call must name a command"));
      return;
    }
    PageCall pc;
    pc.command = m["cmd"].get<std::string>();
    pc.args_text = m["args"].get<std::string>();
    // Optional: a call without it counts as not raw.
    pc.raw = m.value("raw", false);
    pc.frame_url = m["href"].get<std::string>();
    pc.top_frame = m["top"].get<bool>();
    // Also optional, but a value of the wrong type is ignored here and does not reject the call.
    if (m.contains("doc") && m["doc"].is_string()) pc.document = m["doc"].get<std::string>();
    // The labels come from the window that received the message, not from its content, so a page
    // cannot speak for another window. One view per window makes them equal.
    pc.window_label = w->label_;
    pc.webview_label = w->label_;
    w->app_->dispatcher().dispatch(*w->app_, pc, responder);
  });
  // TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
  return TRUE;
}


}  // namespace shell::gtk_impl
