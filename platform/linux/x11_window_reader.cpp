/*
 * Captures the picture of one X window, even while other windows cover it. Opening a reader
 * redirects the window into an off-screen pixmap and subscribes to its damage. The caller then
 * alternates wait(), which turns queued X events into size, damage and closed flags, with
 * read_bgra or read_into, which fetch the pixmap's pixels. The reads use the size that wait() last
 * stored and mark their place in the request stream, so wait() can skip drawing they already hold.
 * Requests without a reply are followed by a sync before their errors are taken.
 */
#include "platform/linux/x11_window_reader.h"

#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/gpu_internal.h"
#include "platform/linux/x11_util.h"

namespace platform::x11 {

namespace {

// Copies a row of BGRX pixels as BGRA with alpha 255, two pixels at a time
// (as fast as a plain copy; one pixel at a time is about twice as slow).
void copy_opaque(const uint8_t* __restrict src, uint8_t* __restrict out, size_t bytes) {
  // The mask sets the top byte of each 32-bit half, which is the fourth byte in little-endian
  // memory: 10 20 30 00 becomes 10 20 30 FF. The length must be a multiple of 4; three pixels, 12
  // bytes, take one double step here and one single step below.
  size_t x = 0;
  for (; x + 8 <= bytes; x += 8) {
    uint64_t two;
    std::memcpy(&two, src + x, 8);
    two |= 0xFF000000FF000000ull;
    std::memcpy(out + x, &two, 8);
  }
  for (; x < bytes; x += 4) {
    uint32_t one;
    std::memcpy(&one, src + x, 4);
    one |= 0xFF000000u;
    std::memcpy(out + x, &one, 4);
  }
}

constexpr HRESULT E_WINDOW_GONE = static_cast<HRESULT>(0x80070578u);
// Also returned when the window has no size or when fetching the pixels fails.
constexpr HRESULT E_SIZE_CHANGED = static_cast<HRESULT>(0x8007000Du);
}  // namespace

struct WindowReader::Impl {
  std::shared_ptr<Connection> x;  // shared with the pictures made on it
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool redirected = false;
  Pixmap pixmap = 0;
  Damage damage = 0;
  // First event number of the damage extension, assigned by the server; wait() adds XDamageNotify
  // to it to recognise the events.
  int damage_event = 0;
  bool use_shm = false;
  // The shared-memory image keeps a pointer to this record, so it has to stay in place for as long
  // as the image exists.
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  int image_w = 0, image_h = 0;
  int wake_pipe[2] = {-1, -1};
  // Set by wait() and never reset; from then on the reads fail at once.
  bool closed = false;
  // Damage events generated before the server handled this request of ours
  // (the last read) describe drawing that read already holds.
  unsigned long read_serial = 0;
  int band_end = 0;  // where the bands of a whole-window drawing reached; 0: none under way

