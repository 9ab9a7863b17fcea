// The V4L2 capture reader against a scripted driver standing in for a camera:
// the modes it lists, the format and rate it sets, mmap streaming with
// dequeue and requeue, conversion to BGRX, and the device going away.

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "platform/linux/v4l2_io.h"
#include "platform/mf_reader.h"

namespace platform::mf {
namespace {

// The scripted driver answers the system calls of the capture code from plain memory and keeps the
// state a kernel driver would: format, rate, buffers and the queue of buffers lent to it. The
// fixture installs it before each test, so calls run from the activation object through the reader
// down to ioctl() without a camera. A test sets the driver's public fields to choose what it
// delivers or how it fails, drives the reader, and then checks the samples and the driver's
// counters. Refusals such as EBUSY on S_FMT make a wrong order of calls in the reader show up as a
// failed test.
constexpr const char* kPath = "/scripted/video0";
// An arbitrary number the driver hands out as its descriptor; a close, mmap or ioctl with any
// other one fails.
constexpr int kFd = 4242;

// Failures follow the system call convention, -1 (or MAP_FAILED) with errno set, because the code
// under test reads errno.
class ScriptedDriver final : public v4l2::Io {
 public:
  // What the camera offers.
  int frames_left = 0;                            // pictures it will still deliver
  bool gone = false;                              // unplugged: dequeues fail with ENODEV
  int s_fmt_errno = 0;                            // S_FMT fails with this
  uint8_t luma = 235;                             // every delivered YUYV picture's Y
  std::optional<uint32_t> answer_width;           // S_FMT answers this width instead of the one asked for
  std::optional<uint32_t> answer_bytes_per_line;  // S_FMT answers this row step
  int short_pictures = 0;                         // this many next pictures come with half their bytes

  // What was done to it.
  int opens = 0, closes = 0, streamons = 0, streamoffs = 0;
  // The format as the reader asked for it, recorded before answer_width and answer_bytes_per_line
  // change the reply.
  v4l2_pix_format last_s_fmt{};
  v4l2_fract last_s_parm{};

