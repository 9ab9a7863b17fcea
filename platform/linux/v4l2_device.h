#pragma once
// One open V4L2 video-capture node in plain V4L2: its current format and frame
// rate, the modes it lists, setting a mode, and streaming through mmap buffers.
// A failing system call answers as an Hr of 0x8007xxxx (the errno) with the
// call's name; what a failure means to a reader is for the caller to say. The
// system calls go through the Io it was given. Not thread-safe: its owner
// serializes the calls.

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/v4l2_io.h"
#include "platform/status.h"

namespace platform::mf::v4l2 {

HRESULT from_errno(int e);
// "<what>: <strerror>", with from_errno's code.
Hr errno_status(const char* what, int e);
// ioctl, tried again while it is interrupted.
int xioctl(Io& io, int fd, unsigned long request, void* arg);

// A mode the node lists: a pixel format, a picture size and a frame rate
// (rate_num / rate_den frames a second).
struct Mode {
  uint32_t pixel_format = 0;
  uint32_t width = 0, height = 0;
  uint32_t rate_num = 0, rate_den = 0;
};

// What one dequeue gave.
struct Dequeued {
  enum class Got {
    Nothing,  // no picture within the wait, or the call was interrupted
    Picture,  // `data`, `size` and `timestamp` hold it; requeue() gives the buffer back
    Damaged,  // the driver flagged the buffer; requeue() gives it back
    Unknown,  // the driver returned a buffer it was never given
    Gone,     // the node stopped delivering (unplugged, or an I/O failure)
    Failed,   // `error` says which call failed
  };
  Got got = Got::Nothing;
  Hr error;
  const uint8_t* data = nullptr;  // the mapped buffer, valid until requeue()
  size_t size = 0;
  int64_t timestamp = 0;  // the driver's time of the picture, in 100-ns units
  v4l2_buffer buffer{};
};

class Device {
 public:
  Device(int fd, std::shared_ptr<Io> io) : fd_(fd), io_(std::move(io)) {}
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Stops streaming and closes the node; later calls find it closed.
  void close();

  // The current format (G_FMT); nothing when it cannot be read.
  std::optional<v4l2_pix_format> current_format();
  // The current frame rate (G_PARM) as {num, den} frames a second; {0, 0} when
  // the node does not say.
  std::pair<uint32_t, uint32_t> current_rate();

  // The listed modes of every format `wanted` takes, in the node's order: each
  // frame size (a stepwise range gives its largest size and the common sizes
  // inside it) with each listed frame interval (a range gives its fastest and
  // slowest ends). A format that lists no sizes gives `current`'s size when it is
  // `current`'s format; a size of `current`'s format that lists no rates gives
  // the current rate (`rate_num`/`rate_den`) when that is known.
  std::vector<Mode> modes(const std::function<bool(uint32_t pixel_format)>& wanted, const v4l2_pix_format& current,
                          uint32_t rate_num, uint32_t rate_den);

  // S_FMT; the format the driver answered with. Stop streaming first.
  Outcome<v4l2_pix_format> set_format(uint32_t pixel_format, uint32_t width, uint32_t height);
  // S_PARM for `num`/`den` frames a second; a device with a fixed rate refuses,
  // which is not an error. current_rate() afterwards says what is in force.
  void set_rate(uint32_t num, uint32_t den);

  bool streaming() const { return streaming_; }
  // REQBUFS: asks for `count` mmap buffers; how many the driver granted.
  Outcome<uint32_t> request_buffers(uint32_t count);
  // Maps and queues every granted buffer and turns streaming on; undone on failure.
  Hr start_streaming(uint32_t granted);
  // Streaming off, buffers unmapped and handed back (REQBUFS 0).
  void stop_streaming();

  // Waits up to `wait_ms` for a picture and dequeues it.
  Dequeued dequeue(int wait_ms);
  // Gives a dequeued buffer back to the driver.
  void requeue(Dequeued& d);

 private:
  struct Mapped {
    void* start = MAP_FAILED;
    size_t length = 0;
  };

  void add_rates(std::vector<Mode>& out, uint32_t pixel_format, uint32_t w, uint32_t h, const v4l2_pix_format& current,
                 uint32_t rate_num, uint32_t rate_den);

  int fd_;
  std::shared_ptr<Io> io_;
  bool streaming_ = false;
  bool requested_ = false;
  std::vector<Mapped> mapped_;
};

}  // namespace platform::mf::v4l2