  // Also cleans up after an open() that failed half way, so each resource is released only if it
  // was obtained. The X resources are freed explicitly because pictures may keep the connection
  // open after the reader is gone. Errors about a window that has already vanished are collected
  // and dropped at the end.
  ~Impl() {
    drop_image();
    if (x && x->ok()) {
      if (damage) XDamageDestroy(x->get(), damage);
      if (pixmap) XFreePixmap(x->get(), pixmap);
      if (redirected && !closed) XCompositeUnredirectWindow(x->get(), window, CompositeRedirectAutomatic);
      x->sync();
      x->take_error();
    }
    for (int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }

  // Relies on use_shm still having the value it had when the image was made. The sync lets the
  // server detach before the local mapping goes.
  void drop_image() {
    if (!image) return;
    if (use_shm) {
      XShmDetach(x->get(), &shm);
      x->sync();
      XDestroyImage(image);  // frees the XImage record; the data is the segment
      shmdt(shm.shmaddr);
    } else {
      XDestroyImage(image);
    }
    image = nullptr;
  }

  // Prepares the reusable image for read_bgra. Success does not imply an image: without shared
  // memory it stays null, and read_bgra fetches a fresh one with XGetImage.
  bool make_image(int w, int h) {
    drop_image();
    if (use_shm) {
      image = XShmCreateImage(x->get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                              static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (!image) return false;
      shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
      if (shm.shmid < 0) {
        XDestroyImage(image);
        image = nullptr;
        return false;
      }
      shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
      // Marked for removal at once: it goes when both sides detach, even if we crash.
      shmctl(shm.shmid, IPC_RMID, nullptr);
      // Tested only after the removal mark, so that a failed shmat leaves no segment behind.
      if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
        // The field holds shmat's error value here, not memory, and is cleared before the image is
        // destroyed.
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
        return false;
      }
      shm.readOnly = False;
      x->take_error();
      XShmAttach(x->get(), &shm);
      // The attach request has no reply, so a refusal becomes visible only after this round trip.
      x->sync();
      if (x->take_error() != 0) {
        shmdt(shm.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
        use_shm = false;  // e.g. a server on another machine: fall back to plain reads
        return true;
      }
    }
    image_w = w;
    image_h = h;
    return true;
  }

  // Names the window's current backing pixmap (a new one after each resize).
  bool name_pixmap() {
    // A named pixmap keeps the size and content it had when named, so it has to be replaced after
    // a resize. Naming fails for a window that is not viewable; pixmap is then 0 and the reads try
    // again.
    if (pixmap) XFreePixmap(x->get(), pixmap);
    pixmap = 0;
    x->take_error();
    pixmap = XCompositeNameWindowPixmap(x->get(), window);
    x->sync();
    if (x->take_error() != 0) {
      pixmap = 0;
      return false;
    }
    return true;
  }
};

namespace {
// The server's damage record is emptied with the read (the reports do not
// depend on it; this keeps it small), and what was drawn before the read is
// not reported again.
void begin_read(WindowReader::Impl& m) {
  Display* d = m.x->get();
  if (m.damage) XDamageSubtract(d, m.damage, None, None);
  // This is the serial the next request will get, so the image request must follow directly. With
  // a value of 120, an event stamped 119 was generated before the read and one stamped 120 or
  // later is reported.
  m.read_serial = NextRequest(d);
}
}  // namespace

WindowReader::WindowReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowReader::~WindowReader() = default;

// Builds the reader step by step; on an early return the destructor of Impl undoes what was done
// so far.
Outcome<std::unique_ptr<WindowReader>> WindowReader::open(const std::string& display, uint64_t window) {
  auto impl = std::make_unique<Impl>();
  impl->x = std::make_shared<Connection>(display);
  if (!impl->x->ok()) return {Hr(static_cast<HRESULT>(0x8007001Fu), "no X display to capture from"), nullptr};
  Display* d = impl->x->get();
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(d, &ev, &err) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    return {Hr(E_NOTIMPL, "the X server cannot redirect windows (XComposite 0.2 or later)"), nullptr};
  if (!XDamageQueryExtension(d, &impl->damage_event, &err))
    return {Hr(E_NOTIMPL, "the X server does not report damage (XDamage)"), nullptr};
  impl->use_shm = XShmQueryExtension(d);
  impl->window = static_cast<Window>(window);

  XWindowAttributes a;
  impl->x->take_error();
  // The range is tested on the full 64-bit value, as the conversion to a window id could otherwise
  // drop the upper bits on some platforms.
  if (window == 0 || window > 0xFFFFFFFFull || !XGetWindowAttributes(d, impl->window, &a) || impl->x->take_error() != 0)
    return {Hr(E_WINDOW_GONE, "Invalid window handle."), nullptr};
  if (a.c_class == InputOnly) return {Hr(E_INVALIDARG, "the window has no picture (input only)"), nullptr};
  impl->visual = a.visual;
  impl->depth = a.depth;
  if (impl->depth != 24 && impl->depth != 32)
    return {Hr(E_NOTIMPL, "only 24- and 32-bit windows can be captured"), nullptr};

  // Brings the configure, map and destroy events that wait() depends on.
  XSelectInput(d, impl->window, StructureNotifyMask);
  // In automatic mode the server goes on painting the window to the screen while its content lives
  // in the off-screen pixmap.
  XCompositeRedirectWindow(d, impl->window, CompositeRedirectAutomatic);
  impl->x->sync();
  if (impl->x->take_error() != 0) return {Hr(E_WINDOW_GONE, "the window could not be redirected"), nullptr};
  impl->redirected = true;
  // Every drawing request is reported (no subtract is needed to hear the next
  // one), each event carrying the serial that orders it against our reads.
  impl->damage = XDamageCreate(d, impl->window, XDamageReportRawRectangles);
  impl->x->sync();
  if (impl->x->take_error() != 0) return {Hr(E_WINDOW_GONE, "the window's damage could not be watched"), nullptr};
  // An unmapped window has no pixmap to name yet; wait() does it on MapNotify, or else the first
  // read tries.
  if (a.map_state == IsViewable && !impl->name_pixmap())
    return {Hr(E_WINDOW_GONE, "the window's picture could not be named"), nullptr};
  // Non-blocking on both ends: wait() can read until the pipe is empty, and wake() cannot hang on
  // a full one.
  if (pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {Hr(E_FAIL, "no wake-up pipe"), nullptr};

  std::unique_ptr<WindowReader> r(new WindowReader(std::move(impl)));
  r->width_ = a.width;
  r->height_ = a.height;
  return {Hr(), std::move(r)};
}

WindowReader::Events WindowReader::wait(std::chrono::microseconds timeout) {
  Events out;
  Impl& m = *impl_;
  if (m.closed) {
    out.closed = true;
    return out;
  }
  Display* d = m.x->get();
  // Events already in Xlib's queue do not make the socket readable, so polling without this check
  // could sleep while work is waiting.
  if (XPending(d) == 0 && timeout.count() > 0) {
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {m.wake_pipe[0], POLLIN, 0}};
    const auto us = timeout.count();
    // Splits microseconds into seconds and nanoseconds: 2,500,000 becomes 2 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
    ppoll(fds, 2, &ts, nullptr);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Empties the pipe, so several wake() calls before this point end a single wait.
      while (read(m.wake_pipe[0], buf, sizeof buf) > 0) {
      }
    }
  }
  // Only noted inside the loop, so a burst of resize events costs one naming after the queue is
  // empty.
  bool need_pixmap = false;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == m.damage_event + XDamageNotify) {
      const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(e).area;
      // Recognises a picture drawn as full-width strips from top to bottom. In a window 900 rows
      // high, strips ending at 300, 600 and 900 follow on from each other, and the last one
      // completes the picture. A rectangle that does not fit the sequence sets band_end back to 0.
      const bool band = a.x == 0 && a.width == width_ && (a.y == 0 || a.y == m.band_end);
      m.band_end = band ? a.y + a.height : 0;
      const bool completed = band && m.band_end >= height_;
      if (completed) m.band_end = 0;
      // Drawing the last read already holds is not reported again (wrap-safe
      // "serial < read_serial"), yet a band of it still carries on the
      // picture arriving: the bands after the read belong to the same one.
      if (static_cast<long>(e.xany.serial - m.read_serial) < 0) continue;
      out.damaged = true;
      // The last reported event decides: a complete picture followed in the queue by the first
      // strip of the next is not reported as complete.
      out.completed = completed;
    } else if (e.type == ConfigureNotify && e.xconfigure.window == m.window) {
      if (e.xconfigure.width != width_ || e.xconfigure.height != height_) {
        width_ = e.xconfigure.width;
        height_ = e.xconfigure.height;
        out.resized = true;
      }
      need_pixmap = true;
    } else if (e.type == MapNotify && e.xmap.window == m.window) {
      need_pixmap = true;
      // The pixmap is new after mapping, so its content counts as changed even without a damage
      // event.
      out.damaged = true;
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == m.window) {
      m.closed = true;
    }
  }
  if (need_pixmap && !m.closed) {
    // A window destroyed without us hearing (the event may still be on its way)
    // shows up as an error here.
    if (!m.name_pixmap()) {
      XWindowAttributes a;
      // Failing to name the pixmap is not enough to call the window closed, since a window that is
      // merely unmapped fails there too.
      if (!XGetWindowAttributes(d, m.window, &a) || m.x->take_error() != 0) m.closed = true;
    }
  }
  out.drawing = m.band_end > 0;
  out.drawn_rows = m.band_end;
  out.closed = m.closed;
  return out;
}