  int open(const char* path, int) override {
    if (std::strcmp(path, kPath) != 0) return fail(ENOENT);
    ++opens;
    return kFd;
  }
  int close(int fd) override {
    if (fd != kFd) return fail(EBADF);
    ++closes;
    return 0;
  }
  void* mmap(size_t length, int fd, off_t offset) override {
    // Undoes the offsets given out by VIDIOC_QUERYBUF, where buffer 2 has 8192. They only identify
    // a buffer and say nothing of its size.
    const size_t i = size_t(offset) / 4096;
    if (fd != kFd || i >= memory_.size() || length != memory_[i].size()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    // The reader gets the driver's own memory, so what VIDIOC_DQBUF writes is what it converts.
    return memory_[i].data();
  }
  // Nothing to unmap: the memory belongs to the driver and goes with the next VIDIOC_REQBUFS.
  int munmap(void*, size_t) override { return 0; }
  // Reports a picture only while streaming, with pictures left and a buffer queued. A reader that
  // forgot to requeue would soon see nothing but time-outs.
  int poll(pollfd* fds, nfds_t, int) override {
    fds[0].revents = 0;
    if (gone)
      fds[0].revents = POLLERR;
    else if (streaming_ && frames_left > 0 && !queued_.empty())
      fds[0].revents = POLLIN;
    return fds[0].revents ? 1 : 0;  // no waiting: a time-out at once
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    if (fd != kFd) return fail(EBADF);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        *c = {};
        std::strcpy(reinterpret_cast<char*>(c->card), "Scripted Cam");
        // With V4L2_CAP_DEVICE_CAPS set, the activation object has to judge the node by
        // device_caps.
        c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // H.264 stands in the middle, so the listing test also shows that a format left out does
        // not end the enumeration.
        static const uint32_t kFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_H264, V4L2_PIX_FMT_MJPEG};
        // EINVAL past the last index is how V4L2 ends an enumeration; the sizes and intervals
        // below end the same way.
        if (d->index >= 3) return fail(EINVAL);
        d->pixelformat = kFormats[d->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        if (s->pixel_format == V4L2_PIX_FMT_YUYV) {
          static const uint32_t kSizes[][2] = {{640, 480}, {1280, 720}};
          if (s->index >= 2) return fail(EINVAL);
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete = {kSizes[s->index][0], kSizes[s->index][1]};
          return 0;
        }
        if (s->index > 0) return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        // Widths from 160 to 1920 in steps of 16, then heights from 120 to 1080 in steps of 8. The
        // range holds thousands of sizes, of which the listing test expects three.
        s->stepwise = {160, 1920, 16, 120, 1080, 8};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        if (iv->pixel_format == V4L2_PIX_FMT_YUYV) {
          const bool small = iv->width == 640;
          if (iv->index >= (small ? 2u : 1u)) return fail(EINVAL);
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          // V4L2 gives seconds per frame, so 1/30 is 30 frames a second. Only the 640 wide size
          // has two rates; the larger one has 10 a second.
          iv->discrete = small ? (iv->index == 0 ? v4l2_fract{1, 30} : v4l2_fract{1, 60}) : v4l2_fract{1, 10};
          return 0;
        }
        if (iv->index > 0) return fail(EINVAL);
        iv->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        // The shortest interval is the highest rate: the range runs from 60 down to 5 frames a
        // second, and the test expects just these two ends.
        iv->stepwise.min = {1, 60};
        iv->stepwise.max = {1, 5};
        iv->stepwise.step = {1, 1};
        return 0;
      }
      case VIDIOC_G_FMT:
        static_cast<v4l2_format*>(arg)->fmt.pix = pix_;
        return 0;
      case VIDIOC_S_FMT: {
        if (s_fmt_errno) return fail(s_fmt_errno);
        // Buffers that are merely allocated are enough to refuse, so the reader must free them,
        // not only stop the stream, before it changes the mode.
        if (streaming_ || !memory_.empty()) return fail(EBUSY);
        auto& p = static_cast<v4l2_format*>(arg)->fmt.pix;
        last_s_fmt = p;
        if (answer_width) p.width = *answer_width;
        // YUYV takes two bytes a pixel, so 640 pixels make a row of 1280; MJPEG is compressed and
        // has no row step.
        p.bytesperline = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.width * 2 : 0;
        if (answer_bytes_per_line) p.bytesperline = *answer_bytes_per_line;
        // Worked out from the width and not from the row step, so a scripted wrong step still
        // comes with a full-sized buffer: 614,400 bytes for 640x480.
        p.sizeimage = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.width * 2 * p.height : p.width * p.height;
        pix_ = p;
        return 0;
      }
      case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = rate_;
        return 0;
      }
      case VIDIOC_S_PARM:
        // Kept as the current rate too, so VIDIOC_G_PARM confirms what was set.
        last_s_parm = rate_ = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (streaming_) return fail(EBUSY);
        // Each request replaces the old buffers, and a count of 0 frees them all, as in V4L2.
        memory_.clear();
        queued_.clear();
        // Grants at most three where the reader asks for four, so the reader has to work with the
        // granted count. The tests that look at queued() expect 3 for this reason.
        r->count = std::min<uint32_t>(r->count, 3);
        for (uint32_t i = 0; i < r->count; ++i) memory_.emplace_back(pix_.sizeimage);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= memory_.size()) return fail(EINVAL);
        b->length = uint32_t(memory_[b->index].size());
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= memory_.size()) return fail(EINVAL);
        queued_.push_back(b->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (gone) return fail(ENODEV);
        // What a non-blocking descriptor answers when no picture is ready.
        if (!streaming_ || queued_.empty() || frames_left == 0) return fail(EAGAIN);
        --frames_left;
        b->index = queued_.front();
        queued_.pop_front();
        auto& m = memory_[b->index];
        // In YUYV the even bytes are Y and the odd ones are U or V. With both of those at 128 the
        // picture has no colour, and the default Y of 235 is video white, which converts to about
        // 255.
        for (size_t i = 0; i < m.size(); i += 2) {
          m[i] = luma;
          m[i + 1] = 128;
        }
        b->bytesused = uint32_t(m.size());
        if (short_pictures > 0) {
          --short_pictures;
          // Only the reported length is halved; the memory is filled whole, so bytesused alone
          // tells the reader that the picture is short.
          b->bytesused /= 2;
        }
        b->flags = 0;
        // Seven seconds and 250 microseconds, which is 70,002,500 in the reader's units of 100 ns.
        b->timestamp = {7, 250};
        ++dequeued_;
        return 0;
      }
      case VIDIOC_STREAMON:
        ++streamons;
        streaming_ = true;
        return 0;
      case VIDIOC_STREAMOFF:
        ++streamoffs;
        streaming_ = false;
        // Stopping takes every buffer off the queue, as in V4L2, so a restart has to queue them
        // again.
        queued_.clear();
        return 0;
      default:
        // The kernel's answer to a request a driver does not know.
        return fail(ENOTTY);
    }
  }

  // Buffers now in the driver's hands; equal to buffers() when the reader holds none.
  size_t queued() const { return queued_.size(); }
  size_t buffers() const { return memory_.size(); }

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }
  // The camera is already in 640x480 YUYV before any mode is set, with rows of 1280 bytes, which
  // is what a new reader finds as its current format.
  v4l2_pix_format pix_{640, 480, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 1280, 640 * 480 * 2, 0, 0, 0, 0, 0, 0};
  v4l2_fract rate_{1, 30};
  bool streaming_ = false;
  // One block for each buffer, found by the buffer's index.
  std::vector<std::vector<uint8_t>> memory_;
  // Buffers are filled in the order they were queued.
  std::deque<uint32_t> queued_;
  int dequeued_ = 0;
};

