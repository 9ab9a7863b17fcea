// The windows layer on X11: EWMH properties kept by the window manager (or the
// root window's children when none runs), XRandR for monitors, /proc for the
// image path of a process.

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>

#include "base/replaceable.h"
#include "platform/linux/x11_util.h"
#include "platform/windows.h"

namespace platform::windows {

namespace {

// The buffer is zeroed and one byte longer than gethostname may fill, so the result is terminated
// even for a name of full length. An empty result means the name is unknown, and
// get_window_process_id then skips its host comparison.
std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// A desktop without a display: nothing to list, nothing to fail.
class EmptyDesktop final : public Desktop {
 public:
  HWND get_foreground_window() override { return 0; }
  // Visiting nothing counts as success, unlike the false that X11Desktop gives when the window
  // tree cannot be read.
  bool enum_windows(const std::function<bool(HWND)>&) override { return true; }
  bool is_window_visible(HWND) override { return false; }
  Outcome<uint32_t> cloaked(HWND) override { return {Hr(E_INVALID_WINDOW, "no display"), 0}; }
  Outcome<Rect> get_window_rect(HWND) override { return {Hr(E_INVALID_WINDOW, "no display"), {}}; }
  uint32_t get_window_process_id(HWND) override { return 0; }
  // Both process calls work without a display, since they need /proc alone. They are defined
  // further down because they forward to helpers that follow this class.
  Outcome<ProcessHandle> open_process(uint32_t pid) override;
  Outcome<std::string> query_full_process_image_name(ProcessHandle process) override;
  void close_handle(ProcessHandle) override {}
  std::string get_window_text(HWND, size_t) override { return {}; }
  HMONITOR monitor_from_window(HWND) override { return 0; }
  Outcome<MonitorInfo> get_monitor_info(HMONITOR) override { return {Hr(E_INVALID_PARAMETER, "no such monitor"), {}}; }
  std::vector<MonitorInfo> enum_display_monitors() override { return {}; }
  bool is_window(HWND) override { return false; }
  uint32_t current_process_id() override { return static_cast<uint32_t>(getpid()); }
};

// Processes are opened by checking that /proc knows them; the handle is the pid.
Outcome<ProcessHandle> open_proc(uint32_t pid) {
  // A pid is a positive signed int, so 0 and values above INT_MAX are refused before a path is
  // built from them.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
    return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), 0};
  // The error_code overload keeps exists() from throwing; a failed lookup then counts as no such
  // process.
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec))
    return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), 0};
  // Nothing is held open by this handle, which is why close_handle has nothing to release and why
  // a process that exits later first shows up as a failure in image_of.
  return {Hr(), static_cast<ProcessHandle>(pid)};
}

// Resolves the /proc exe link of the process. The pid check in open_proc does not carry over to
// here, so the handle is tested again and a process that has gone since is reported as an invalid
// parameter.
Outcome<std::string> image_of(ProcessHandle process) {
  if (process <= 0) return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), {}};
  std::string link = "/proc/" + std::to_string(process) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    HRESULT code = errno == EACCES || errno == EPERM ? E_ACCESSDENIED : E_INVALID_PARAMETER;
    return {Hr(code, code == E_ACCESSDENIED ? "Access is denied." : "The parameter is incorrect."), {}};
  }
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer has
  // to be taken as cut. With a buffer of 4096 bytes, a result of 4095 is accepted and 4096 is
  // refused.
  if (static_cast<size_t>(n) >= sizeof buf)
    return {Hr(static_cast<HRESULT>(0x8007007Au), "The data area passed to a system call is too small."), {}};
  return {Hr(), x11::repair_utf8(std::string(buf, static_cast<size_t>(n)), SIZE_MAX)};
}

Outcome<ProcessHandle> EmptyDesktop::open_process(uint32_t pid) { return open_proc(pid); }
Outcome<std::string> EmptyDesktop::query_full_process_image_name(ProcessHandle p) { return image_of(p); }

