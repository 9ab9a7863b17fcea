// Reading pictures from V4L2 capture nodes, in the shape of the source reader:
// the activation object opens the node as the media source; the reader lists
// the device's modes in the formats it can convert as media types, sets the
// chosen one, and streams through four mmap buffers, converting each picture to
// BGRX rows as it is dequeued so the device's buffer goes straight back to the
// driver. The node itself is plain V4L2 (linux/v4l2_device.h).

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/replaceable.h"
#include "platform/linux/v4l2_convert.h"
#include "platform/linux/v4l2_device.h"
#include "platform/linux/v4l2_io.h"
#include "platform/mf_reader.h"

namespace platform::mf {

namespace {

// The activation object opens the node and makes the source, the source makes the reader, and both
// work on one shared V4l2Node, whose mutex guards the device, the chosen format and the block
// pool. A caller picks a native type, then RGB32 output, then reads; the order matters because
// choosing a native type switches conversion off again. The first read starts the stream, and a
// read that gets a picture copies or converts it before giving the buffer back. Releasing the
// reader, or shutting down the source or the activation object, closes the node, and later media
// type, selection and read calls answer MF_E_SHUTDOWN.
constexpr uint32_t kBufferCount = 4;
// Bounds the list a driver can make the reader keep; list_types() skips the modes past it.
constexpr size_t kMaxNativeTypes = 513;
// Larger pictures than any capture device makes are taken for a driver fault.
constexpr uint32_t kMaxSide = 16384;

// The bound also keeps later arithmetic in range: 16384 pixels make a row of 65536 bytes, and
// 16384 such rows make 2^30 bytes, which still fits the uint32_t length and the int32_t pitch of a
// buffer.
bool sane_size(uint32_t w, uint32_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }
// How long, in milliseconds, a read waits for a picture. It is fetched anew on each read, so a
// changed value counts from the next read on.
base::Replaceable<int> g_read_deadline_ms{100};

using v4l2::errno_status;
using v4l2::from_errno;

// The node has a single stream, reachable by the symbolic constant or by its index 0.
bool is_video_stream(uint32_t stream) { return stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == 0; }

Hr shut_status() { return Hr(MF_E_SHUTDOWN, "The object has been shut down."); }

// A picture handed out by the reader: one block of memory that is both the
// contiguous buffer and (for converted pictures) its 2-D side.
class V4l2Buffer final : public MediaBuffer, public Buffer2D, public std::enable_shared_from_this<V4l2Buffer> {
 public:
  // A pitch of 0 marks a raw picture, whose row layout is not offered; query_2d() then answers
  // null.
  V4l2Buffer(std::shared_ptr<std::vector<uint8_t>> storage, uint32_t length, int32_t pitch)
      : storage_(std::move(storage)), length_(length), pitch_(pitch) {}
  // The block is ordinary memory that this object keeps alive, so locking only hands out pointers
  // and unlock() has nothing to undo.
  Hr lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override {
    *data = storage_->data();
    *max_length = uint32_t(storage_->size());
    *current_length = length_;
    return Hr();
  }
  Hr unlock() override { return Hr(); }
  std::shared_ptr<Buffer2D> query_2d() override {
    if (pitch_ == 0) return nullptr;
    // The result shares ownership with the whole buffer while pointing at its Buffer2D base, so
    // the pixels outlive the sample if the caller keeps only the 2-D side. This needs the object
    // to be held by a shared_ptr, as picture() makes it.
    return std::shared_ptr<Buffer2D>(shared_from_this(), static_cast<Buffer2D*>(this));
  }
  Hr lock_2d(uint8_t** scanline0, int32_t* pitch) override {
    *scanline0 = storage_->data();
    *pitch = pitch_;
    return Hr();
  }
  Hr unlock_2d() override { return Hr(); }

