#include "platform/fake/x11_client.h"

#include <algorithm>

#include "linux/x11_util.h"

namespace platform::fake {

void moving_picture(uint64_t n, int w, int h, std::vector<uint32_t>* out) {
  auto& px = *out;
  px.resize(size_t(w) * size_t(h));
  // Diagonal bands that move with n, and a bright bar sweeping across.
  const int bar = std::max(w / 10, 4);
  const int bar_x = int((n * 8) % uint64_t(std::max(w - bar, 1)));
  for (int y = 0; y < h; ++y) {
    uint32_t* row = px.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = uint32_t((x + y + int(n * 4)) / 32 % 2 ? 0x30 : 0x60);
      row[x] = (v << 16) | ((v / 2) << 8) | (v / 3);
    }
    if (y >= h / 3 && y < 2 * h / 3)
      for (int x = bar_x; x < std::min(bar_x + bar, w); ++x) row[x] = 0xF0E040;
  }
}

struct X11TestWindow::Impl {
  std::unique_ptr<x11::Connection> x;
  Window window = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
  std::vector<uint32_t> picture;  // the client-side picture put_picture sends
};

X11TestWindow::X11TestWindow(const std::string& display, Options o) : impl_(std::make_unique<Impl>()) {
  impl_->x = std::make_unique<x11::Connection>(display);
  if (!impl_->x->ok()) return;
  Display* d = impl_->x->get();
  XSetWindowAttributes a{};
  a.background_pixel = o.rgb;
  a.event_mask = ExposureMask | StructureNotifyMask;
  impl_->window = XCreateWindow(d, impl_->x->root(), o.x, o.y, static_cast<unsigned>(o.width),
                                static_cast<unsigned>(o.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWEventMask, &a);
  impl_->width = o.width;
  impl_->height = o.height;
  if (!o.title.empty()) {
    XChangeProperty(d, impl_->window, impl_->x->atom("_NET_WM_NAME"), impl_->x->atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
    XStoreName(d, impl_->window, o.title.c_str());
  }
  if (o.pid != 0) {
    unsigned long pid = o.pid;
    XChangeProperty(d, impl_->window, impl_->x->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (!o.client_machine.empty())
    XChangeProperty(d, impl_->window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.client_machine.data()),
                    static_cast<int>(o.client_machine.size()));
  impl_->gc = XCreateGC(d, impl_->window, 0, nullptr);
  if (o.map) {
    XMapWindow(d, impl_->window);
    // Wait for the map so the window is viewable when the constructor returns.
    for (int i = 0; i < 200; ++i) {
      XEvent e;
      if (XCheckTypedWindowEvent(d, impl_->window, MapNotify, &e)) break;
      XSync(d, False);
      XWindowAttributes wa;
      if (XGetWindowAttributes(d, impl_->window, &wa) && wa.map_state == IsViewable) break;
    }
    fill(o.rgb);
  }
  sync();
}

X11TestWindow::~X11TestWindow() { destroy(); }

bool X11TestWindow::ok() const { return impl_->x && impl_->x->ok() && impl_->window != 0; }

int64_t X11TestWindow::id() const { return static_cast<int64_t>(impl_->window); }

void X11TestWindow::fill(uint32_t rgb) { fill_rect(0, 0, impl_->width, impl_->height, rgb); }

void X11TestWindow::fill_rect(int x, int y, int w, int h, uint32_t rgb) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  XSetForeground(d, impl_->gc, rgb);
  XFillRectangle(d, impl_->window, impl_->gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  sync();
}

void X11TestWindow::put_picture(uint64_t n) { put(n, false); }
void X11TestWindow::put_noisy_picture(uint64_t n) { put(n, true); }

void X11TestWindow::put(uint64_t n, bool noisy) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  const int w = impl_->width, h = impl_->height;
  auto& px = impl_->picture;
  moving_picture(n, w, h, &px);
  // The noise: a band of an eighth of the window's height, the only part sent
  // after the first picture.
  const int band_y = h / 2 - h / 16, band_h = std::max(h / 8, 1);
  if (noisy) {
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = size_t(w) * size_t(band_y); i < size_t(w) * size_t(band_y + band_h); ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      px[i] = uint32_t(state) & 0xFFFFFF;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), static_cast<unsigned>(w), static_cast<unsigned>(h),
                             32, w * 4);
  if (!img) return;
  if (noisy && n > 0)
    XPutImage(d, impl_->window, impl_->gc, img, 0, band_y, 0, band_y, static_cast<unsigned>(w),
              static_cast<unsigned>(band_h));
  else
    XPutImage(d, impl_->window, impl_->gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  img->data = nullptr;  // ours, not Xlib's
  XDestroyImage(img);
  sync();
}

void X11TestWindow::resize(int width, int height) {
  if (!ok()) return;
  XResizeWindow(impl_->x->get(), impl_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  impl_->width = width;
  impl_->height = height;
  sync();
}

void X11TestWindow::focus() {
  if (!ok()) return;
  XSetInputFocus(impl_->x->get(), impl_->window, RevertToParent, CurrentTime);
  sync();
}

void X11TestWindow::unmap() {
  if (!ok()) return;
  XUnmapWindow(impl_->x->get(), impl_->window);
  sync();
}

void X11TestWindow::destroy() {
  if (!ok()) return;
  Display* d = impl_->x->get();
  if (impl_->gc) XFreeGC(d, impl_->gc);
  impl_->gc = nullptr;
  XDestroyWindow(d, impl_->window);
  impl_->window = 0;
  XSync(d, False);
  impl_->x->take_error();
}

void X11TestWindow::set_hidden(bool hidden) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  unsigned long state = impl_->x->atom("_NET_WM_STATE_HIDDEN");
  XChangeProperty(d, impl_->window, impl_->x->atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&state), hidden ? 1 : 0);
  sync();
}

void X11TestWindow::set_workspace(uint32_t workspace) {
  if (!ok()) return;
  unsigned long v = workspace;
  XChangeProperty(impl_->x->get(), impl_->window, impl_->x->atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
  sync();
}

void X11TestWindow::act_as_window_manager(const std::vector<int64_t>& clients, int64_t active) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  unsigned long self = impl_->window;
  Atom check = impl_->x->atom("_NET_SUPPORTING_WM_CHECK");
  XChangeProperty(d, impl_->x->root(), check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  XChangeProperty(d, impl_->window, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  std::vector<unsigned long> list(clients.begin(), clients.end());
  XChangeProperty(d, impl_->x->root(), impl_->x->atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
  unsigned long current = 0;
  XChangeProperty(d, impl_->x->root(), impl_->x->atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&current), 1);
  unsigned long act = static_cast<unsigned long>(active);
  XChangeProperty(d, impl_->x->root(), impl_->x->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&act), 1);
  sync();
}

void X11TestWindow::sync() {
  if (!impl_->x || !impl_->x->ok()) return;
  XSync(impl_->x->get(), False);
  impl_->x->take_error();
}

}  // namespace platform::fake
