// Reading pictures from V4L2 capture nodes: the activation object opens the
// node as the media source; the reader lists the device's modes (formats,
// frame sizes and frame intervals) in the formats it can convert, sets the
// chosen one with S_FMT and S_PARM, and streams through four mmap buffers,
// converting each picture to BGRX rows as it is dequeued so the device's
// buffer goes straight back to the driver.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "linux/v4l2_convert.h"
#include "linux/v4l2_io.h"
#include "platform/mf_reader.h"

namespace platform::mf {

namespace {

constexpr uint32_t kBufferCount = 4;
constexpr size_t kMaxNativeTypes = 513;
// Larger pictures than any capture device makes are taken for a driver fault.
constexpr uint32_t kMaxSide = 16384;

bool sane_size(uint32_t w, uint32_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }
std::atomic<int> g_read_deadline_ms{100};

HRESULT from_errno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

Status errno_status(const char* what, int e) { return Status(from_errno(e), std::string(what) + ": " + std::strerror(e)); }

int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do rc = v4l2::io().ioctl(fd, request, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

bool is_video_stream(uint32_t stream) { return stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == 0; }

Status shut_status() { return Status(MF_E_SHUTDOWN, "The object has been shut down."); }

// A picture handed out by the reader: one block of memory that is both the
// contiguous buffer and (for converted pictures) its 2-D side.
class V4l2Buffer final : public MediaBuffer, public Buffer2D, public std::enable_shared_from_this<V4l2Buffer> {
 public:
  V4l2Buffer(std::shared_ptr<std::vector<uint8_t>> storage, uint32_t length, int32_t pitch)
      : storage_(std::move(storage)), length_(length), pitch_(pitch) {}
  Status lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override {
    *data = storage_->data();
    *max_length = uint32_t(storage_->size());
    *current_length = length_;
    return Status();
  }
  Status unlock() override { return Status(); }
  std::shared_ptr<Buffer2D> query_2d() override {
    if (pitch_ == 0) return nullptr;
    return std::shared_ptr<Buffer2D>(shared_from_this(), static_cast<Buffer2D*>(this));
  }
  Status lock_2d(uint8_t** scanline0, int32_t* pitch) override {
    *scanline0 = storage_->data();
    *pitch = pitch_;
    return Status();
  }
  Status unlock_2d() override { return Status(); }

 private:
  std::shared_ptr<std::vector<uint8_t>> storage_;
  uint32_t length_;
  int32_t pitch_;
};

class V4l2Sample final : public Sample {
 public:
  V4l2Sample(std::shared_ptr<V4l2Buffer> buffer, int64_t time) : buffer_(std::move(buffer)), time_(time) {}
  Outcome<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer() override { return {Status(), buffer_}; }
  Outcome<int64_t> get_sample_time() override { return {Status(), time_}; }

 private:
  std::shared_ptr<V4l2Buffer> buffer_;
  int64_t time_;
};

// The open node and everything the reader does with it, behind one mutex.
class V4l2Node {
 public:
  explicit V4l2Node(int fd) : fd_(fd) {}
  ~V4l2Node() { shutdown(); }

  void shutdown() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    stop_streaming();
    v4l2::io().close(fd_);
    fd_ = -1;
  }
  bool is_shut() {
    std::lock_guard lock(mu_);
    return fd_ < 0;
  }

  void init(bool advanced) {
    std::lock_guard lock(mu_);
    advanced_ = advanced;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd_ >= 0 && xioctl(fd_, VIDIOC_G_FMT, &f) == 0) pix_ = f.fmt.pix;
    read_rate();
  }

  Outcome<std::shared_ptr<MediaType>> native_type(uint32_t index) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {shut_status(), nullptr};
    if (!listed_) list_types();
    if (index >= natives_.size()) return {Status(MF_E_NO_MORE_TYPES, "There are no more media types."), nullptr};
    return {Status(), std::make_shared<MediaType>(*natives_[index])};
  }

