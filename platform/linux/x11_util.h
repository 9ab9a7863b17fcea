#pragma once
// Small helpers shared by the X11 backends: a connection that owns its Display
// and catches its own protocol errors (so a window that vanished mid-call is a
// failed call, not the end of the process), property reading, and UTF-8 repair.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its status type with a macro, which would shadow platform::Status.
#undef Status

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/utf8.h"

namespace platform::x11 {

// Makes Xlib safe for several threads once per process, before the first connection.
void init_threads_once();

class Connection {
 public:
  // Opens the display named (or $DISPLAY when empty); ok() is false without one.
  explicit Connection(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* get() const { return dpy_; }
  Window root() const { return root_; }
  Atom atom(const char* name);

  // Protocol errors that arrived since the last take_error(); 0 for none. Call
  // sync() first after requests that have no reply.
  int take_error();
  void sync();

  // One property of a window, as 8-, 16- or 32-bit items (32-bit items are
  // longs, as Xlib hands them out). Nothing when absent or on an error.
  struct Property {
    Atom type = 0;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<unsigned long> items;  // format 32
  };
  std::optional<Property> property(Window w, Atom name, Atom type = AnyPropertyType, long max_items = 1 << 16);
  std::optional<unsigned long> cardinal(Window w, Atom name);

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int ext_ = 0;
};

}  // namespace platform::x11