// Each test gets a new driver and activation object. The device is opened only when a test
// activates it, so the driver's fields can still be set at the start of the test body.
class V4l2Driver : public ::testing::Test {
 protected:
  void SetUp() override { v4l2::set_io_for_test(driver); }
  void TearDown() override {
    activate.reset();  // its source closes through the scripted driver
    v4l2::set_io_for_test(nullptr);
  }

  // Goes through the public reader API. The local reference to the source ends here, so afterwards
  // the returned reader and the activation object are what hold it.
  std::shared_ptr<SourceReader> reader(bool advanced = true) {
    auto source = activate->activate_object();
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(source.ok()) << source.status.text();
    ReaderAttributes a;
    EXPECT_TRUE(a.set_uint32(ReaderKey::EnableAdvancedVideoProcessing, advanced ? 1 : 0));
    auto r = reader_api().create_source_reader_from_media_source(source.value, &a);
    EXPECT_TRUE(r.ok()) << r.status.text();
    return r.value;
  }
  std::vector<std::shared_ptr<MediaType>> natives(SourceReader& r) {
    std::vector<std::shared_ptr<MediaType>> out;
    for (uint32_t k = 0;; ++k) {
      auto t = r.get_native_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, k);
      if (!t.ok()) {
        // Only the end of the list may stop the loop; another error fails the test instead of
        // passing as a short list.
        EXPECT_EQ(t.status.code, MF_E_NO_MORE_TYPES);
        break;
      }
      out.push_back(t.value);
    }
    return out;
  }
  // Sets the 640x480 at 60 YUYV mode and RGB32 output.
  void set_up_640(SourceReader& r) {
    auto types = natives(r);
    ASSERT_GE(types.size(), 2u);
    // The native mode goes first, since setting it switches conversion to RGB32 off.
    ASSERT_TRUE(r.set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *types[1]));
    auto out = std::make_shared<MediaType>();
    EXPECT_TRUE(out->set_uint32(MediaKey::MajorType, MFMediaType_Video));
    EXPECT_TRUE(out->set_uint32(MediaKey::Subtype, MFVideoFormat_RGB32));
    ASSERT_TRUE(r.set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *out));
    ASSERT_TRUE(r.set_stream_selection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, true));
  }

  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<Activate> activate = v4l2_activate(kPath, "Scripted Cam", kPath);
};

// One listed mode, with the rate in frames per second; the defaulted comparison lets whole lists
// be compared at once.
struct Listed {
  uint32_t subtype, width, height, num, den;
  bool operator==(const Listed&) const = default;
};

TEST_F(V4l2Driver, ListsTheConvertibleModesInTheDevicesOrder) {
  auto r = reader();
  std::vector<Listed> got;
  for (const auto& t : natives(*r)) {
    const uint64_t size = t->get_uint64(MediaKey::FrameSize).value, rate = t->get_uint64(MediaKey::FrameRate).value;
    got.push_back({t->get_uint32(MediaKey::Subtype).value, uint32_t(size >> 32), uint32_t(size), uint32_t(rate >> 32),
                   uint32_t(rate)});
  }
  // Three YUYV modes come from the discrete sizes and intervals. MJPEG gives six: three sizes from
  // its range, largest first, each at the fastest and the slowest rate.
  const std::vector<Listed> want = {
      {MFVideoFormat_YUY2, 640, 480, 30, 1},   {MFVideoFormat_YUY2, 640, 480, 60, 1},
      {MFVideoFormat_YUY2, 1280, 720, 10, 1},  // H.264 is left out: the reader cannot decode it
      {MFVideoFormat_MJPG, 1920, 1080, 60, 1}, {MFVideoFormat_MJPG, 1920, 1080, 5, 1},
      {MFVideoFormat_MJPG, 1280, 720, 60, 1},  {MFVideoFormat_MJPG, 1280, 720, 5, 1},
      {MFVideoFormat_MJPG, 640, 480, 60, 1},   {MFVideoFormat_MJPG, 640, 480, 5, 1},
  };
  EXPECT_EQ(got, want);
  // The camera has one stream, so number 7 is refused before the node is asked.
  EXPECT_EQ(r->get_native_media_type(7, 0).status.code, MF_E_INVALIDSTREAMNUMBER);
}