  Status set_type(const MediaType& type) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return shut_status();
    auto major = type.get_uint32(MediaKey::MajorType);
    if (!major.ok() || major.value != MFMediaType_Video)
      return Status(MF_E_INVALIDMEDIATYPE, "The media type is not a video type.");
    auto device_format = type.get_uint32(MediaKey::DeviceFormat);
    if (device_format.ok()) return set_native(type, device_format.value);
    auto subtype = type.get_uint32(MediaKey::Subtype);
    if (!subtype.ok() || subtype.value != MFVideoFormat_RGB32)
      return Status(MF_E_INVALIDMEDIATYPE, "The reader converts to RGB32 only.");
    if (!advanced_ && v4l2::subtype_for(pix_.pixelformat) != MFVideoFormat_RGB32)
      return Status(MF_E_TOPO_CODEC_NOT_FOUND, "No converter to RGB32 without advanced video processing.");
    if (v4l2::subtype_for(pix_.pixelformat) == 0 || !sane_size(pix_.width, pix_.height))
      return Status(MF_E_TOPO_CODEC_NOT_FOUND, "The device's current format cannot be converted to RGB32.");
    convert_ = true;
    return Status();
  }

  Outcome<std::shared_ptr<MediaType>> current_type() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {shut_status(), nullptr};
    const uint32_t subtype = convert_ ? MFVideoFormat_RGB32 : v4l2::subtype_for(pix_.pixelformat);
    auto t = make_video_type(subtype, pix_.width, pix_.height, rate_num_, rate_den_);
    if (rate_den_ == 0) {  // the device does not say
      t = std::make_shared<MediaType>();
      t->set_uint32(MediaKey::MajorType, MFMediaType_Video);
      t->set_uint32(MediaKey::Subtype, subtype);
      t->set_uint64(MediaKey::FrameSize, pack_2x32(pix_.width, pix_.height));
    }
    t->set_uint32(MediaKey::DeviceFormat, pix_.pixelformat);
    if (convert_) t->set_uint32(MediaKey::DefaultStride, pix_.width * 4);
    else if (pix_.bytesperline) t->set_uint32(MediaKey::DefaultStride, pix_.bytesperline);
    return {Status(), t};
  }

  Status select(bool on) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return shut_status();
    selected_ = on;
    if (!on) stop_streaming();
    return Status();
  }

  ReadResult read() {
    ReadResult r;
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail(shut_status());
    if (!selected_) return fail(Status(MF_E_INVALIDREQUEST, "The stream is not selected."));
    if (!streaming_) {
      if (Status s = start_streaming(); !s) return fail(s);
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = v4l2::io().poll(&p, 1, g_read_deadline_ms.load());
    if (rc < 0) return errno == EINTR ? r : fail(errno_status("poll", errno));
    if (rc == 0) return r;  // nothing yet; the caller looks at its stop flag and reads again
    if (!(p.revents & POLLIN)) return fail(Status(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, "The device stopped delivering pictures."));
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
      const int e = errno;
      if (e == EAGAIN) return r;
      if (e == ENODEV || e == EIO)
        return fail(Status(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, "The device stopped delivering pictures."));
      return fail(errno_status("VIDIOC_DQBUF", e));
    }
    Status status;
    std::shared_ptr<V4l2Buffer> out;
    bool dropped = false;
    if (b.index >= mapped_.size()) {
      status = Status(MF_E_INVALID_STREAM_DATA, "The device returned an unknown buffer.");
    } else if (b.flags & V4L2_BUF_FLAG_ERROR) {
      status = Status(MF_E_INVALID_STREAM_DATA, "The device delivered a damaged picture.");
    } else {
      const Mapped& m = mapped_[b.index];
      const size_t used = b.bytesused ? std::min<size_t>(b.bytesused, m.length) : m.length;
      out = picture(static_cast<const uint8_t*>(m.start), used);
      dropped = !out;
    }
    if (b.index < mapped_.size()) xioctl(fd_, VIDIOC_QBUF, &b);  // the next DQBUF sees a lost buffer
    if (!status) return fail(status);
    if (dropped) {
      // A picture too short for its mode or with rows shorter than the
      // picture's: left out and counted; the next one may be whole.
      ++dropped_;
      r.stream_flags = MF_SOURCE_READERF_STREAMTICK;
      return r;
    }
    r.timestamp = int64_t(b.timestamp.tv_sec) * 10'000'000 + int64_t(b.timestamp.tv_usec) * 10;
    r.sample = std::make_shared<V4l2Sample>(std::move(out), r.timestamp);
    return r;
  }

  uint64_t dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  struct Mapped {
    void* start = MAP_FAILED;
    size_t length = 0;
  };

  static ReadResult fail(Status s) {
    ReadResult r;
    r.status = std::move(s);
    return r;
  }

  // The converted (or, before an output type is set, the raw) picture; null
  // when it cannot be converted.
  std::shared_ptr<V4l2Buffer> picture(const uint8_t* data, size_t size) {
    if (!convert_) {
      auto storage = take_storage(size);
      std::memcpy(storage->data(), data, size);
      return std::make_shared<V4l2Buffer>(std::move(storage), uint32_t(size), 0);
    }
    const uint32_t stride = pix_.width * 4;
    const size_t bytes = size_t(stride) * pix_.height;
    auto storage = take_storage(bytes);
    if (!v4l2::convert_to_bgrx(pix_.pixelformat, data, size, pix_.bytesperline, pix_.width, pix_.height,
                               storage->data(), stride))
      return nullptr;
    return std::make_shared<V4l2Buffer>(std::move(storage), uint32_t(bytes), int32_t(stride));
  }

  // A picture-sized block no handed-out sample holds any more, or a new one.
  std::shared_ptr<std::vector<uint8_t>> take_storage(size_t bytes) {
    for (auto& s : pool_) {
      if (s.use_count() == 1) {
        s->resize(bytes);
        return s;
      }
    }
    auto s = std::make_shared<std::vector<uint8_t>>(bytes);
    if (pool_.size() < 8) pool_.push_back(s);
    return s;
  }

  void read_rate() {
    rate_num_ = rate_den_ = 0;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd_ >= 0 && xioctl(fd_, VIDIOC_G_PARM, &p) == 0) {
      const v4l2_fract& t = p.parm.capture.timeperframe;
      if (t.numerator && t.denominator) {
        rate_num_ = t.denominator;
        rate_den_ = t.numerator;
      }
    }
  }

  Status set_native(const MediaType& type, uint32_t pixel_format) {
    auto size = type.get_uint64(MediaKey::FrameSize);
    if (!size.ok()) return Status(MF_E_INVALIDMEDIATYPE, "The media type has no frame size.");
    stop_streaming();
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = uint32_t(size.value >> 32);
    f.fmt.pix.height = uint32_t(size.value);
    f.fmt.pix.pixelformat = pixel_format;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0) {
      const int e = errno;
      return errno_status("VIDIOC_S_FMT", e);
    }
    if (f.fmt.pix.pixelformat != pixel_format) return Status(MF_E_INVALIDMEDIATYPE, "The device refused the format.");
    if (!sane_size(f.fmt.pix.width, f.fmt.pix.height))
      return Status(MF_E_INVALIDMEDIATYPE, "The device answered with an impossible picture size.");
    pix_ = f.fmt.pix;
    convert_ = false;
    auto rate = type.get_uint64(MediaKey::FrameRate);
    if (rate.ok() && uint32_t(rate.value) != 0 && uint32_t(rate.value >> 32) != 0) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p.parm.capture.timeperframe.numerator = uint32_t(rate.value);
      p.parm.capture.timeperframe.denominator = uint32_t(rate.value >> 32);
      xioctl(fd_, VIDIOC_S_PARM, &p);  // a device with a fixed rate refuses; its rate stays
    }
    read_rate();
    return Status();
  }

  Status start_streaming() {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return errno_status("VIDIOC_REQBUFS", errno);
    requested_ = true;
    if (req.count < 2) {
      stop_streaming();
      return Status(MF_E_HW_MFT_FAILED_START_STREAMING, "The device offers too few capture buffers.");
    }
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) {
        Status s = errno_status("VIDIOC_QUERYBUF", errno);
        stop_streaming();
        return s;
      }
      Mapped m;
      m.length = b.length;
      m.start = v4l2::io().mmap(b.length, fd_, b.m.offset);
      if (m.start == MAP_FAILED) {
        Status s = errno_status("mmap", errno);
        stop_streaming();
        return s;
      }
      mapped_.push_back(m);
      if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) {
        Status s = errno_status("VIDIOC_QBUF", errno);
        stop_streaming();
        return s;
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
      Status s = errno_status("VIDIOC_STREAMON", errno);
      stop_streaming();
      return s;
    }
    streaming_ = true;
    return Status();
  }

  void stop_streaming() {
    if (fd_ < 0) return;
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const Mapped& m : mapped_)
      if (m.start != MAP_FAILED) v4l2::io().munmap(m.start, m.length);
    mapped_.clear();
    if (requested_) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_, VIDIOC_REQBUFS, &req);
      requested_ = false;
    }
  }

  void add_type(uint32_t pixel_format, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
    if (natives_.size() >= kMaxNativeTypes || !sane_size(w, h)) return;
    auto t = make_video_type(v4l2::subtype_for(pixel_format), w, h, num, den);
    t->set_uint32(MediaKey::DeviceFormat, pixel_format);
    natives_.push_back(std::move(t));
  }

  void add_rates(uint32_t pixel_format, uint32_t w, uint32_t h) {
    size_t before = natives_.size();
    for (uint32_t i = 0; i < 256; ++i) {
      v4l2_frmivalenum iv{};
      iv.index = i;
      iv.pixel_format = pixel_format;
      iv.width = w;
      iv.height = h;
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
      if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        if (iv.discrete.numerator && iv.discrete.denominator)
          add_type(pixel_format, w, h, iv.discrete.denominator, iv.discrete.numerator);
        continue;
      }
      // A range: its fastest and slowest ends.
      const v4l2_fract& fast = iv.stepwise.min;
      const v4l2_fract& slow = iv.stepwise.max;
      if (fast.numerator && fast.denominator) add_type(pixel_format, w, h, fast.denominator, fast.numerator);
      if (slow.numerator && slow.denominator && (slow.numerator != fast.numerator || slow.denominator != fast.denominator))
        add_type(pixel_format, w, h, slow.denominator, slow.numerator);
      break;
    }
    if (natives_.size() == before && pixel_format == pix_.pixelformat && rate_den_ != 0)
      add_type(pixel_format, w, h, rate_num_, rate_den_);  // the device names no rates: its current one
  }

  void list_types() {
    listed_ = true;
    for (uint32_t fi = 0; fi < 64; ++fi) {
      v4l2_fmtdesc d{};
      d.index = fi;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
      if (v4l2::subtype_for(d.pixelformat) == 0) continue;  // not convertible: its modes are left out
      std::vector<std::pair<uint32_t, uint32_t>> sizes;
      for (uint32_t si = 0; si < 256; ++si) {
        v4l2_frmsizeenum s{};
        s.index = si;
        s.pixel_format = d.pixelformat;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          sizes.emplace_back(s.discrete.width, s.discrete.height);
          continue;
        }
        const v4l2_frmsize_stepwise& r = s.stepwise;
        sizes.emplace_back(r.max_width, r.max_height);
        static const std::pair<uint32_t, uint32_t> kCommon[] = {{3840, 2160}, {1920, 1080}, {1280, 720}, {640, 480}};
        for (auto [w, h] : kCommon) {
          if (w >= r.max_width && h >= r.max_height) continue;
          if (w < r.min_width || w > r.max_width || h < r.min_height || h > r.max_height) continue;
          if (r.step_width > 1 && (w - r.min_width) % r.step_width) continue;
          if (r.step_height > 1 && (h - r.min_height) % r.step_height) continue;
          sizes.emplace_back(w, h);
        }
        break;
      }
      if (sizes.empty() && d.pixelformat == pix_.pixelformat && pix_.width && pix_.height)
        sizes.emplace_back(pix_.width, pix_.height);
      for (auto [w, h] : sizes) add_rates(d.pixelformat, w, h);
    }
  }

  std::mutex mu_;
  int fd_;
  bool advanced_ = false;
  bool listed_ = false;
  bool convert_ = false;
  bool selected_ = true;
  bool streaming_ = false;
  bool requested_ = false;
  v4l2_pix_format pix_{};
  uint32_t rate_num_ = 0, rate_den_ = 0;
  std::vector<std::shared_ptr<MediaType>> natives_;
  std::vector<Mapped> mapped_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> pool_;
  uint64_t dropped_ = 0;
};

