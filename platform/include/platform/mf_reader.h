#pragma once
// Reading pictures from a capture device: an activation object (mf_devices.h)
// activates a media source; a source reader over that source lists the
// device's native media types, takes a native type and an output type, and
// hands out samples one ReadSample at a time. Each sample converts to one
// contiguous buffer, which may also offer 2-D access (first row and pitch).
//
// Every call answers with an HRESULT-style status so callers can treat each
// failure point as it would happen on the system this layer stands in for.
//
// Two backends: the V4L2 one (the activation objects of open_v4l2_devices();
// mmap streaming, converting YUYV, UYVY, NV12, I420, MJPEG and 24/32-bit RGB
// to BGRX rows with libyuv) and platform/fake/mf_reader.h, a scripted reader.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/mf_devices.h"
#include "platform/status.h"

namespace platform::mf {

// ---- codes ----------------------------------------------------------------

constexpr HRESULT MF_E_INVALIDREQUEST = static_cast<HRESULT>(0xC00D36B2u);
constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = static_cast<HRESULT>(0xC00D36B3u);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);
constexpr HRESULT MF_E_INVALIDTYPE = static_cast<HRESULT>(0xC00D36B7u);
constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0xC00D36B9u);
constexpr HRESULT MF_E_INVALID_STREAM_DATA = static_cast<HRESULT>(0xC00D36CBu);
constexpr HRESULT MF_E_SHUTDOWN = static_cast<HRESULT>(0xC00D3E85u);
constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = static_cast<HRESULT>(0xC00D5212u);
constexpr HRESULT MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED = static_cast<HRESULT>(0xC00DABE0u);
constexpr HRESULT MF_E_HW_MFT_FAILED_START_STREAMING = static_cast<HRESULT>(0xC00D3704u);

// ---- identifiers ------------------------------------------------------------

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Major types and video subtypes. Subtypes are named by their four-character
// code; RGB32 and RGB24 by their pixel-format numbers, as the system does.
constexpr uint32_t MFMediaType_Video = fourcc('v', 'i', 'd', 's');
constexpr uint32_t MFVideoFormat_RGB32 = 22;  // B, G, R, X bytes
constexpr uint32_t MFVideoFormat_ARGB32 = 21;
constexpr uint32_t MFVideoFormat_RGB24 = 20;  // B, G, R bytes
constexpr uint32_t MFVideoFormat_YUY2 = fourcc('Y', 'U', 'Y', '2');
constexpr uint32_t MFVideoFormat_UYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t MFVideoFormat_NV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t MFVideoFormat_I420 = fourcc('I', '4', '2', '0');
constexpr uint32_t MFVideoFormat_MJPG = fourcc('M', 'J', 'P', 'G');

// The reader's stream numbers.
constexpr uint32_t MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFCu;
constexpr uint32_t MF_SOURCE_READER_ANY_STREAM = 0xFFFFFFFEu;

// Stream flags of ReadSample.
constexpr uint32_t MF_SOURCE_READERF_ERROR = 0x1;
constexpr uint32_t MF_SOURCE_READERF_ENDOFSTREAM = 0x2;
constexpr uint32_t MF_SOURCE_READERF_NEWSTREAM = 0x4;
constexpr uint32_t MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10;
constexpr uint32_t MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20;
constexpr uint32_t MF_SOURCE_READERF_STREAMTICK = 0x100;

// Media-type attribute keys.
enum class MediaKey {
  MajorType,      // uint32: MFMediaType_Video
  Subtype,        // uint32: a video format above
  FrameSize,      // uint64: width << 32 | height
  FrameRate,      // uint64: numerator << 32 | denominator
  DefaultStride,  // uint32 holding a signed 32-bit stride (negative: bottom-up rows)
  DeviceFormat,   // uint32, V4L2 backend: the device's own pixel format
};

// Source-reader attribute keys.
enum class ReaderKey {
  EnableAdvancedVideoProcessing,  // uint32: 1 lets the reader convert to RGB32
};