TEST_F(V4l2Driver, SetsTheModeStreamsAndConverts) {
  driver->frames_left = 5;
  auto r = reader();
  set_up_640(*r);
  EXPECT_EQ(driver->last_s_fmt.pixelformat, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(driver->last_s_fmt.width, 640u);
  EXPECT_EQ(driver->last_s_fmt.height, 480u);
  // The type says 60/1 frames a second and the driver must receive the inverse, 1/60 of a second
  // per frame.
  EXPECT_EQ(driver->last_s_parm.numerator, 1u);
  EXPECT_EQ(driver->last_s_parm.denominator, 60u);

  auto current = r->get_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current.value->get_uint32(MediaKey::Subtype).value, MFVideoFormat_RGB32);
  EXPECT_EQ(current.value->get_uint64(MediaKey::FrameSize).value, pack_2x32(640, 480));
  EXPECT_EQ(current.value->get_uint64(MediaKey::FrameRate).value, pack_2x32(60, 1));
  // Four bytes for each of 640 pixels, not the 1280 bytes of the device's own YUYV rows.
  EXPECT_EQ(int32_t(current.value->get_uint32(MediaKey::DefaultStride).value), 2560);

  for (int i = 0; i < 5; ++i) {
    ReadResult read = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
    ASSERT_TRUE(read.ok()) << read.status.text();
    ASSERT_TRUE(read.sample) << i;
    EXPECT_EQ(read.timestamp, 7 * 10'000'000 + 2'500);
    auto buffer = read.sample->convert_to_contiguous_buffer();
    ASSERT_TRUE(buffer.ok());
    auto two_d = buffer.value->query_2d();
    ASSERT_TRUE(two_d);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    ASSERT_TRUE(two_d->lock_2d(&row, &pitch));
    EXPECT_EQ(pitch, 2560);
    EXPECT_NEAR(row[0], 255, 2);
    // The red byte of the last pixel: 2558 bytes into row 479, which is byte 1,228,798 of
    // 1,228,800. It shows that the conversion reaches the end of the picture.
    EXPECT_NEAR(row[639 * 4 + 2 + 479 * 2560], 255, 2);
    EXPECT_TRUE(two_d->unlock_2d());
    // All three granted buffers are queued again although the sample is still held, so the sample
    // must own a copy.
    EXPECT_EQ(driver->queued(), 3u) << "the driver's buffer goes straight back";
  }
  // Five reads, one start: only the first one begins the stream.
  EXPECT_EQ(driver->streamons, 1);
  // Nothing more arrives: success without a sample, so the caller can look at its stop flag.
  ReadResult idle = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
  EXPECT_TRUE(idle.ok());
  EXPECT_FALSE(idle.sample);
}

TEST_F(V4l2Driver, PicturesThatCannotBeConvertedAreLeftOutAndCounted) {
  driver->frames_left = 3;
  // The first two pictures report 307,200 of their 614,400 bytes; the third is whole.
  driver->short_pictures = 2;
  auto r = reader();
  set_up_640(*r);
  for (int i = 0; i < 2; ++i) {
    ReadResult read = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
    EXPECT_TRUE(read.ok()) << read.status.text();
    EXPECT_FALSE(read.sample);
    EXPECT_EQ(read.stream_flags, MF_SOURCE_READERF_STREAMTICK);
    EXPECT_EQ(driver->queued(), 3u) << "the driver's buffer goes back";
  }
  EXPECT_EQ(v4l2_dropped_pictures(*r), 2u);
  ReadResult whole = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole.sample) << "the stream goes on";
  // A picture that converts leaves the count alone.
  EXPECT_EQ(v4l2_dropped_pictures(*r), 2u);
}