// Holds its own share of the connection, so a picture can outlive its reader and still detach
// properly.
struct WindowReader::Picture::Impl {
  std::shared_ptr<Connection> x;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  ~Impl() {
    if (!image) return;
    XShmDetach(x->get(), &shm);
    // Sends the detach without waiting for the server; the segment goes once both sides have let
    // go.
    XFlush(x->get());
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
  }
};

WindowReader::Picture::Picture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowReader::Picture::~Picture() = default;
uint8_t* WindowReader::Picture::data() const { return reinterpret_cast<uint8_t*>(impl_->image->data); }
uint32_t WindowReader::Picture::pitch() const { return static_cast<uint32_t>(impl_->image->bytes_per_line); }
int32_t WindowReader::Picture::width() const { return impl_->image->width; }
int32_t WindowReader::Picture::height() const { return impl_->image->height; }

std::shared_ptr<WindowReader::Picture> WindowReader::new_picture(int32_t w, int32_t h) {
  Impl& m = *impl_;
  const Visual* v = m.visual;
  // The pixels are handed out in place without conversion, so only shared memory with the BGRX
  // masks will do. A null result leaves read_bgra usable.
  if (!m.use_shm || w <= 0 || h <= 0 || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF)
    return nullptr;
  Display* d = m.x->get();
  auto p = std::make_unique<Picture::Impl>();
  p->x = m.x;
  // The image keeps the address of this record. It belongs to the heap-allocated Impl, so moving
  // the owning pointer later does not disturb it.
  XImage* image = XShmCreateImage(d, m.visual, static_cast<unsigned>(m.depth), ZPixmap, nullptr, &p->shm,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!image) return nullptr;
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
    XDestroyImage(image);
    return nullptr;
  }
  p->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
  if (p->shm.shmid < 0) {
    XDestroyImage(image);
    return nullptr;
  }
  p->shm.shmaddr = static_cast<char*>(shmat(p->shm.shmid, nullptr, 0));
  shmctl(p->shm.shmid, IPC_RMID, nullptr);  // goes when both sides detach
  if (p->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    XDestroyImage(image);
    return nullptr;
  }
  image->data = p->shm.shmaddr;
  p->shm.readOnly = False;
  m.x->take_error();
  XShmAttach(d, &p->shm);
  m.x->sync();
  if (m.x->take_error() != 0) {
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(p->shm.shmaddr);
    return nullptr;
  }
  // Set last, because the destructor detaches only when image is set; the failures above clean up
  // by hand.
  p->image = image;
  return std::make_shared<Picture>(std::move(p));
}