// Answers the queries over one X connection shared by all callers. Public methods that use the
// connection or the monitor list take mu_, and the private helpers expect it to be held already.
// The lock also keeps error checks apart: the connection has a single error slot, so two calls
// running at once could take each other's errors. The mutex is not recursive, so no method may
// call another locking one while holding it.
class X11Desktop final : public Desktop {
 public:
  // Needs an open connection, which open_desktop checks beforehand. Atoms are created if the
  // server lacks them, so these ids are valid even before a window manager has used the names. No
  // lock is needed, as nobody else can see the object yet.
  explicit X11Desktop(std::unique_ptr<x11::Connection> c) : x_(std::move(c)) {
    net_client_list_ = x_->atom("_NET_CLIENT_LIST");
    net_active_ = x_->atom("_NET_ACTIVE_WINDOW");
    net_pid_ = x_->atom("_NET_WM_PID");
    net_name_ = x_->atom("_NET_WM_NAME");
    net_state_ = x_->atom("_NET_WM_STATE");
    net_hidden_ = x_->atom("_NET_WM_STATE_HIDDEN");
    net_desktop_ = x_->atom("_NET_WM_DESKTOP");
    net_current_desktop_ = x_->atom("_NET_CURRENT_DESKTOP");
    net_supporting_ = x_->atom("_NET_SUPPORTING_WM_CHECK");
    utf8_ = x_->atom("UTF8_STRING");
    wm_state_ = x_->atom("WM_STATE");
    host_ = local_host_name();
    load_monitors();
  }

  HWND get_foreground_window() override {
    std::lock_guard lock(mu_);
    if (has_wm()) {
      auto p = x_->property(x_->root(), net_active_, XA_WINDOW, 1);
      // The window manager stores None here when no window is active, which comes out as 0, the
      // same as a missing property.
      if (p && p->format == 32 && !p->items.empty()) return static_cast<HWND>(p->items[0]);
      return 0;
    }
    // Without a window manager the focus window stands for the active one.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_->get(), &focus, &revert);
    // None and PointerRoot are special focus values, not window ids, so they must not reach the
    // tree walk.
    if (x_->take_error() != 0 || focus == None || focus == PointerRoot) return 0;
    // The focus often sits on an inner child, while enum_windows lists children of the root in
    // this mode; walking up makes the two agree.
    return static_cast<HWND>(top_level_of(focus));
  }

