// Xlibint.h (for the error record) must come before the header that drops Xlib's Status macro.
#include <X11/Xlibint.h>
#undef min
#undef max

#include "platform/linux/x11_util.h"

#include <atomic>
#include <map>

namespace platform::x11 {

namespace {

// Errors per connection, filled by the per-display error hook.
std::mutex g_errors_mutex;
std::map<Display*, int> g_errors;

int on_error(Display* dpy, xError* err, XExtCodes*, int* ret) {
  std::lock_guard lock(g_errors_mutex);
  auto it = g_errors.find(dpy);
  if (it == g_errors.end()) return False;  // not one of ours: Xlib goes on as usual
  if (it->second == 0) it->second = err->errorCode;
  *ret = 0;
  return True;
}

}  // namespace

void init_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

Connection::Connection(const std::string& name) {
  init_threads_once();
  dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy_) return;
  root_ = DefaultRootWindow(dpy_);
  {
    std::lock_guard lock(g_errors_mutex);
    g_errors[dpy_] = 0;
  }
  // A private extension record whose error hook sees every error of this
  // connection first; the process-wide handler (GTK's, or Xlib's default that
  // exits) never hears of them.
  XExtCodes* codes = XAddExtension(dpy_);
  if (codes) {
    ext_ = codes->extension;
    XESetError(dpy_, ext_, on_error);
  }
}

Connection::~Connection() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  std::lock_guard lock(g_errors_mutex);
  g_errors.erase(dpy_);
}

Atom Connection::atom(const char* name) { return XInternAtom(dpy_, name, False); }

int Connection::take_error() {
  std::lock_guard lock(g_errors_mutex);
  int e = g_errors[dpy_];
  g_errors[dpy_] = 0;
  return e;
}

void Connection::sync() { XSync(dpy_, False); }

std::optional<Connection::Property> Connection::property(Window w, Atom name, Atom type, long max_items) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  take_error();
  int rc = XGetWindowProperty(dpy_, w, name, 0, max_items, False, type, &actual, &format, &n, &after, &data);
  int err = take_error();
  if (rc != Success || err != 0 || actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (data) {
    if (format == 8) {
      p.bytes.assign(data, data + n);
    } else if (format == 32) {
      // Xlib hands 32-bit items out as longs, sign-extended: keep the 32 bits.
      auto* longs = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < n; ++i) p.items.push_back(longs[i] & 0xFFFFFFFFul);
    } else if (format == 16) {
      auto* shorts = reinterpret_cast<unsigned short*>(data);
      for (unsigned long i = 0; i < n; ++i) p.items.push_back(shorts[i]);
    }
    XFree(data);
  }
  return p;
}

std::optional<unsigned long> Connection::cardinal(Window w, Atom name) {
  auto p = property(w, name, XA_CARDINAL, 1);
  if (!p || p->format != 32 || p->items.empty()) return std::nullopt;
  return p->items[0];
}

}  // namespace platform::x11
