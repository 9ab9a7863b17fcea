// The GTK shell's window operations, each run on the main thread.

#include "gtk_internal.h"

namespace shell::gtk_impl {

// Most operations are a few lines; this keeps them short.
#define BT_WINDOW_OP(body)                                       \
  do {                                                           \
    auto r = on_main<std::monostate>([&]() -> Result<std::monostate> { body; return std::monostate{}; }); \
    if (!r.ok()) return r.error();                               \
    return {};                                                   \
  } while (0)

// A body given to the macro must keep its commas inside parentheses: braces do not protect them,
// so declaring two variables in one statement would split the argument.
Status GtkShellWindow::show() { BT_WINDOW_OP(gtk_widget_show(window_)); }
Status GtkShellWindow::hide() { BT_WINDOW_OP(gtk_widget_hide(window_)); }
Status GtkShellWindow::unminimize() { BT_WINDOW_OP(gtk_window_deiconify(GTK_WINDOW(window_))); }
// Presenting also shows a hidden window and restores a minimised one, so no show() or unminimize()
// is needed first.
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
// This asks the window to close, as its title bar button does. A delete-event handler can keep it
// open, so success does not mean that it is gone.
Status GtkShellWindow::close() { BT_WINDOW_OP(gtk_window_close(GTK_WINDOW(window_))); }

Status GtkShellWindow::start_dragging() {
  // Times are in microseconds: a press 1.5 seconds old can still start a drag, one 2.5 seconds old
  // cannot.
  auto r = on_main<std::monostate>([&]() -> Result<std::monostate> {
    // The press that asked for the drag is the last one the view saw, moments ago.
    if (last_press_.button == 0 || g_get_monotonic_time() - last_press_.at_us > 2'000'000)
      return Error("no pointer press to drag with");
    // The window manager takes over the drag, and it needs the button, root coordinates and
    // timestamp of the original press.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
    // Forget the press, so that a second call without a new one fails the check above.
    last_press_.button = 0;
    return std::monostate{};
  });
  if (!r.ok()) return r.error();
  return {};
}

Result<bool> GtkShellWindow::is_visible() {
  // This is the widget's own flag: a window that is minimised or covered by others still counts as
  // visible.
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
  // Parsing comes before the thread switch, so a bad address leaves program_target_ and the loaded
  // page as they were.
  auto parsed = parse_url(url);
  if (!parsed.ok()) return parsed.error();
  // The target is stored before the load starts, so code that the load triggers already finds it.
  BT_WINDOW_OP({
    program_target_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
  });
}

Result<std::string> GtkShellWindow::url() {
  return on_main<std::string>([&]() -> Result<std::string> {
    // WebKit gives null until something has been loaded. The text belongs to the view and may
    // change with the next navigation, so it is copied while still on the main thread.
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
      // The data manager belongs to the app's web context, so the clearing is not limited to this
      // view. It runs asynchronously without a callback: the operation returns before the cache is
      // empty.
      WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(app_->web_context());
      webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
    }
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return on_main<PhysicalPosition>([&]() -> Result<PhysicalPosition> {
    // GDK reports logical pixels and callers expect physical ones: at scale 2, a frame at x 100 is
    // returned as 200.
    int s = scale();
    // Only a realised window has a GdkWindow, whose frame extents include the window manager's
    // decorations. Until then GTK's own figures have to do.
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
  // The division truncates: at scale 2, a physical x of 101 becomes logical 50, which is physical
  // 100.
  BT_WINDOW_OP({
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
  });
}

Status GtkShellWindow::set_inner_size(PhysicalSize size) {
  // GTK needs sizes of at least 1, and the division can give 0: a width of 1 at scale 2 is raised
  // back to 1.
  BT_WINDOW_OP({
    int s = scale();
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, size.width / s), std::max(1, size.height / s));
  });
}

Monitor GtkShellWindow::monitor_of(GdkMonitor* m, int index) const {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  // A monitor with a null or empty model is named by its place, counted from 1, so index 0 gives
  // "monitor 1".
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
    // An unrealised window is on no monitor yet, so the primary one stands in. If there is none
    // either, the result is an empty optional, not an error.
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
  // The outer size is used so that decorations are centred too. In a work area of 1920 by 1040 at
  // (0, 0), an 800 by 600 window goes to (560, 220).
  const Monitor& m = **mon;
  return set_position(PhysicalPosition{m.work_position.x + (m.work_size.width - size->width) / 2,
                                       m.work_position.y + (m.work_size.height - size->height) / 2});
}

Status GtkShellWindow::eval(const std::string& script) {
  // The null world name selects the page's own script world. Without a callback, the script's
  // result and exceptions go unreported.
  BT_WINDOW_OP(webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
}

void GtkShellWindow::eval_in_shell_world(const std::string& script) {
  // This does not go through on_main(), so the caller must already be on the main thread. Without
  // a view the script is dropped silently.
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kIsolatedWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

#undef BT_WINDOW_OP

}  // namespace shell::gtk_impl