 private:
  // Shared with the node's pool; when this reference goes, take_storage() may use the block for
  // another picture.
  std::shared_ptr<std::vector<uint8_t>> storage_;
  uint32_t length_;
  int32_t pitch_;
};

// Holds exactly one buffer, so the contiguous form is that buffer itself and nothing is copied.
class V4l2Sample final : public Sample {
 public:
  V4l2Sample(std::shared_ptr<V4l2Buffer> buffer, int64_t time) : buffer_(std::move(buffer)), time_(time) {}
  Outcome<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer() override { return {Hr(), buffer_}; }
  Outcome<int64_t> get_sample_time() override { return {Hr(), time_}; }

 private:
  std::shared_ptr<V4l2Buffer> buffer_;
  int64_t time_;
};

// The reader's side of an open node, behind one mutex: media types over the
// node's modes and format, the conversion, the picture storage and the count of
// dropped pictures.
class V4l2Node {
 public:
  V4l2Node(int fd, std::shared_ptr<v4l2::Io> io) : dev_(fd, std::move(io)) {}

  // Takes the mutex that read() holds while it waits and converts. Closing can therefore take as
  // long as the read deadline, but it cannot pull the mapped memory away from a running
  // conversion.
  void shutdown() {
    std::lock_guard lock(mu_);
    dev_.close();
  }
  bool is_shut() {
    std::lock_guard lock(mu_);
    return !dev_.is_open();
  }

  // Adopts the format the device is already in, so RGB32 output can be asked for without choosing
  // a native type first. If the device does not tell, a new node keeps a size of 0x0, which
  // set_type() refuses for RGB32.
  void init(bool advanced) {
    std::lock_guard lock(mu_);
    advanced_ = advanced;
    if (auto f = dev_.current_format()) pix_ = *f;
    read_rate();
  }

  Outcome<std::shared_ptr<MediaType>> native_type(uint32_t index) {
    std::lock_guard lock(mu_);
    if (!dev_.is_open()) return {shut_status(), nullptr};
    // Listing asks the driver many questions, so it waits for the first caller and is done once
    // per node.
    if (!listed_) list_types();
    if (index >= natives_.size()) return {Hr(MF_E_NO_MORE_TYPES, "There are no more media types."), nullptr};
    // Hands out a copy, so a caller that sets keys on its type does not alter the cached list.
    return {Hr(), std::make_shared<MediaType>(*natives_[index])};
  }

  // Tells two kinds of request apart by the DeviceFormat key: the types from native_type() carry
  // it and change the device's mode, while a type without it only chooses the reader's output.
  Hr set_type(const MediaType& type) {
    std::lock_guard lock(mu_);
    if (!dev_.is_open()) return shut_status();
    auto major = type.get_uint32(MediaKey::MajorType);
    if (!major.ok() || major.value != MFMediaType_Video)
      return Hr(MF_E_INVALIDMEDIATYPE, "The media type is not a video type.");
    auto device_format = type.get_uint32(MediaKey::DeviceFormat);
    if (device_format.ok()) return set_native(type, device_format.value);
    auto subtype = type.get_uint32(MediaKey::Subtype);
    if (!subtype.ok() || subtype.value != MFVideoFormat_RGB32)
      return Hr(MF_E_INVALIDMEDIATYPE, "The reader converts to RGB32 only.");
    // Without advanced processing RGB32 passes only if the device already delivers it.
    if (!advanced_ && v4l2::subtype_for(pix_.pixelformat) != MFVideoFormat_RGB32)
      return Hr(MF_E_TOPO_CODEC_NOT_FOUND, "No converter to RGB32 without advanced video processing.");
    if (v4l2::subtype_for(pix_.pixelformat) == 0 || !sane_size(pix_.width, pix_.height))
      return Hr(MF_E_TOPO_CODEC_NOT_FOUND, "The device's current format cannot be converted to RGB32.");
    // Only the flag changes: conversion happens in read(), so the device's mode and a running
    // stream stay as they are.
    convert_ = true;
    return Hr();
  }

