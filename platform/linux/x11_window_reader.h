#pragma once
// Reads one X11 window's pictures: the window is redirected off screen with
// XComposite (so its contents stay readable when covered), its backing pixmap
// is read with XShm into shared memory, and XDamage says when it changed. The
// reader owns its own X connection; one thread uses it at a time.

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
  };

  static Outcome<std::unique_ptr<WindowReader>> open(const std::string& display, uint64_t window);
  ~WindowReader();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // Waits up to timeout_ms for changes (0: only looks).
  Events wait(int timeout_ms);

  // Copies the current picture as BGRA (alpha 255) into dst, which holds
  // height() rows of dst_pitch bytes. Fails when the window went away or
  // changed size under the read (call wait() to learn the new size).
  Status read_bgra(uint8_t* dst, uint32_t dst_pitch);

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
