// One V4L2 capture node in plain V4L2: formats, modes, mmap streaming.

#include "platform/linux/v4l2_device.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform::mf::v4l2 {

// Wraps a capture node's ioctls: listing modes, setting one, and running the buffer cycle.
// Streaming goes request_buffers(), start_streaming() with the granted count, then dequeue() and
// requeue() in turn, and finally stop_streaming(), which close() also runs. The members
// `requested_`, `mapped_` and `streaming_` record how far set-up got, so that stop_streaming() can
// undo a partial start as well as a full one. Errors are carried as 0x80070000 plus the low 16
// bits of errno, so errno 19 becomes 0x80070013.
HRESULT from_errno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

Hr errno_status(const char* what, int e) { return Hr(from_errno(e), std::string(what) + ": " + std::strerror(e)); }

int xioctl(Io& io, int fd, unsigned long request, void* arg) {
  int rc;
  do rc = io.ioctl(fd, request, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

void Device::close() {
  if (fd_ < 0) return;
  // Has to run while `fd_` is still valid: stop_streaming() returns at once on a negative
  // descriptor and would leave the buffers mapped.
  stop_streaming();
  io_->close(fd_);
  fd_ = -1;
}

std::optional<v4l2_pix_format> Device::current_format() {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (fd_ >= 0 && xioctl(*io_, fd_, VIDIOC_G_FMT, &f) == 0) return f.fmt.pix;
  return std::nullopt;
}

std::pair<uint32_t, uint32_t> Device::current_rate() {
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (fd_ >= 0 && xioctl(*io_, fd_, VIDIOC_G_PARM, &p) == 0) {
    const v4l2_fract& t = p.parm.capture.timeperframe;
    // The driver states seconds per frame, so the fraction is turned over: 1/30 becomes {30, 1}. A
    // zero in either half counts as unknown.
    if (t.numerator && t.denominator) return {t.denominator, t.numerator};
  }
  return {0, 0};
}

void Device::add_rates(std::vector<Mode>& out, uint32_t pixel_format, uint32_t w, uint32_t h,
                       const v4l2_pix_format& current, uint32_t rate_num, uint32_t rate_den) {
  // `out` already holds the modes of earlier sizes, so only growth from here shows whether this
  // size listed a rate.
  const size_t before = out.size();
  // The driver normally ends the list by failing the call; the bound ends it if that never
  // happens.
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = pixel_format;
    iv.width = w;
    iv.height = h;
    if (xioctl(*io_, fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (iv.discrete.numerator && iv.discrete.denominator)
        out.push_back(Mode{pixel_format, w, h, iv.discrete.denominator, iv.discrete.numerator});
      continue;
    }
    // A range: its fastest and slowest ends.
    const v4l2_fract& fast = iv.stepwise.min;
    // The longest interval is the slowest rate: a range of 1/30 to 1/5 gives 30/1 and 5/1. If both
    // ends are equal, the mode is added once.
    const v4l2_fract& slow = iv.stepwise.max;
    if (fast.numerator && fast.denominator) out.push_back(Mode{pixel_format, w, h, fast.denominator, fast.numerator});
    if (slow.numerator && slow.denominator &&
        (slow.numerator != fast.numerator || slow.denominator != fast.denominator))
      out.push_back(Mode{pixel_format, w, h, slow.denominator, slow.numerator});
    break;
  }
  if (out.size() == before && pixel_format == current.pixelformat && rate_den != 0)
    out.push_back(Mode{pixel_format, w, h, rate_num, rate_den});  // the node names no rates: its current one
}

std::vector<Mode> Device::modes(const std::function<bool(uint32_t)>& wanted, const v4l2_pix_format& current,
                                uint32_t rate_num, uint32_t rate_den) {
  std::vector<Mode> out;
  if (fd_ < 0) return out;
  for (uint32_t fi = 0; fi < 64; ++fi) {
    v4l2_fmtdesc d{};
    d.index = fi;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*io_, fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
    if (!wanted(d.pixelformat)) continue;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t si = 0; si < 256; ++si) {
      v4l2_frmsizeenum s{};
      s.index = si;
      s.pixel_format = d.pixelformat;
      if (xioctl(*io_, fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(s.discrete.width, s.discrete.height);
        continue;
      }
      const v4l2_frmsize_stepwise& r = s.stepwise;
      sizes.emplace_back(r.max_width, r.max_height);
      static const std::pair<uint32_t, uint32_t> kCommon[] = {{3840, 2160}, {1920, 1080}, {1280, 720}, {640, 480}};
      for (auto [w, h] : kCommon) {
        // The maximum was added just above, so a common size equal to it must not be listed twice.
        if (w >= r.max_width && h >= r.max_height) continue;
        if (w < r.min_width || w > r.max_width || h < r.min_height || h > r.max_height) continue;
        // Steps count from the minimum, not from zero. With a minimum of 32, width 1280 is 1248
        // away: a step of 16 reaches it, a step of 64 leaves 32 over and drops it.
        if (r.step_width > 1 && (w - r.min_width) % r.step_width) continue;
        if (r.step_height > 1 && (h - r.min_height) % r.step_height) continue;
        sizes.emplace_back(w, h);
      }
      break;
    }
    if (sizes.empty() && d.pixelformat == current.pixelformat && current.width && current.height)
      sizes.emplace_back(current.width, current.height);
    for (auto [w, h] : sizes) add_rates(out, d.pixelformat, w, h, current, rate_num, rate_den);
  }
  return out;
}

Outcome<v4l2_pix_format> Device::set_format(uint32_t pixel_format, uint32_t width, uint32_t height) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = width;
  f.fmt.pix.height = height;
  f.fmt.pix.pixelformat = pixel_format;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(*io_, fd_, VIDIOC_S_FMT, &f) != 0) {
    const int e = errno;
    return {errno_status("VIDIOC_S_FMT", e), {}};
  }
  return {Hr(), f.fmt.pix};
}