class V4l2Reader final : public SourceReader {
 public:
  V4l2Reader(std::shared_ptr<V4l2Node> node, std::shared_ptr<MediaSource> source)
      : node_(std::move(node)), source_(std::move(source)) {}
  // A reader shuts its source down when it goes.
  ~V4l2Reader() override { source_->shutdown(); }

  Outcome<std::shared_ptr<MediaType>> get_native_media_type(uint32_t stream, uint32_t index) override {
    if (!is_video_stream(stream)) return {bad_stream(), nullptr};
    return node_->native_type(index);
  }
  Status set_current_media_type(uint32_t stream, const MediaType& type) override {
    if (!is_video_stream(stream)) return bad_stream();
    return node_->set_type(type);
  }
  Outcome<std::shared_ptr<MediaType>> get_current_media_type(uint32_t stream) override {
    if (!is_video_stream(stream)) return {bad_stream(), nullptr};
    return node_->current_type();
  }
  Status set_stream_selection(uint32_t stream, bool selected) override {
    if (!is_video_stream(stream)) return bad_stream();
    return node_->select(selected);
  }
  ReadResult read_sample(uint32_t stream, uint32_t) override {
    if (!is_video_stream(stream)) {
      ReadResult r;
      r.status = bad_stream();
      return r;
    }
    return node_->read();
  }
  uint64_t dropped_pictures() { return node_->dropped(); }

