/*
 * Opens an X11 window and draws numbered test pictures in it. Plain pictures are computed on the
 * client side and have their number stamped along the top edge, so that code reading the pixels
 * back can tell which picture it got and how many were skipped. Game pictures are put together in
 * server-side pixmaps, carry no stamp and reach the window in one copy. The calls that touch the
 * window do nothing unless ok().
 */
#include "platform/fake/x11_client.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/x11_util.h"

namespace platform::fake {

// Writes w * h pixels as 0xRRGGBB. They depend only on n, w and h, so the same number gives the
// same picture again.
void moving_picture(uint64_t n, int w, int h, std::vector<uint32_t>* out) {
  auto& px = *out;
  px.resize(size_t(w) * size_t(h));
  // Diagonal bands that move with n, and a bright bar sweeping across.
  const int bar = std::max(w / 10, 4);
  // The bar moves 8 pixels a picture and wraps at w - bar: at 640 wide it is 64 pixels, and
  // picture 73 puts it at 584 % 576 = 8. The max keeps the divisor above 0 in very narrow
  // pictures.
  const int bar_x = int((n * 8) % uint64_t(std::max(w - bar, 1)));
  for (int y = 0; y < h; ++y) {
    uint32_t* row = px.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) {
      // Bands are 32 pixels wide and shift left by 4 a picture, so they repeat every 16 pictures.
      const uint32_t v = uint32_t((x + y + int(n * 4)) / 32 % 2 ? 0x30 : 0x60);
      row[x] = (v << 16) | ((v / 2) << 8) | (v / 3);
    }
    if (y >= h / 3 && y < 2 * h / 3)
      for (int x = bar_x; x < std::min(bar_x + bar, w); ++x) row[x] = 0xF0E040;
  }
  // Stamped last, so that nothing drawn above can cover it.
  stamp_picture_number(n, w, h, px.data(), size_t(w));
}

namespace {

// The side of a stamp block in pixels. Writer and reader both derive it from the size, so the
// reader must be given the width and height the stamp was made with.
int number_block(int width, int height) { return std::clamp(std::min(width / (2 * kPictureNumberBits), height), 1, 8); }

}  // namespace

// Each bit takes two blocks, the bit and then its opposite, lowest bit first: n = 2 begins black,
// white, white, black. Bits of n above kPictureNumberBits are dropped. Here pitch counts pixels;
// in read_picture_number it counts bytes.
void stamp_picture_number(uint64_t n, int w, int h, uint32_t* px, size_t pitch) {
  if (w <= 0 || h <= 0) return;
  const int b = number_block(w, h);
  // A picture too narrow for all the blocks gets those that fit, and read_picture_number then
  // returns nothing for it.
  for (int i = 0; i < 2 * kPictureNumberBits && (i + 1) * b <= w; ++i) {
    const bool bit = (n >> (i / 2)) & 1;
    const uint32_t v = (bit != (i % 2 == 1)) ? 0xFFFFFF : 0x000000;
    for (int y = 0; y < std::min(b, h); ++y)
      for (int x = i * b; x < (i + 1) * b; ++x) px[size_t(y) * pitch + size_t(x)] = v;
  }
}

std::optional<uint32_t> read_picture_number(const uint8_t* bgrx, size_t pitch, int w, int h) {
  if (!bgrx || w <= 0 || h <= 0) return std::nullopt;
  const int b = number_block(w, h);
  if (2 * kPictureNumberBits * b > w) return std::nullopt;
  // A block reads as on or off only when all three of its colours agree.
  auto block = [&](int i) -> int {
    // Samples the middle of the block, away from blurred edges: with b = 8, block 3 is read at
    // column 28, row 4.
    const uint8_t* p = bgrx + size_t(b / 2) * pitch + (size_t(i) * size_t(b) + size_t(b / 2)) * 4;
    // Values from 64 to 191 count as neither, so a smeared block makes the read fail instead of
    // giving a wrong number.
    const bool on = p[0] >= 192 && p[1] >= 192 && p[2] >= 192, off = p[0] < 64 && p[1] < 64 && p[2] < 64;
    return on ? 1 : off ? 0 : -1;
  };
  uint32_t n = 0;
  for (int bit = 0; bit < kPictureNumberBits; ++bit) {
    const int a = block(2 * bit), c = block(2 * bit + 1);
    // A pair must hold opposites; a plain black or white area gives equal blocks and so no number.
    if (a < 0 || c < 0 || a == c) return std::nullopt;
    n |= uint32_t(a) << bit;
  }
  return n;
}