  Outcome<std::shared_ptr<MediaType>> current_type() {
    std::lock_guard lock(mu_);
    if (!dev_.is_open()) return {shut_status(), nullptr};
    const uint32_t subtype = convert_ ? MFVideoFormat_RGB32 : v4l2::subtype_for(pix_.pixelformat);
    auto t = make_video_type(subtype, pix_.width, pix_.height, rate_num_, rate_den_);
    // The in-memory type's setters cannot fail.
    if (rate_den_ == 0) {  // the device does not say
      // A rate with a zero denominator must not be published, so the type is built again without a
      // FrameRate key.
      t = std::make_shared<MediaType>();
      (void)t->set_uint32(MediaKey::MajorType, MFMediaType_Video);
      (void)t->set_uint32(MediaKey::Subtype, subtype);
      (void)t->set_uint64(MediaKey::FrameSize, pack_2x32(pix_.width, pix_.height));
    }
    (void)t->set_uint32(MediaKey::DeviceFormat, pix_.pixelformat);
    // Converted rows are packed at four bytes a pixel, so 640 pixels give 2560. Raw rows keep the
    // device's own step, and a format with a step of 0, such as a compressed one, gets no stride
    // key.
    if (convert_)
      (void)t->set_uint32(MediaKey::DefaultStride, pix_.width * 4);
    else if (pix_.bytesperline)
      (void)t->set_uint32(MediaKey::DefaultStride, pix_.bytesperline);
    return {Hr(), t};
  }

  // Deselecting stops the stream at once; selecting only permits reading, and the next read()
  // starts the stream.
  Hr select(bool on) {
    std::lock_guard lock(mu_);
    if (!dev_.is_open()) return shut_status();
    selected_ = on;
    if (!on) dev_.stop_streaming();
    return Hr();
  }

  // Holds the mutex from start to end, the wait for a picture included, so other calls on the node
  // queue up behind it.
  ReadResult read() {
    ReadResult r;
    std::lock_guard lock(mu_);
    if (!dev_.is_open()) return fail(shut_status());
    if (!selected_) return fail(Hr(MF_E_INVALIDREQUEST, "The stream is not selected."));
    // Streaming starts here and not when a type is set, so set_native() can stop the stream and
    // the next read resumes in the new mode.
    if (!dev_.streaming()) {
      if (Hr s = start_streaming(); !s) return fail(s);
    }
    v4l2::Dequeued d = dev_.dequeue(g_read_deadline_ms.get());
    using Got = v4l2::Dequeued::Got;
    switch (d.got) {
      case Got::Nothing:
        return r;  // nothing yet; the caller looks at its stop flag and reads again
      case Got::Gone:
        return fail(Hr(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, "The device stopped delivering pictures."));
      case Got::Failed:
        return fail(d.error);
      case Got::Unknown:
        return fail(Hr(MF_E_INVALID_STREAM_DATA, "The device returned an unknown buffer."));
      case Got::Damaged:
        dev_.requeue(d);  // the next DQBUF sees a lost buffer
        return fail(Hr(MF_E_INVALID_STREAM_DATA, "The device delivered a damaged picture."));
      case Got::Picture:
        break;
    }
    std::shared_ptr<V4l2Buffer> out = picture(d.data, d.size);
    // Must follow picture(), since the driver may overwrite the memory once it has the buffer
    // back, and must precede the check below, or each dropped picture would cost the driver a
    // buffer.
    dev_.requeue(d);
    if (!out) {
      // A picture too short for its mode or with rows shorter than the
      // picture's: left out and counted; the next one may be whole.
      ++dropped_;
      // The status stays a success and there is no sample: the flag tells the caller of a gap, not
      // of an error.
      r.stream_flags = MF_SOURCE_READERF_STREAMTICK;
      return r;
    }
    r.timestamp = d.timestamp;
    r.sample = std::make_shared<V4l2Sample>(std::move(out), r.timestamp);
    return r;
  }