 private:
  static Status bad_stream() { return Status(MF_E_INVALIDSTREAMNUMBER, "The stream number provided was invalid."); }
  std::shared_ptr<V4l2Node> node_;
  std::shared_ptr<MediaSource> source_;
};

class V4l2Source final : public MediaSource, public std::enable_shared_from_this<V4l2Source> {
 public:
  explicit V4l2Source(int fd) : node_(std::make_shared<V4l2Node>(fd)) {}
  Outcome<std::shared_ptr<SourceReader>> create_reader(const ReaderAttributes* attributes) override {
    if (node_->is_shut()) return {shut_status(), nullptr};
    bool advanced = false;
    if (attributes) {
      auto v = attributes->get_uint32(ReaderKey::EnableAdvancedVideoProcessing);
      advanced = v.ok() && v.value != 0;
    }
    node_->init(advanced);
    return {Status(), std::make_shared<V4l2Reader>(node_, shared_from_this())};
  }
  Status shutdown() override {
    node_->shutdown();
    return Status();
  }
  bool is_shut() { return node_->is_shut(); }

 private:
  std::shared_ptr<V4l2Node> node_;
};

class V4l2Activate final : public Activate {
 public:
  V4l2Activate(std::string path, std::string name, std::string link)
      : path_(std::move(path)), name_(std::move(name)), link_(std::move(link)) {}
  ~V4l2Activate() override { shutdown_object(); }