inline uint64_t pack_2x32(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// ---- objects ------------------------------------------------------------------

// A media type: a typed attribute store. A missing key answers
// MF_E_ATTRIBUTENOTFOUND; a key read as the wrong type answers MF_E_INVALIDTYPE.
class MediaType {
 public:
  Hr set_uint32(MediaKey key, uint32_t value);
  Hr set_uint64(MediaKey key, uint64_t value);
  Outcome<uint32_t> get_uint32(MediaKey key) const;
  Outcome<uint64_t> get_uint64(MediaKey key) const;
  bool has(MediaKey key) const { return values_.count(key) != 0; }

 private:
  std::map<MediaKey, std::variant<uint32_t, uint64_t>> values_;
};

// A video type with the four attributes the reader looks at.
std::shared_ptr<MediaType> make_video_type(uint32_t subtype, uint32_t width, uint32_t height, uint32_t rate_numerator,
                                           uint32_t rate_denominator);

class ReaderAttributes {
 public:
  Hr set_uint32(ReaderKey key, uint32_t value);
  Outcome<uint32_t> get_uint32(ReaderKey key) const;

 private:
  std::map<ReaderKey, uint32_t> values_;
};

// 2-D access to a buffer's picture.
class Buffer2D {
 public:
  virtual ~Buffer2D() = default;
  // The first row in memory order for the picture's top row and the step to the
  // next row (negative for bottom-up pictures).
  virtual Hr lock_2d(uint8_t** scanline0, int32_t* pitch) = 0;
  virtual Hr unlock_2d() = 0;
};

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual Hr lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) = 0;
  virtual Hr unlock() = 0;
  // The buffer's 2-D side; null when it has none (E_NOINTERFACE on the system).
  virtual std::shared_ptr<Buffer2D> query_2d() = 0;
};

class Sample {
 public:
  virtual ~Sample() = default;
  virtual Outcome<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer() = 0;
  virtual Outcome<int64_t> get_sample_time() = 0;  // 100-ns units
};

// What one ReadSample answers besides its status.
struct ReadResult {
  Hr status;
  uint32_t actual_stream = 0;
  uint32_t stream_flags = 0;
  int64_t timestamp = 0;           // 100-ns units
  std::shared_ptr<Sample> sample;  // may be null on success (a gap, a stream tick, the end)
  bool ok() const { return status.is_ok(); }
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // The index-th native type of the stream; MF_E_NO_MORE_TYPES past the last.
  virtual Outcome<std::shared_ptr<MediaType>> get_native_media_type(uint32_t stream, uint32_t index) = 0;
  // A native type picks the device's mode; a type with only a major type and a
  // subtype picks the output format the reader converts to.
  virtual Hr set_current_media_type(uint32_t stream, const MediaType& type) = 0;
  virtual Outcome<std::shared_ptr<MediaType>> get_current_media_type(uint32_t stream) = 0;
  virtual Hr set_stream_selection(uint32_t stream, bool selected) = 0;
  // Blocks until a sample, the end of the stream, a failure, or (on the V4L2
  // backend) the read deadline: then success without a sample, so a reader
  // thread can look at its stop flag.
  virtual ReadResult read_sample(uint32_t stream, uint32_t control_flags) = 0;
};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // A reader over this source (the backend's part of
  // create_source_reader_from_media_source).
  virtual Outcome<std::shared_ptr<SourceReader>> create_reader(const ReaderAttributes* attributes) = 0;
  // Stops the source; later calls of its readers answer MF_E_SHUTDOWN.
  virtual Hr shutdown() = 0;
};

// The calls that are not methods of an object, in one place so tests can make
// them fail.
class ReaderApi {
 public:
  virtual ~ReaderApi() = default;
  virtual Outcome<std::shared_ptr<ReaderAttributes>> create_attributes(uint32_t initial_size);
  virtual Outcome<std::shared_ptr<SourceReader>> create_source_reader_from_media_source(
      const std::shared_ptr<MediaSource>& source, const ReaderAttributes* attributes);
  virtual Outcome<std::shared_ptr<MediaType>> create_media_type();
};

// The process-wide API (the plain one unless a test put another in place).
ReaderApi& reader_api();
void set_reader_api(std::shared_ptr<ReaderApi> api);  // null: the plain one again

// ---- V4L2 -------------------------------------------------------------------------

// An activation object for one V4L2 node, as open_v4l2_devices() lists them.
std::shared_ptr<Activate> v4l2_activate(std::string path, std::string name, std::string symbolic_link);

// Pictures a V4L2 reader left out because they were shorter than their mode
// needs or their rows shorter than the picture's (such a read answers success
// with MF_SOURCE_READERF_STREAMTICK and no sample); 0 for other readers.
uint64_t v4l2_dropped_pictures(SourceReader& reader);

// How long one ReadSample of the V4L2 backend waits for a picture.
void set_v4l2_read_deadline(std::chrono::milliseconds deadline);

}  // namespace platform::mf
