#pragma once
// Reads one X11 window's pictures: the window is redirected off screen with
// XComposite (so its contents stay readable when covered), its backing pixmap
// is read with XShm into shared memory, and XDamage says when it changed. The
// reader owns its own X connection; one thread uses it at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace platform::x11 {

class WindowReader {
 public:
  // What wait() saw.
  struct Events {
    bool damaged = false;  // the contents changed
    bool resized = false;  // the size changed (width()/height() are the new size)
    bool closed = false;   // the window is gone; nothing more will come
    // The window is being drawn whole in bands from the top (how Xlib sends a
    // large XPutImage) and the last band seen has not reached the bottom.
    bool drawing = false;
    // While drawing: how many rows from the top the bands have reached.
    int32_t drawn_rows = 0;
    // The last drawing seen finished a whole-window picture (one request, or
    // the bottom band of one): nothing of it is still to come.
    bool completed = false;
  };

  static Outcome<std::unique_ptr<WindowReader>> open(const std::string& display, uint64_t window);
  ~WindowReader();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // Waits up to the timeout for changes (0: only looks). Damage is reported
  // per drawing request, so a picture drawn in several requests shows up as
  // several wake-ups; damage the last read_bgra() already holds is not
  // reported again.
  Events wait(std::chrono::microseconds timeout);
  Events wait(int timeout_ms) { return wait(std::chrono::milliseconds(timeout_ms)); }

  // Copies the current picture as BGRA (alpha 255) into dst, which holds
  // height() rows of dst_pitch bytes. Fails when the window went away or
  // changed size under the read (call wait() to learn the new size).
  Hr read_bgra(uint8_t* dst, uint32_t dst_pitch);

  // A picture buffer in memory shared with the X server, which read_into()
  // fills with no copy on our side: rows of pitch() bytes, 4 bytes a pixel in
  // B G R order; the fourth byte is the window's alpha for a 32-bit window
  // and whatever the server keeps there for a 24-bit one. It may outlive the
  // reader.
  class Picture {
   public:
    ~Picture();
    uint8_t* data() const;
    uint32_t pitch() const;
    int32_t width() const;
    int32_t height() const;
    struct Impl;
    explicit Picture(std::unique_ptr<Impl> impl);

   private:
    friend class WindowReader;
    std::unique_ptr<Impl> impl_;
  };
  // A picture buffer of this size, or nothing when this server's pictures
  // cannot be read in place (no shared memory, or another pixel layout).
  std::shared_ptr<Picture> new_picture(int32_t width, int32_t height);
  // Reads the current picture into `picture` (of width() x height()); fails
  // like read_bgra().
  Hr read_into(Picture& picture);

  // The refresh rate of the display's primary output in hertz; 0 when the
  // server does not say.
  uint32_t display_refresh_hz() const;

  // True while pictures come through shared memory (false: over the socket).
  bool uses_shared_memory() const;

  // Wakes a thread blocked in wait() from another thread.
  void wake();

  struct Impl;

 private:
  explicit WindowReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace platform::x11