void Device::set_rate(uint32_t num, uint32_t den) {
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Swapped on purpose, as the driver takes the time per frame: 30/1 frames a second is sent as
  // 1/30.
  p.parm.capture.timeperframe.numerator = den;
  p.parm.capture.timeperframe.denominator = num;
  xioctl(*io_, fd_, VIDIOC_S_PARM, &p);
}

Outcome<uint32_t> Device::request_buffers(uint32_t count) {
  v4l2_requestbuffers req{};
  req.count = count;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*io_, fd_, VIDIOC_REQBUFS, &req) != 0) return {errno_status("VIDIOC_REQBUFS", errno), 0};
  // Set before anything is mapped, so stop_streaming() hands the buffers back even if the first
  // mapping fails.
  requested_ = true;
  return {Hr(), req.count};
}

Hr Device::start_streaming(uint32_t granted) {
  for (uint32_t i = 0; i < granted; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(*io_, fd_, VIDIOC_QUERYBUF, &b) != 0) {
      // The status is built first because stop_streaming() makes system calls of its own, which
      // may overwrite errno.
      Hr s = errno_status("VIDIOC_QUERYBUF", errno);
      stop_streaming();
      return s;
    }
    Mapped m;
    m.length = b.length;
    m.start = io_->mmap(b.length, fd_, b.m.offset);
    if (m.start == MAP_FAILED) {
      Hr s = errno_status("mmap", errno);
      stop_streaming();
      return s;
    }
    // Recorded before queueing, so a failed QBUF still gets this buffer unmapped. Buffers are
    // added in index order, which lets dequeue() use the driver's index directly.
    mapped_.push_back(m);
    if (xioctl(*io_, fd_, VIDIOC_QBUF, &b) != 0) {
      Hr s = errno_status("VIDIOC_QBUF", errno);
      stop_streaming();
      return s;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*io_, fd_, VIDIOC_STREAMON, &type) != 0) {
    Hr s = errno_status("VIDIOC_STREAMON", errno);
    stop_streaming();
    return s;
  }
  streaming_ = true;
  return Hr();
}

void Device::stop_streaming() {
  if (fd_ < 0) return;
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*io_, fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  // Unmapping comes before the REQBUFS 0 below, since a driver can refuse to free buffers that are
  // still mapped.
  for (const Mapped& m : mapped_)
    if (m.start != MAP_FAILED) io_->munmap(m.start, m.length);
  mapped_.clear();
  if (requested_) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(*io_, fd_, VIDIOC_REQBUFS, &req);
    requested_ = false;
  }
}

Dequeued Device::dequeue(int wait_ms) {
  Dequeued d;
  pollfd p{fd_, POLLIN, 0};
  int rc = io_->poll(&p, 1, wait_ms);
  if (rc < 0) {
    if (errno == EINTR) return d;
    d.got = Dequeued::Got::Failed;
    d.error = errno_status("poll", errno);
    return d;
  }
  if (rc == 0) return d;  // nothing yet
  // poll() woke up without a picture to read, so only an error or hang-up condition is left.
  if (!(p.revents & POLLIN)) {
    d.got = Dequeued::Got::Gone;
    return d;
  }
  v4l2_buffer& b = d.buffer;
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*io_, fd_, VIDIOC_DQBUF, &b) != 0) {
    const int e = errno;
    // No buffer was ready after all; this counts as an empty wait, not as a failure.
    if (e == EAGAIN) return d;
    if (e == ENODEV || e == EIO) {
      d.got = Dequeued::Got::Gone;
      return d;
    }
    d.got = Dequeued::Got::Failed;
    d.error = errno_status("VIDIOC_DQBUF", e);
    return d;
  }
  // Checked before the index is used on `mapped_`, and ahead of the error flag, so a Damaged
  // result always has a valid index.
  if (b.index >= mapped_.size()) {
    d.got = Dequeued::Got::Unknown;
    return d;
  }
  if (b.flags & V4L2_BUF_FLAG_ERROR) {
    d.got = Dequeued::Got::Damaged;
    return d;
  }
  const Mapped& m = mapped_[b.index];
  d.got = Dequeued::Got::Picture;
  d.data = static_cast<const uint8_t*>(m.start);
  // A zero `bytesused` is taken as a full buffer, and a count beyond the mapping is cut to its
  // length so readers stay inside it.
  d.size = b.bytesused ? std::min<size_t>(b.bytesused, m.length) : m.length;
  // Seconds and microseconds become 100-ns units: 2 s and 500 us give 20,005,000.
  d.timestamp = int64_t(b.timestamp.tv_sec) * 10'000'000 + int64_t(b.timestamp.tv_usec) * 10;
  return d;
}

void Device::requeue(Dequeued& d) {
  // The index of an Unknown buffer fails this test. After stop_streaming() the list is empty, so a
  // late requeue does nothing.
  if (d.buffer.index < mapped_.size()) xioctl(*io_, fd_, VIDIOC_QBUF, &d.buffer);  // the next DQBUF sees a lost buffer
}

}  // namespace platform::mf::v4l2