  uint64_t dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  static ReadResult fail(Hr s) {
    ReadResult r;
    r.status = std::move(s);
    return r;
  }

  // The converted (or, before an output type is set, the raw) picture; null
  // when it cannot be converted.
  std::shared_ptr<V4l2Buffer> picture(const uint8_t* data, size_t size) {
    if (!convert_) {
      // The raw bytes are copied because the source is the driver's mapped memory, which goes back
      // to it right after this call.
      auto storage = take_storage(size);
      std::memcpy(storage->data(), data, size);
      return std::make_shared<V4l2Buffer>(std::move(storage), uint32_t(size), 0);
    }
    // For 640x480 this gives rows of 2560 bytes and a block of 1,228,800.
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
      // A count of 1 means that only the pool holds the block. Samples are made under the node's
      // mutex, so no new holder can appear between this test and the reuse.
      if (s.use_count() == 1) {
        // The block may come from an earlier mode or a raw picture of another length.
        s->resize(bytes);
        return s;
      }
    }
    auto s = std::make_shared<std::vector<uint8_t>>(bytes);
    // The pool stops at eight blocks. A caller holding on to more samples still gets memory, but
    // those extra blocks are freed with their samples instead of being reused.
    if (pool_.size() < 8) pool_.push_back(s);
    return s;
  }

  void read_rate() { std::tie(rate_num_, rate_den_) = dev_.current_rate(); }

  Hr set_native(const MediaType& type, uint32_t pixel_format) {
    auto size = type.get_uint64(MediaKey::FrameSize);
    if (!size.ok()) return Hr(MF_E_INVALIDMEDIATYPE, "The media type has no frame size.");
    // V4L2 drivers refuse a new format with EBUSY while buffers are allocated, so the stream has
    // to end first.
    dev_.stop_streaming();
    // The size is packed with the width in the upper 32 bits and the height in the lower, so
    // 640x480 is 640 * 2^32 + 480.
    auto f = dev_.set_format(pixel_format, uint32_t(size.value >> 32), uint32_t(size.value));
    if (!f.ok()) return f.status;
    // VIDIOC_S_FMT may succeed with another format than the one asked for, so the answer has to be
    // compared.
    if (f.value.pixelformat != pixel_format) return Hr(MF_E_INVALIDMEDIATYPE, "The device refused the format.");
    if (!sane_size(f.value.width, f.value.height))
      return Hr(MF_E_INVALIDMEDIATYPE, "The device answered with an impossible picture size.");
    // Keeps the device's answer, not the request: the size and row step may have been adjusted,
    // and conversion depends on the real ones.
    pix_ = f.value;
    // A new native mode ends the conversion; the caller sets RGB32 again if it wants it.
    convert_ = false;
    auto rate = type.get_uint64(MediaKey::FrameRate);
    if (rate.ok() && uint32_t(rate.value) != 0 && uint32_t(rate.value >> 32) != 0)
      dev_.set_rate(uint32_t(rate.value >> 32), uint32_t(rate.value));  // a device with a fixed rate keeps its own
    // Read back, because the device may have settled on another rate than the one requested.
    read_rate();
    return Hr();
  }

  Hr start_streaming() {
    auto granted = dev_.request_buffers(kBufferCount);
    if (!granted.ok()) return granted.status;
    // With a single buffer the driver would have nothing to fill while a picture is being
    // converted.
    if (granted.value < 2) {
      dev_.stop_streaming();
      return Hr(MF_E_HW_MFT_FAILED_START_STREAMING, "The device offers too few capture buffers.");
    }
    return dev_.start_streaming(granted.value);
  }