// Lets the server write straight into the picture's shared segment. The fourth byte of each pixel
// stays as the server delivers it, whereas read_bgra sets it to 255.
Hr WindowReader::read_into(Picture& picture) {
  Impl& m = *impl_;
  if (m.closed) return Hr(E_WINDOW_GONE, "the window is gone");
  if (width_ <= 0 || height_ <= 0) return Hr(E_SIZE_CHANGED, "the window has no size");
  // The image fixes how much is fetched, so a picture made for an earlier size cannot be reused.
  if (picture.width() != width_ || picture.height() != height_) return Hr(E_SIZE_CHANGED, "the window changed size");
  if (!m.pixmap && !m.name_pixmap()) return Hr(E_WINDOW_GONE, "the window is not shown");
  Display* d = m.x->get();
  m.x->take_error();
  begin_read(m);
  XImage* img = picture.impl_->image;
  if (!XShmGetImage(d, m.pixmap, img, 0, 0, AllPlanes) || m.x->take_error() != 0)
    return Hr(E_SIZE_CHANGED, "the picture could not be read");
  return Hr();
}

// The target needs room for height_ rows at dst_pitch, with at least width_ * 4 bytes in each row.
Hr WindowReader::read_bgra(uint8_t* dst, uint32_t dst_pitch) {
  Impl& m = *impl_;
  if (m.closed) return Hr(E_WINDOW_GONE, "the window is gone");
  if (width_ <= 0 || height_ <= 0) return Hr(E_SIZE_CHANGED, "the window has no size");
  if (!m.pixmap && !m.name_pixmap()) return Hr(E_WINDOW_GONE, "the window is not shown");
  if (!m.image || m.image_w != width_ || m.image_h != height_) {
    if (!m.make_image(width_, height_)) return Hr(E_OUTOFMEMORY, "no memory for the picture");
  }
  Display* d = m.x->get();
  m.x->take_error();
  XImage* img = m.image;
  XImage* plain = nullptr;
  begin_read(m);
  // make_image may just have turned shared memory off, so the choice is made after it has run.
  if (m.use_shm && img) {
    if (!XShmGetImage(d, m.pixmap, img, 0, 0, AllPlanes) || m.x->take_error() != 0)
      return Hr(E_SIZE_CHANGED, "the picture could not be read");
  } else {
    plain =
        XGetImage(d, m.pixmap, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (!plain || m.x->take_error() != 0) {
      if (plain) XDestroyImage(plain);
      return Hr(E_SIZE_CHANGED, "the picture could not be read");
    }
    img = plain;
  }
  // Shared-memory images leave their masks empty: the visual has them.
  const unsigned long rm = m.visual->red_mask, gm = m.visual->green_mask, bm = m.visual->blue_mask;
  const bool bgrx =
      img->bits_per_pixel == 32 && img->byte_order == LSBFirst && rm == 0xFF0000 && gm == 0xFF00 && bm == 0xFF;
  // Moves a colour down to bit 0 and scales it to 8 bits: with a 10-bit mask, 512 becomes 512 *
  // 255 / 1023 = 127. An empty mask must return early, as counting the trailing zeros of 0 is
  // undefined.
  auto channel = [](unsigned long p, unsigned long mask) -> uint8_t {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long v = (p & mask) >> shift, max = mask >> shift;
    return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
  };
  const size_t row = static_cast<size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y) {
    // Source and target rows are stepped separately, since either may be padded beyond width_ * 4.
    const auto* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
    uint8_t* out = dst + static_cast<size_t>(y) * dst_pitch;
    if (bgrx) {
      copy_opaque(src, out, row);
    } else {
      for (int x = 0; x < width_; ++x) {
        // XGetPixel takes care of the image's byte order and pixel size, at the price of a call
        // per pixel.
        unsigned long p = XGetPixel(img, x, y);
        out[x * 4 + 0] = channel(p, bm);
        out[x * 4 + 1] = channel(p, gm);
        out[x * 4 + 2] = channel(p, rm);
        out[x * 4 + 3] = 255;
      }
    }
  }
  if (plain) XDestroyImage(plain);
  return Hr();
}

// Reports the rate of the primary mode, whichever monitor shows the window, and 0 when no mode is
// found.
uint32_t WindowReader::display_refresh_hz() const {
  auto mode = gpu::detail::read_primary_mode(impl_->x->get());
  return mode ? mode->frequency : 0;
}

// Can change from true to false after a read, when the server refuses the segment in make_image.
bool WindowReader::uses_shared_memory() const { return impl_->use_shm; }

// Ends a sleeping wait() by making the pipe readable. The write result can be ignored: a full pipe
// already holds bytes that will wake it.
void WindowReader::wake() {
  char c = 1;
  if (impl_->wake_pipe[1] >= 0) (void)!write(impl_->wake_pipe[1], &c, 1);
}

}  // namespace platform::x11