// Counts the pictures missed between two numbers, also across the wrap: 5 to 8 is a step of 3, so
// 2 were skipped, and the highest number to 0 is a step of 1, so none. The same number twice gives
// 0, and whole turns of the counter cannot be seen.
uint32_t picture_numbers_skipped(uint32_t from, uint32_t to) {
  constexpr uint32_t mask = (1u << kPictureNumberBits) - 1;
  const uint32_t step = (to - from) & mask;
  return step == 0 ? 0 : step - 1;
}

namespace {

constexpr int kTile = 512;

// The state must not be 0, since shifts and xors of 0 stay 0 for good.
uint64_t xorshift(uint64_t& state) {
  state ^= state << 13, state ^= state >> 7, state ^= state << 17;
  return state;
}

// A landscape on a kTile x kTile tile that wraps at its edges: heights from
// five octaves of value noise (hills down to 8-pixel bumps), lit from the left
// and coloured as water, sand, grass, rock and snow, with a fine grain on top,
// so that no part of it is flat and a pan of it is found by motion search.
std::vector<uint32_t> landscape_tile() {
  std::vector<float> height(size_t(kTile) * kTile, 0.f);
  // A constant seed gives the same tile on every run.
  uint64_t state = 0x243F6A8885A308D3ull;
  // Takes the top 24 bits, which a float holds exactly, so the result stays below 1.
  auto unit = [&] { return float(xorshift(state) >> 40) / float(1 << 24); };
  float amp = 0.5f;
  // The weights run from 0.5 down to 0.03125 and add up to 0.96875, so heights stay between 0 and
  // 1 and the colour limits below can be constants.
  for (int cell = 128; cell >= 8; cell /= 2, amp *= 0.5f) {
    const int n = kTile / cell;
    std::vector<float> lattice(size_t(n) * n);
    for (auto& v : lattice) v = unit();
    // The modulo joins the last cell to the first: with cells of 128, n is 4 and corner 4 is
    // corner 0. Without it the tile would show seams.
    auto at = [&](int i, int j) { return lattice[size_t(j % n) * n + size_t(i % n)]; };
    for (int y = 0; y < kTile; ++y) {
      float fy = float(y % cell) / float(cell);
      // Smoothstep flattens the blend at both ends of a cell, which avoids creases along the
      // lattice lines.
      fy = fy * fy * (3 - 2 * fy);
      for (int x = 0; x < kTile; ++x) {
        float fx = float(x % cell) / float(cell);
        fx = fx * fx * (3 - 2 * fx);
        const int cx = x / cell, cy = y / cell;
        const float top = at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx;
        const float bottom = at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx;
        height[size_t(y) * kTile + size_t(x)] += amp * (top * (1 - fy) + bottom * fy);
      }
    }
  }
  std::vector<uint32_t> px(height.size());
  for (int y = 0; y < kTile; ++y) {
    for (int x = 0; x < kTile; ++x) {
      const float h = height[size_t(y) * kTile + size_t(x)];
      // The rise from the pixel on the left; column 0 looks at column 511, so the light has no
      // seam either.
      const float slope = h - height[size_t(y) * kTile + size_t((x + kTile - 1) % kTile)];
      float r, g, b;
      if (h < 0.40f) {
        r = 20, g = 60 + 200 * h, b = 120 + 200 * h;
      } else if (h < 0.44f) {
        r = 196, g = 180, b = 128;
      } else if (h < 0.62f) {
        // This band is 0.18 high, so the factor 5 spans 0 to 0.9: the colour goes from (40, 150,
        // 40) to about (94, 78, 40).
        r = 40 + 60 * (h - 0.44f) * 5, g = 150 - 80 * (h - 0.44f) * 5, b = 40;
      } else if (h < 0.74f) {
        r = g = b = 110 + 100 * (h - 0.62f);
      } else {
        r = g = b = 235;
      }
      // A rise or fall of about 0.017 per pixel already reaches the limit.
      const float light = std::clamp(1.0f + 24.0f * slope, 0.6f, 1.4f);
      const float grain = float(int(xorshift(state) % 17) - 8);
      // Clamped so that a bright value cannot spill into the next channel when shifted: 235 * 1.4
      // is 329.
      auto channel = [&](float v) { return uint32_t(std::clamp(v * light + grain, 0.0f, 255.0f)); };
      px[size_t(y) * kTile + size_t(x)] = channel(r) << 16 | channel(g) << 8 | channel(b);
    }
  }
  return px;
}

}  // namespace

