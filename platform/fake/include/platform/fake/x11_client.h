#pragma once
// A small X client for tests: one top-level window on its own connection, with
// the title and process id a window manager would read, painted one colour.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::fake {

// Picture number n of the moving picture put_picture() paints, as 0x00RRGGBB
// pixels (BGRX bytes in memory), width x height, rows top to bottom.
void moving_picture(uint64_t n, int width, int height, std::vector<uint32_t>* out);

class X11TestWindow {
 public:
  struct Options {
    int x = 0;
    int y = 0;
    int width = 640;
    int height = 480;
    std::string title;
    uint32_t pid = 0;  // 0: _NET_WM_PID is not set
    bool map = true;
    uint32_t rgb = 0x000000;
    std::string client_machine;  // WM_CLIENT_MACHINE; empty: not set
  };

  X11TestWindow(const std::string& display, Options options);
  ~X11TestWindow();
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  bool ok() const;
  // The window's id, as the windows layer's handle.
  int64_t id() const;
  // Paints the whole window and waits until the server has done it.
  void fill(uint32_t rgb);
  // Paints a rectangle of the window.
  void fill_rect(int x, int y, int w, int h, uint32_t rgb);
  // Paints picture number n of a moving picture over the whole window with
  // one XPutImage (which Xlib sends in strips, as a real program's would be),
  // and waits until the server has done it.
  void put_picture(uint64_t n);
  // The same picture under a band of fresh noise across its middle (after the
  // first picture only the band is sent), so that an encoder spends whatever
  // bitrate it is given on it.
  void put_noisy_picture(uint64_t n);
  // Picture number n of a scene that moves like a game's: a detailed landscape
  // (a 512x512 tile, sent to the server once) panning under a drifting camera,
  // a dozen sprites cut from it crossing on paths of their own, and a small
  // patch of fresh noise (sparks) in the corner. The server draws it from a few
  // small requests, so painting it at 60 fps costs the client little; the
  // method waits until the server has done it.
  void put_game_picture(uint64_t n);
  void resize(int width, int height);
  void focus();
  void unmap();
  void destroy();
  // Marks the window hidden (minimised) the way a window manager does.
  void set_hidden(bool hidden);
  // Puts the window on a workspace (0xFFFFFFFF: on all of them).
  void set_workspace(uint32_t workspace);
  // Plays a window manager's part (workspace 0 is the current one): names this window as the manager's check
  // window and publishes the client list and the active window on the root.
  void act_as_window_manager(const std::vector<int64_t>& clients, int64_t active);
  // Waits until the server has handled every request so far.
  void sync();

  struct Impl;

 private:
  void put(uint64_t n, bool noisy);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::fake