// The pictures arrive with all their bytes, so the length gives no ground to refuse them; the row
// step of 4 has to.
TEST_F(V4l2Driver, RowsShorterThanThePictureAreNeverConverted) {
  driver->frames_left = 2;
  driver->answer_bytes_per_line = 4;  // 640 YUYV pixels need 1280 bytes a row
  auto r = reader();
  set_up_640(*r);
  for (int i = 0; i < 2; ++i) {
    ReadResult read = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
    EXPECT_TRUE(read.ok()) << read.status.text();
    EXPECT_FALSE(read.sample);
  }
  EXPECT_EQ(v4l2_dropped_pictures(*r), 2u);
}

TEST_F(V4l2Driver, AnUnpluggedDeviceFailsItsReads) {
  driver->frames_left = 1;
  auto r = reader();
  set_up_640(*r);
  // One good read first, so that the device disappears from a running stream and not before the
  // start.
  ASSERT_TRUE(r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0).sample);
  driver->gone = true;
  ReadResult read = r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0);
  EXPECT_EQ(read.status.code, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
  EXPECT_FALSE(read.sample);
}

TEST_F(V4l2Driver, ABusyDeviceRefusesItsMode) {
  driver->s_fmt_errno = EBUSY;
  auto r = reader();
  auto types = natives(*r);
  Hr s = r->set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *types[0]);
  // The low 16 bits are 0x10, or 16, the number of EBUSY on Linux.
  EXPECT_EQ(s.code, static_cast<HRESULT>(0x80070010u));
  EXPECT_EQ(s.message, "VIDIOC_S_FMT: Device or resource busy");
}

TEST_F(V4l2Driver, AnImpossibleAnsweredSizeIsRefused) {
  // One width below the accepted range and one above its limit of 16384. The reader of the first
  // round is released at the end of that round, so the second opens the device again.
  for (uint32_t width : {0u, 100'000u}) {
    driver->answer_width = width;
    auto r = reader();
    auto types = natives(*r);
    EXPECT_EQ(r->set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *types[0]).code, MF_E_INVALIDMEDIATYPE)
        << width;
  }
}

TEST_F(V4l2Driver, RgbOutputNeedsAdvancedVideoProcessing) {
  auto r = reader(false);
  auto out = std::make_shared<MediaType>();
  EXPECT_TRUE(out->set_uint32(MediaKey::MajorType, MFMediaType_Video));
  EXPECT_TRUE(out->set_uint32(MediaKey::Subtype, MFVideoFormat_RGB32));
  // The camera delivers YUYV, so RGB32 would need the conversion that this reader was made
  // without.
  EXPECT_EQ(r->set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *out).code, MF_E_TOPO_CODEC_NOT_FOUND);
  EXPECT_TRUE(out->set_uint32(MediaKey::Subtype, MFVideoFormat_NV12));
  // The subtype is checked before the converter is looked for, so NV12 gets a different error from
  // the RGB32 refused above.
  EXPECT_EQ(r->set_current_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, *out).code, MF_E_INVALIDMEDIATYPE);
}

TEST_F(V4l2Driver, ReleasingTheReaderClosesTheDeviceAndItActivatesAgain) {
  driver->frames_left = 1;
  {
    auto r = reader();
    set_up_640(*r);
    ASSERT_TRUE(r->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0).sample);
  }
  // The reader was the only thing released; the activation object is still there. Its destructor
  // alone must stop the stream, free the buffers and close the descriptor.
  EXPECT_EQ(driver->streamoffs, 1);
  EXPECT_EQ(driver->buffers(), 0u);
  EXPECT_EQ(driver->closes, 1);
  auto again = reader();
  // The activation object still holds the closed source, sees that it is shut and opens the node a
  // second time.
  EXPECT_EQ(driver->opens, 2);
  // Shutting the activation object down ends the reader's use of the device.
  EXPECT_TRUE(activate->shutdown_object());
  EXPECT_EQ(driver->closes, 2);
  // The reader object is still alive, but the node it shares with the source is closed, so its
  // calls fail cleanly instead of reaching a closed descriptor.
  EXPECT_EQ(again->read_sample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0).status.code, MF_E_SHUTDOWN);
  EXPECT_EQ(again->get_native_media_type(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0).status.code, MF_E_SHUTDOWN);
}

TEST_F(V4l2Driver, ActivatingTwiceGivesTheSameSource) {
  auto a = activate->activate_object();
  auto b = activate->activate_object();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value, b.value);
  // The second call must not open the node again, since the first source is still in use.
  EXPECT_EQ(driver->opens, 1);
}

}  // namespace
}  // namespace platform::mf