// The window, gc and pixmaps are server-side ids that this struct does not free; destroy() does
// that while the connection is still open.
struct X11TestWindow::Impl {
  std::unique_ptr<x11::Connection> x;
  Window window = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
  std::vector<uint32_t> picture;  // the client-side picture put_picture sends
  // put_game_picture's: the landscape tile, the picture drawn before it is
  // copied to the window whole (so the window never shows half a picture),
  // and the sparks' pixels.
  Pixmap tile = 0, back = 0;
  std::vector<uint32_t> sparks;
};

X11TestWindow::X11TestWindow(const std::string& display, Options o) : impl_(std::make_unique<Impl>()) {
  impl_->x = std::make_unique<x11::Connection>(display);
  // The window stays 0 here, so ok() is false and later calls do nothing.
  if (!impl_->x->ok()) return;
  Display* d = impl_->x->get();
  XSetWindowAttributes a{};
  a.background_pixel = o.rgb;
  // StructureNotifyMask brings the MapNotify that the wait below looks for.
  a.event_mask = ExposureMask | StructureNotifyMask;
  impl_->window =
      XCreateWindow(d, impl_->x->root(), o.x, o.y, static_cast<unsigned>(o.width), static_cast<unsigned>(o.height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  impl_->width = o.width;
  impl_->height = o.height;
  if (!o.title.empty()) {
    XChangeProperty(d, impl_->window, impl_->x->atom("_NET_WM_NAME"), impl_->x->atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title.data()), static_cast<int>(o.title.size()));
    XStoreName(d, impl_->window, o.title.c_str());
  }
  if (o.pid != 0) {
    // Xlib takes format 32 data as an array of long, 8 bytes each on 64-bit Linux, so the pid must
    // be widened first.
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
      // Sends the map request and waits for the server; False keeps the queued events, which may
      // include the MapNotify.
      XSync(d, False);
      XWindowAttributes wa;
      if (XGetWindowAttributes(d, impl_->window, &wa) && wa.map_state == IsViewable) break;
    }
    // Drawn only after the map, because the server need not keep what is drawn in an unmapped
    // window.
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
    // The multiplier spreads neighbouring numbers far apart, so their noise differs; the 1 keeps
    // the state from being 0 for n = 0.
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = size_t(w) * size_t(band_y); i < size_t(w) * size_t(band_y + band_h); ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      px[i] = uint32_t(state) & 0xFFFFFF;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  if (!img) return;
  // Rows outside the band keep what the window last showed, so a noisy run has to begin with n = 0
  // to send the whole picture.
  if (noisy && n > 0)
    XPutImage(d, impl_->window, impl_->gc, img, 0, band_y, 0, band_y, static_cast<unsigned>(w),
              static_cast<unsigned>(band_h));
  else
    XPutImage(d, impl_->window, impl_->gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // XDestroyImage frees the data pointer, and these pixels belong to a vector.
  img->data = nullptr;  // ours, not Xlib's
  XDestroyImage(img);
  sync();
}

// Draws landscape, sprites, status bar and sparks in that order into the back pixmap, each over
// the one before. Positions come from n and the size alone, so numbers may be skipped or repeated.
void X11TestWindow::put_game_picture(uint64_t n) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  const int w = impl_->width, h = impl_->height;
  const unsigned depth = static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d)));
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  auto put_pixels = [&](Drawable to, uint32_t* px, int pw, int ph, int x, int y) {
    XImage* img = XCreateImage(d, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(px), static_cast<unsigned>(pw),
                               static_cast<unsigned>(ph), 32, pw * 4);
    if (!img) return;
    XPutImage(d, to, impl_->gc, img, 0, 0, x, y, static_cast<unsigned>(pw), static_cast<unsigned>(ph));
    img->data = nullptr;  // ours, not Xlib's
    XDestroyImage(img);
  };
  // Made at the first call and kept until destroy(), so later pictures move the landscape without
  // sending its pixels again.
  if (!impl_->tile) {
    impl_->tile = XCreatePixmap(d, impl_->window, kTile, kTile, depth);
    std::vector<uint32_t> px = landscape_tile();
    put_pixels(impl_->tile, px.data(), kTile, kTile, 0, 0);
  }
  if (!impl_->back)
    impl_->back = XCreatePixmap(d, impl_->window, static_cast<unsigned>(w), static_cast<unsigned>(h), depth);
  const double t = static_cast<double>(n);
  // The camera: a steady pan with a slow sway.
  const int ox = static_cast<int>(std::lround(t * 4 + 60 * std::sin(t / 97)));
  const int oy = static_cast<int>(std::lround(t * 1.5 + 40 * std::sin(t / 131)));
  XSetFillStyle(d, impl_->gc, FillTiled);
  XSetTile(d, impl_->gc, impl_->tile);
  // The tile moves against the camera. C++ keeps the sign in %, so the second step brings the
  // origin into 0 to 511: ox = 5 gives -5 + 512 = 507.
  XSetTSOrigin(d, impl_->gc, ((-ox) % kTile + kTile) % kTile, ((-oy) % kTile + kTile) % kTile);
  XFillRectangle(d, impl_->back, impl_->gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // The bar below and fill_rect share this gc and would otherwise paint with the tile.
  XSetFillStyle(d, impl_->gc, FillSolid);
  // The sprites, each on a path of its own across the whole picture.
  for (int i = 0; i < 12; ++i) {
    // Six sizes, from 80 to 160 pixels at 1920 wide, capped so that a sprite fits both the picture
    // and the tile.
    const int s = std::min({w / 24 + (w / 120) * (i % 6), w, h, kTile});
    const double a = t * (0.011 + 0.003 * i) + i, b = t * (0.017 + 0.002 * i) + 2 * i;
    // 1 + sin runs from 0 to 2, so x runs from 0 to w - s and the sprite stays inside.
    const int x = static_cast<int>((w - s) / 2.0 * (1 + std::sin(a)));
    const int y = static_cast<int>((h - s) / 2.0 * (1 + std::cos(b)));
    // XCopyArea does not wrap, so the modulo keeps the whole source square within the tile.
    XCopyArea(d, impl_->tile, impl_->back, impl_->gc, (i * 97) % (kTile - s + 1), (i * 181) % (kTile - s + 1),
              static_cast<unsigned>(s), static_cast<unsigned>(s), x, y);
  }
  // A status bar whose gauge rises and falls.
  const int bar = std::max(h / 24, 1);
  XSetForeground(d, impl_->gc, 0x101820);
  XFillRectangle(d, impl_->back, impl_->gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(bar));
  XSetForeground(d, impl_->gc, 0xD03030);
  // The gauge swings between a tenth and all of a third of the width: 40 to 400 pixels at 1200
  // wide.
  XFillRectangle(d, impl_->back, impl_->gc, bar, bar / 4,
                 static_cast<unsigned>(std::max(1.0, (w / 3.0) * (0.55 + 0.45 * std::sin(t / 40)))),
                 static_cast<unsigned>(std::max(bar / 2, 1)));
  // The sparks: fresh noise on an eighth of the width and height.
  const int sw = std::max(w / 8, 1), sh = std::max(h / 8, 1);
  impl_->sparks.resize(size_t(sw) * size_t(sh));
  uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
  for (auto& p : impl_->sparks) p = uint32_t(xorshift(state)) & 0xFFFFFF;
  put_pixels(impl_->back, impl_->sparks.data(), sw, sh, w - sw - bar, h - sh - bar);
  XCopyArea(d, impl_->back, impl_->window, impl_->gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
  sync();
}

void X11TestWindow::resize(int width, int height) {
  if (!ok()) return;
  XResizeWindow(impl_->x->get(), impl_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (impl_->back) XFreePixmap(impl_->x->get(), impl_->back);  // put_game_picture makes one of the new size
  impl_->back = 0;
  // The next pictures use the size asked for here; nothing is redrawn now.
  impl_->width = width;
  impl_->height = height;
  sync();
}

void X11TestWindow::focus() {
  if (!ok()) return;
  // The server answers with BadMatch if the window is not viewable, as after unmap().
  XSetInputFocus(impl_->x->get(), impl_->window, RevertToParent, CurrentTime);
  sync();
}

void X11TestWindow::unmap() {
  if (!ok()) return;
  XUnmapWindow(impl_->x->get(), impl_->window);
  sync();
}

// A second call, such as the destructor's after an explicit one, stops at ok() because the window
// is 0 by then.
void X11TestWindow::destroy() {
  if (!ok()) return;
  Display* d = impl_->x->get();
  if (impl_->gc) XFreeGC(d, impl_->gc);
  impl_->gc = nullptr;
  for (Pixmap* p : {&impl_->tile, &impl_->back}) {
    if (*p) XFreePixmap(d, *p);
    *p = 0;
  }
  XDestroyWindow(d, impl_->window);
  impl_->window = 0;
  XSync(d, False);
  impl_->x->take_error();
}

void X11TestWindow::set_hidden(bool hidden) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  unsigned long state = impl_->x->atom("_NET_WM_STATE_HIDDEN");
  // A count of 0 leaves the property in place but empty. Replacing it also drops other states it
  // held.
  XChangeProperty(d, impl_->window, impl_->x->atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&state), hidden ? 1 : 0);
  sync();
}

void X11TestWindow::set_workspace(uint32_t workspace) {
  if (!ok()) return;
  unsigned long v = workspace;
  XChangeProperty(impl_->x->get(), impl_->window, impl_->x->atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&v), 1);
  sync();
}

void X11TestWindow::act_as_window_manager(const std::vector<int64_t>& clients, int64_t active) {
  if (!ok()) return;
  Display* d = impl_->x->get();
  unsigned long self = impl_->window;
  Atom check = impl_->x->atom("_NET_SUPPORTING_WM_CHECK");
  // Root and window both name this window: clients follow the root's property and check that the
  // window points to itself, which tells a running window manager from a leftover property.
  XChangeProperty(d, impl_->x->root(), check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  XChangeProperty(d, impl_->window, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  // Widened to long, as format 32 needs.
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

// Errors arrive later than the requests that cause them; waiting for the server first lets
// take_error() pick them up here and not in some later call.
void X11TestWindow::sync() {
  if (!impl_->x || !impl_->x->ok()) return;
  XSync(impl_->x->get(), False);
  impl_->x->take_error();
}

}  // namespace platform::fake