  Outcome<std::string> get_allocated_string(DeviceAttribute key) override {
    const std::string* v = nullptr;
    if (key == DeviceAttribute::FriendlyName && !name_.empty()) v = &name_;
    if (key == DeviceAttribute::SymbolicLink) v = &link_;
    if (key == DeviceAttribute::DevicePath) v = &path_;
    if (!v) return {Status(MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."), {}};
    return {Status(), *v};
  }

  Status shutdown_object() override {
    std::shared_ptr<V4l2Source> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(source_);
    }
    if (s) s->shutdown();
    return Status();
  }

  Outcome<std::shared_ptr<MediaSource>> activate_object() override {
    std::lock_guard lock(mu_);
    if (source_ && !source_->is_shut()) return {Status(), source_};
    source_.reset();
    int fd = v4l2::io().open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return {errno_status(("open " + path_).c_str(), e), nullptr};
    }
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
      const int e = errno;
      v4l2::io().close(fd);
      return {Status(from_errno(e), path_ + " is not a video device: " + std::strerror(e)), nullptr};
    }
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      v4l2::io().close(fd);
      return {Status(from_errno(ENODEV), path_ + " does not stream video pictures"), nullptr};
    }
    source_ = std::make_shared<V4l2Source>(fd);
    return {Status(), source_};
  }

 private:
  std::mutex mu_;
  std::string path_, name_, link_;
  std::shared_ptr<V4l2Source> source_;
};

}  // namespace

namespace v4l2 {

int Io::open(const char* path, int flags) { return ::open(path, flags); }
int Io::close(int fd) { return ::close(fd); }
int Io::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* Io::mmap(size_t length, int fd, off_t offset) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}
int Io::munmap(void* address, size_t length) { return ::munmap(address, length); }
int Io::poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

namespace {
std::mutex g_io_mutex;
std::shared_ptr<Io> g_io;
}  // namespace

Io& io() {
  static Io system_calls;
  std::lock_guard lock(g_io_mutex);
  return g_io ? *g_io : system_calls;
}

void set_io_for_test(std::shared_ptr<Io> replacement) {
  std::lock_guard lock(g_io_mutex);
  g_io = std::move(replacement);
}

}  // namespace v4l2

std::shared_ptr<Activate> v4l2_activate(std::string path, std::string name, std::string symbolic_link) {
  return std::make_shared<V4l2Activate>(std::move(path), std::move(name), std::move(symbolic_link));
}

uint64_t v4l2_dropped_pictures(SourceReader& reader) {
  auto* r = dynamic_cast<V4l2Reader*>(&reader);
  return r ? r->dropped_pictures() : 0;
}

void set_v4l2_read_deadline(std::chrono::milliseconds deadline) {
  g_read_deadline_ms.store(int(std::max<int64_t>(0, std::min<int64_t>(deadline.count(), 60'000))));
}

}  // namespace platform::mf