  void list_types() {
    // Set before asking, so a device with no usable modes is not asked again on each call.
    listed_ = true;
    // Formats that cannot be converted are left out with their modes.
    auto modes = dev_.modes([](uint32_t f) { return v4l2::subtype_for(f) != 0; }, pix_, rate_num_, rate_den_);
    for (const v4l2::Mode& m : modes) {
      // Skipped modes leave no hole: indexes count the kept types, and callers walk them until
      // MF_E_NO_MORE_TYPES.
      if (natives_.size() >= kMaxNativeTypes || !sane_size(m.width, m.height)) continue;
      auto t = make_video_type(v4l2::subtype_for(m.pixel_format), m.width, m.height, m.rate_num, m.rate_den);
      (void)t->set_uint32(MediaKey::DeviceFormat, m.pixel_format);  // the in-memory store cannot fail
      natives_.push_back(std::move(t));
    }
  }

  // Guards all the members below, which are touched from public methods that take it first.
  std::mutex mu_;
  v4l2::Device dev_;
  bool advanced_ = false;
  bool listed_ = false;
  bool convert_ = false;
  // Starts true, so a caller may read without selecting the stream.
  bool selected_ = true;
  v4l2_pix_format pix_{};
  // Frames per second as a fraction; a denominator of 0 means the rate is unknown.
  uint32_t rate_num_ = 0, rate_den_ = 0;
  std::vector<std::shared_ptr<MediaType>> natives_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> pool_;
  // Counts over the node's whole life; neither a mode change nor a new reader resets it.
  uint64_t dropped_ = 0;
};

// Checks the stream number and forwards to the node, which does the locking. It holds the source
// so that its destructor can shut the device down.
class V4l2Reader final : public SourceReader {
 public:
  V4l2Reader(std::shared_ptr<V4l2Node> node, std::shared_ptr<MediaSource> source)
      : node_(std::move(node)), source_(std::move(source)) {}
  // A reader shuts its source down when it goes.
  ~V4l2Reader() override { (void)source_->shutdown(); }  // nothing is left to answer to

  Outcome<std::shared_ptr<MediaType>> get_native_media_type(uint32_t stream, uint32_t index) override {
    if (!is_video_stream(stream)) return {bad_stream(), nullptr};
    return node_->native_type(index);
  }
  Hr set_current_media_type(uint32_t stream, const MediaType& type) override {
    if (!is_video_stream(stream)) return bad_stream();
    return node_->set_type(type);
  }
  Outcome<std::shared_ptr<MediaType>> get_current_media_type(uint32_t stream) override {
    if (!is_video_stream(stream)) return {bad_stream(), nullptr};
    return node_->current_type();
  }
  Hr set_stream_selection(uint32_t stream, bool selected) override {
    if (!is_video_stream(stream)) return bad_stream();
    return node_->select(selected);
  }
  // The second argument, the control flags, is ignored.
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
  static Hr bad_stream() { return Hr(MF_E_INVALIDSTREAMNUMBER, "The stream number provided was invalid."); }
  std::shared_ptr<V4l2Node> node_;
  std::shared_ptr<MediaSource> source_;
};

// Owns the node and with it the file descriptor. Readers hold the source and not the reverse, so
// there is no ownership cycle.
class V4l2Source final : public MediaSource, public std::enable_shared_from_this<V4l2Source> {
 public:
  V4l2Source(int fd, std::shared_ptr<v4l2::Io> io) : node_(std::make_shared<V4l2Node>(fd, std::move(io))) {}
  Outcome<std::shared_ptr<SourceReader>> create_reader(const ReaderAttributes* attributes) override {
    if (node_->is_shut()) return {shut_status(), nullptr};
    // No attributes at all count as advanced processing being off.
    bool advanced = false;
    if (attributes) {
      auto v = attributes->get_uint32(ReaderKey::EnableAdvancedVideoProcessing);
      advanced = v.ok() && v.value != 0;
    }
    node_->init(advanced);
    return {Hr(), std::make_shared<V4l2Reader>(node_, shared_from_this())};
  }
  Hr shutdown() override {
    node_->shutdown();
    return Hr();
  }
  bool is_shut() { return node_->is_shut(); }

