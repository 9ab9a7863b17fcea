#pragma once
// A small X client for tests: one top-level window on its own connection, with
// the title and process id a window manager would read, painted one colour.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::fake {

// Picture number n of the moving picture put_picture() paints, as 0x00RRGGBB
// pixels (BGRX bytes in memory), width x height, rows top to bottom. Its
// number is written into its top rows (stamp_picture_number), so a capture of
// it tells which picture it holds.
void moving_picture(uint64_t n, int width, int height, std::vector<uint32_t>* out);

// A picture's number as a row of square blocks at its top left: each of the
// number's low kPictureNumberBits bits as a white or black block followed by
// its opposite, so that a block torn or blurred is seen rather than misread.
// Blocks are 8 pixels wide, less in a window too narrow for them (at least 1).
constexpr int kPictureNumberBits = 24;
// Writes n into 0x00RRGGBB pixels of width x height, rows `pitch` pixels apart.
void stamp_picture_number(uint64_t n, int width, int height, uint32_t* pixels, size_t pitch);
// Reads the number back from B G R x bytes, rows `pitch` bytes apart; nothing
// when the picture holds no number (or one that does not read cleanly).
std::optional<uint32_t> read_picture_number(const uint8_t* bgrx, size_t pitch, int width, int height);
// How many numbers the pictures from `from` to `to` skipped, counted modulo
// 2^kPictureNumberBits (0 when `to` follows `from` or repeats it).
uint32_t picture_numbers_skipped(uint32_t from, uint32_t to);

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