  // Gathers the ids under the lock and visits them after releasing it. A false result means that
  // the list could not be read; a visitor that stops early still gives true.
  bool enum_windows(const std::function<bool(HWND)>& visit) override {
    std::vector<Window> list;
    {
      std::lock_guard lock(mu_);
      std::optional<x11::Connection::Property> clients;
      if (has_wm()) clients = x_->property(x_->root(), net_client_list_, XA_WINDOW);
      // A client list that exists but is empty is accepted as it is; only a missing one leads to
      // the tree query.
      if (clients) {
        for (auto w : clients->items) list.push_back(static_cast<Window>(w));
      } else {
        // No window manager (or one that keeps no client list): the root's children.
        Window root_ret = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(x_->get(), x_->root(), &root_ret, &parent, &children, &n) || x_->take_error() != 0) {
          if (children) XFree(children);
          return false;
        }
        // XQueryTree gives the bottom of the stack first; enumerate from the top.
        for (unsigned i = n; i-- > 0;) list.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    // The lock is free here, so the visitor may call back into this object. The list is a
    // snapshot, and a window in it may be gone by the time it is visited.
    for (auto w : list)
      if (!visit(static_cast<HWND>(w))) break;
    return true;
  }

  bool is_window_visible(HWND hwnd) override {
    std::lock_guard lock(mu_);
    XWindowAttributes a;
    if (!attributes(hwnd, a)) return false;
    // IsViewable requires the ancestors to be mapped too, so a mapped window inside an unmapped
    // parent counts as not visible.
    return a.map_state == IsViewable;
  }

  // Gives 0 for a window in view, 1 for one its window manager marks hidden and 2 for one on
  // another workspace; hidden wins when both apply. With the window on desktop 1 and desktop 0
  // current the answer is 2. If either desktop number is missing, the window counts as being on
  // the current one.
  Outcome<uint32_t> cloaked(HWND hwnd) override {
    std::lock_guard lock(mu_);
    XWindowAttributes a;
    if (!attributes(hwnd, a)) return {Hr(E_INVALID_WINDOW, "Invalid window handle."), 0};
    if (auto st = x_->property(to_window(hwnd), net_state_, XA_ATOM)) {
      for (auto atom : st->items)
        if (atom == net_hidden_) return {Hr(), 1};
    }
    // A window on another workspace is out of sight too (0xFFFFFFFF: on all of them).
    auto desk = x_->cardinal(to_window(hwnd), net_desktop_);
    auto current = x_->cardinal(x_->root(), net_current_desktop_);
    if (desk && current && *desk != 0xFFFFFFFFul && *desk != *current) return {Hr(), 2};
    return {Hr(), 0};
  }

  Outcome<Rect> get_window_rect(HWND hwnd) override {
    std::lock_guard lock(mu_);
    XWindowAttributes a;
    if (!attributes(hwnd, a)) return {Hr(E_INVALID_WINDOW, "Invalid window handle."), {}};
    int x = 0, y = 0;
    Window child = 0;
    // Attributes give a position relative to the parent, which may be a window manager's frame, so
    // the window's own origin is translated to root coordinates. The rectangle therefore leaves
    // out the X border.
    XTranslateCoordinates(x_->get(), to_window(hwnd), x_->root(), 0, 0, &x, &y, &child);
    if (x_->take_error() != 0) return {Hr(E_INVALID_WINDOW, "Invalid window handle."), {}};
    // Right and bottom are exclusive: a 300x200 window at 100,50 gives 100, 50, 400, 250.
    Rect r{x, y, x + a.width, y + a.height};
    return {Hr(), r};
  }

  uint32_t get_window_process_id(HWND hwnd) override {
    std::lock_guard lock(mu_);
    Window w = to_window(hwnd);
    auto pid = x_->cardinal(w, net_pid_);
    if (!pid || *pid == 0 || *pid > 0xFFFFFFFFul) return 0;
    // A process id only means something on the machine that set it: a client of
    // another host names a process that is not ours.
    if (auto machine = x_->property(w, XA_WM_CLIENT_MACHINE, XA_STRING, 256)) {
      std::string m(machine->bytes.begin(), machine->bytes.end());
      if (!m.empty() && !host_.empty() && m != host_) return 0;
    }
    return static_cast<uint32_t>(*pid);
  }

  Outcome<ProcessHandle> open_process(uint32_t pid) override { return open_proc(pid); }
  Outcome<std::string> query_full_process_image_name(ProcessHandle p) override { return image_of(p); }
  void close_handle(ProcessHandle) override {}

  std::string get_window_text(HWND hwnd, size_t max_chars) override {
    std::lock_guard lock(mu_);
    Window w = to_window(hwnd);
    // The length is counted in 32-bit units, so 4096 allows up to 16384 bytes of title. The limit
    // in max_chars counts characters, not bytes.
    if (auto p = x_->property(w, net_name_, utf8_, 4096); p && p->format == 8)
      return x11::repair_utf8(std::string(p->bytes.begin(), p->bytes.end()), max_chars);
    // Older clients set only WM_NAME, in an encoding of their own. Zeroing the record lets the
    // cleanup below test tp.value even after a failed call.
    XTextProperty tp{};
    if (XGetWMName(x_->get(), w, &tp) && x_->take_error() == 0 && tp.value) {
      std::string text;
      char** list = nullptr;
      int count = 0;
      // A positive result counts characters that could not be converted and still delivers a list;
      // only negative values are failures. The raw bytes are used in that case.
      if (Xutf8TextPropertyToTextList(x_->get(), &tp, &list, &count) >= Success && list && count > 0)
        text = list[0];
      else
        text.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
      if (list) XFreeStringList(list);
      XFree(tp.value);
      return x11::repair_utf8(text, max_chars);
    }
    // When XGetWMName itself fails, the condition above stops before taking the error, so it is
    // cleared here.
    x_->take_error();
    if (tp.value) XFree(tp.value);
    return {};
  }

  HMONITOR monitor_from_window(HWND hwnd) override {
    // Must come before the lock, because get_window_rect takes the same mutex.
    auto rect = get_window_rect(hwnd);
    std::lock_guard lock(mu_);
    if (monitors_.empty()) return 0;
    if (!rect.ok()) return monitors_[0].handle;  // nearest to nothing: the primary
    const Rect& r = rect.value;
    int64_t best_area = 0;
    HMONITOR best = 0;
    for (const auto& m : monitors_) {
      // Overlap is clamped at 0 so that two negative sides cannot multiply into a positive area. A
      // window spanning x 1500 to 1800 overlaps a monitor ending at 1600 by 100 and its right
      // neighbour by 200, so at equal height the neighbour wins. Ties stay with the earlier
      // monitor, the primary being first.
      int64_t w = std::max<int64_t>(0, int64_t(std::min(r.right, m.monitor.right)) - std::max(r.left, m.monitor.left));
      int64_t h = std::max<int64_t>(0, int64_t(std::min(r.bottom, m.monitor.bottom)) - std::max(r.top, m.monitor.top));
      if (w * h > best_area) {
        best_area = w * h;
        best = m.handle;
      }
    }
    if (best != 0) return best;
    // No overlap: the monitor whose rectangle is closest.
    int64_t best_d = INT64_MAX;
    for (const auto& m : monitors_) {
      // At most one of the two differences is positive, and 0 means that the ranges meet on this
      // axis. Comparing squared distances gives the same order without a root.
      int64_t dx = std::max<int64_t>({0, int64_t(m.monitor.left) - r.right, int64_t(r.left) - m.monitor.right});
      int64_t dy = std::max<int64_t>({0, int64_t(m.monitor.top) - r.bottom, int64_t(r.top) - m.monitor.bottom});
      if (dx * dx + dy * dy < best_d) {
        best_d = dx * dx + dy * dy;
        best = m.handle;
      }
    }
    return best;
  }

  Outcome<MonitorInfo> get_monitor_info(HMONITOR monitor) override {
    std::lock_guard lock(mu_);
    for (const auto& m : monitors_)
      if (m.handle == monitor) return {Hr(), m};
    return {Hr(E_INVALID_PARAMETER, "The parameter is incorrect."), {}};
  }

  std::vector<MonitorInfo> enum_display_monitors() override {
    std::lock_guard lock(mu_);
    return monitors_;
  }

  bool is_window(HWND hwnd) override {
    std::lock_guard lock(mu_);
    XWindowAttributes a;
    return attributes(hwnd, a);
  }

  uint32_t current_process_id() override { return static_cast<uint32_t>(getpid()); }

 private:
  // Keeps the low 32 bits, the width of an X id. attributes() tests valid_handle first, so there a
  // handle such as 1 << 40 is refused instead of turning into window 0.
  static Window to_window(HWND h) { return static_cast<Window>(static_cast<uint64_t>(h) & 0xFFFFFFFFull); }

  static bool valid_handle(HWND h) { return h > 0 && h <= 0xFFFFFFFFll; }

  bool attributes(HWND hwnd, XWindowAttributes& a) {
    if (!valid_handle(hwnd)) return false;
    // Clears an older error, so that the check at the end speaks of this request alone.
    x_->take_error();
    Hr ok;
    if (!XGetWindowAttributes(x_->get(), to_window(hwnd), &a)) {
      x_->take_error();
      return false;
    }
    return x_->take_error() == 0;
  }

  // True when an EWMH window manager runs (its check window names itself).
  bool has_wm() {
    auto p = x_->property(x_->root(), net_supporting_, XA_WINDOW, 1);
    if (!p || p->items.empty()) return false;
    // A window manager that exited can leave its property on the root. The window it names is then
    // gone or does not name itself, so the stale entry is not believed.
    auto self = x_->property(static_cast<Window>(p->items[0]), net_supporting_, XA_WINDOW, 1);
    return self && !self->items.empty() && self->items[0] == p->items[0];
  }

  // The child of the root that holds w.
  Window top_level_of(Window w) {
    // The bound ends the walk if the tree keeps changing underneath. On a failed query the last
    // window reached is returned.
    for (int depth = 0; depth < 64; ++depth) {
      Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x_->get(), w, &root_ret, &parent, &children, &n) || x_->take_error() != 0) return w;
      if (children) XFree(children);
      if (parent == root_ret || parent == 0) return w;
      w = parent;
    }
    return w;
  }

  void load_monitors() {
    Display* d = x_->get();
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(d, x_->root(), True, &n);
      x_->take_error();
      for (int i = 0; mons && i < n; ++i) {
        MonitorInfo m;
        m.monitor = Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
        m.work = m.monitor;
        m.primary = mons[i].primary != 0;
        if (mons[i].name != None) {
          char* nm = XGetAtomName(d, mons[i].name);
          if (nm) {
            m.name = nm;
            XFree(nm);
          }
        }
        monitors_.push_back(m);
      }
      if (mons) XRRFreeMonitors(mons);
    }
    // Without usable RandR data the whole screen serves as one primary monitor, so the list is
    // never empty after construction.
    if (monitors_.empty()) {
      MonitorInfo m;
      int s = DefaultScreen(d);
      m.monitor = Rect{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
      m.work = m.monitor;
      m.primary = true;
      m.name = "screen";
      monitors_.push_back(m);
    }
    // The stable sort moves the primary to the front and keeps the server's order for the rest,
    // since monitor_from_window relies on entry 0 being the primary.
    std::stable_sort(monitors_.begin(), monitors_.end(),
                     [](const MonitorInfo& a, const MonitorInfo& b) { return a.primary && !b.primary; });
    if (!monitors_.empty() && !monitors_[0].primary) monitors_[0].primary = true;
    // Handles start at 1 because 0 stands for no monitor.
    for (size_t i = 0; i < monitors_.size(); ++i) monitors_[i].handle = static_cast<HMONITOR>(i + 1);
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> x_;
  Atom net_client_list_, net_active_, net_pid_, net_name_, net_state_, net_hidden_, net_desktop_, net_current_desktop_,
      net_supporting_, utf8_, wm_state_;
  std::string host_;
  std::vector<MonitorInfo> monitors_;
};

base::Replaceable<DesktopFactory> g_factory;

}  // namespace

// The result is never null: without a display the caller gets an EmptyDesktop that answers with
// empty results.
std::unique_ptr<Desktop> open_desktop(const std::string& display_name) {
  auto c = std::make_unique<x11::Connection>(display_name);
  if (!c->ok()) return std::make_unique<EmptyDesktop>();
  return std::make_unique<X11Desktop>(std::move(c));
}

// Opens a real connection and closes it again on return, so each call costs a full connection
// setup.
bool display_available(const std::string& display_name) {
  x11::Connection c(display_name);
  return c.ok();
}

void set_desktop_factory(DesktopFactory factory) { (void)g_factory.replace(std::move(factory)); }

std::unique_ptr<Desktop> make_desktop() {
  // The factory is fetched into a local before it is called; an empty one leads to the real
  // desktop.
  if (DesktopFactory f = g_factory.get()) return f();
  return open_desktop();
}

}  // namespace platform::windows