 private:
  std::shared_ptr<V4l2Node> node_;
};

class V4l2Activate final : public Activate {
 public:
  V4l2Activate(std::string path, std::string name, std::string link)
      : path_(std::move(path)), name_(std::move(name)), link_(std::move(link)) {}
  ~V4l2Activate() override { (void)shutdown_object(); }  // it always succeeds

  Outcome<std::string> get_allocated_string(DeviceAttribute key) override {
    const std::string* v = nullptr;
    // An empty name is reported as a missing attribute instead of an empty string.
    if (key == DeviceAttribute::FriendlyName && !name_.empty()) v = &name_;
    if (key == DeviceAttribute::SymbolicLink) v = &link_;
    if (key == DeviceAttribute::DevicePath) v = &path_;
    if (!v) return {Hr(MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."), {}};
    return {Hr(), *v};
  }

  Hr shutdown_object() override {
    std::shared_ptr<V4l2Source> s;
    {
      // The source is taken out under the lock but shut down outside it, since its shutdown may
      // wait for a read and would hold up activate_object() meanwhile.
      std::lock_guard lock(mu_);
      s = std::move(source_);
    }
    if (s) (void)s->shutdown();  // the source is let go whatever its shutdown answers
    return Hr();
  }

  Outcome<std::shared_ptr<MediaSource>> activate_object() override {
    std::lock_guard lock(mu_);
    // Activating again gives the same source while it is open; one that was shut, for instance by
    // its reader's release, is replaced by a newly opened one.
    if (source_ && !source_->is_shut()) return {Hr(), source_};
    source_.reset();
    std::shared_ptr<v4l2::Io> io = v4l2::io();
    // O_NONBLOCK makes a dequeue with no picture ready answer EAGAIN instead of blocking past the
    // read deadline.
    int fd = io->open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, because building the message may change errno.
      const int e = errno;
      return {errno_status(("open " + path_).c_str(), e), nullptr};
    }
    v4l2_capability cap{};
    if (v4l2::xioctl(*io, fd, VIDIOC_QUERYCAP, &cap) != 0) {
      const int e = errno;
      io->close(fd);
      return {Hr(from_errno(e), path_ + " is not a video device: " + std::strerror(e)), nullptr};
    }
    // One device can have several nodes. When V4L2_CAP_DEVICE_CAPS is set, device_caps describes
    // this node alone, while capabilities covers the device as a whole.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      io->close(fd);
      return {Hr(from_errno(ENODEV), path_ + " does not stream video pictures"), nullptr};
    }
    // From here the node owns the descriptor; the failure paths above had to close it themselves.
    source_ = std::make_shared<V4l2Source>(fd, std::move(io));
    return {Hr(), source_};
  }

 private:
  std::mutex mu_;
  std::string path_, name_, link_;
  std::shared_ptr<V4l2Source> source_;
};

}  // namespace

std::shared_ptr<Activate> v4l2_activate(std::string path, std::string name, std::string symbolic_link) {
  return std::make_shared<V4l2Activate>(std::move(path), std::move(name), std::move(symbolic_link));
}

// Answers 0 for a reader of another kind.
uint64_t v4l2_dropped_pictures(SourceReader& reader) {
  auto* r = dynamic_cast<V4l2Reader*>(&reader);
  return r ? r->dropped_pictures() : 0;
}

// Limits the deadline to between 0 and 60,000 ms while it is still 64 bits wide, so the cast to
// int cannot overflow.
void set_v4l2_read_deadline(std::chrono::milliseconds deadline) {
  (void)g_read_deadline_ms.replace(int(std::max<int64_t>(0, std::min<int64_t>(deadline.count(), 60'000))));
}

}  // namespace platform::mf
