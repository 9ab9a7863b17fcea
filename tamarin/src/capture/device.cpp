/*
 * Opens a capture card or camera through a Media Foundation source reader and feeds its pictures
 * to the capture path. Opening ranks the device's native modes, selects one, asks for RGB32 output
 * and records the size that the reader then reports. A separate thread reads samples, uploads each
 * into one of two textures in turn and hands it to deliver_frame. It runs until the shared running
 * flag is cleared, the stream ends or too many reads fail in a row, and clears the flag itself on
 * leaving.
 */
#include "tamarin/src/capture/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tamarin::media {

namespace gpu = platform::gpu;
using platform::E_FAIL;
using platform::E_POINTER;
using platform::Hr;
using platform::Outcome;

namespace {

constexpr uint32_t kVideo = mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM;

Hr no_object() { return Hr(E_POINTER, "Invalid pointer"); }

// Pixels beyond 1920x1080 earn no rank: 3840x2160 counts as 2,073,600, the same as 1920x1080.
int64_t capped_area(const VideoMode& m) {
  return int64_t(std::min<uint32_t>(m.width, 1920)) * int64_t(std::min<uint32_t>(m.height, 1080));
}

// True when a ranks at least as high as b (so a later a replaces b).
bool at_least(const VideoMode& a, const VideoMode& b) {
  if (capped_area(a) != capped_area(b)) return capped_area(a) > capped_area(b);
  if (a.fps != b.fps) return a.fps > b.fps;
  // At equal area and rate the narrower mode wins, so 1920x1080 beats 3840x2160. Equal widths also
  // return true, which lets the later of two identical modes win.
  return a.width <= b.width;
}

}  // namespace

std::optional<VideoMode> read_mode(const mf::MediaType& type) {
  auto size = type.get_uint64(mf::MediaKey::FrameSize);
  auto rate = type.get_uint64(mf::MediaKey::FrameRate);
  if (!size.ok() || !rate.ok()) return std::nullopt;
  // Both attributes pack two 32-bit numbers into one value: width or numerator in the high half,
  // height or denominator in the low half.
  const uint32_t width = uint32_t(size.value >> 32), height = uint32_t(size.value);
  const uint32_t numerator = uint32_t(rate.value >> 32), denominator = uint32_t(rate.value);
  if (width == 0 || height == 0 || denominator == 0) return std::nullopt;
  // Rounds to the nearest whole rate: 30000/1001 is 29.97 and becomes 30.
  double fps = std::floor(double(numerator) / double(denominator) + 0.5);
  fps = std::clamp(fps, 0.0, double(std::numeric_limits<uint32_t>::max()));
  return VideoMode{width, height, uint32_t(fps)};
}

std::optional<size_t> choose_mode(const std::vector<VideoMode>& modes) {
  bool any_smooth = false;
  // Slow modes are left out only when a faster one exists, so 1280x720 at 30 beats 1920x1080 at 5.
  // If every mode is slow, they all compete.
  for (const VideoMode& m : modes) any_smooth |= m.fps > 23;
  std::optional<size_t> best;
  for (size_t i = 0; i < modes.size(); ++i) {
    if (any_smooth && modes[i].fps <= 23) continue;
    if (!best || at_least(modes[i], modes[*best])) best = i;
  }
  return best;
}

// Stops at the first step that fails and returns its status. A call that succeeds but yields no
// object is reported as E_POINTER, so later steps can use the objects without checking again.
Outcome<CaptureDevice> open_capture_device(mf::Activate& activate, mf::ReaderApi& api) {
  auto source = activate.activate_object();
  if (!source.ok()) return {source.status, {}};
  if (!source.value) return {no_object(), {}};

  auto attributes = api.create_attributes(2);
  if (!attributes.ok()) return {attributes.status, {}};
  if (!attributes.value) return {no_object(), {}};
  // Lets the reader convert the device's native format to the RGB32 asked for below. It has to be
  // set before the reader is created, since the attributes are handed over at creation.
  if (Hr s = attributes.value->set_uint32(mf::ReaderKey::EnableAdvancedVideoProcessing, 1); !s) return {s, {}};
  auto reader = api.create_source_reader_from_media_source(source.value, attributes.value.get());
  if (!reader.ok()) return {reader.status, {}};
  if (!reader.value) return {no_object(), {}};
  mf::SourceReader& r = *reader.value;

  std::vector<std::shared_ptr<mf::MediaType>> types;
  std::vector<VideoMode> modes;
  // The first index that yields no type ends the list. Types without a readable size or rate are
  // skipped in both vectors, so an index into modes also fits types.
  for (uint32_t k = 0; k <= kMaxNativeTypeIndex; ++k) {
    auto type = r.get_native_media_type(kVideo, k);
    if (!type.ok() || !type.value) break;
    if (auto mode = read_mode(*type.value)) {
      types.push_back(std::move(type.value));
      modes.push_back(*mode);
    }
  }
  auto chosen = choose_mode(modes);
  if (!chosen) return {Hr(E_FAIL, kNoVideoMode), {}};

  // The native type is set first to fix the mode the device runs in; the second call, with RGB32,
  // sets the format the reader hands out.
  if (Hr s = r.set_current_media_type(kVideo, *types[*chosen]); !s) return {s, {}};

  auto output = api.create_media_type();
  if (!output.ok()) return {output.status, {}};
  if (!output.value) return {no_object(), {}};
  if (Hr s = output.value->set_uint32(mf::MediaKey::MajorType, mf::MFMediaType_Video); !s) return {s, {}};
  if (Hr s = output.value->set_uint32(mf::MediaKey::Subtype, mf::MFVideoFormat_RGB32); !s) return {s, {}};
  if (Hr s = r.set_current_media_type(kVideo, *output.value); !s) return {s, {}};

  auto current = r.get_current_media_type(kVideo);
  if (!current.ok()) return {current.status, {}};
  if (!current.value) return {no_object(), {}};
  // The reader may settle on another size than the one chosen, so its own answer is used when it
  // can be read.
  const VideoMode delivered = read_mode(*current.value).value_or(modes[*chosen]);
  auto stride = current.value->get_uint32(mf::MediaKey::DefaultStride);
  // The stride is stored unsigned but carries a sign, and a negative one means that the bottom row
  // comes first in memory. A missing stride counts as 0 and leaves bottom_up false.
  const int32_t signed_stride = stride.ok() ? static_cast<int32_t>(stride.value) : 0;

  if (Hr s = r.set_stream_selection(kVideo, true); !s) return {s, {}};

  CaptureDevice device;
  device.reader = std::move(reader.value);
  device.width = delivered.width;
  device.height = delivered.height;
  device.fps = delivered.fps;
  device.bottom_up = signed_stride < 0;
  return {Hr(), std::move(device)};
}

void close_capture_device(CaptureDevice& device, mf::Activate& activate) {
  // The reader goes first, so this object's hold on it is gone before the source is shut down.
  device.reader.reset();
  (void)activate.shutdown_object();  // closing goes on whatever the device answers; nothing is left to undo
}

namespace {

// Uploads one sample's picture into `target`; the failure drops the picture.
Hr upload_sample(mf::Sample& sample, gpu::DeviceContext& ctx, gpu::Texture2D& target, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& rows) {
  const uint32_t row_bytes = width * 4;
  const size_t picture_bytes = size_t(row_bytes) * height;
  auto buffer = sample.convert_to_contiguous_buffer();
  if (!buffer.ok()) return buffer.status;
  if (!buffer.value) return no_object();

  if (auto two_d = buffer.value->query_2d()) {
    uint8_t* first = nullptr;
    int32_t pitch = 0;
    if (Hr s = two_d->lock_2d(&first, &pitch); !s) return s;
    Hr result;
    if (!first) {
      result = no_object();
    } else if (pitch > 0 && uint32_t(pitch) < row_bytes) {
      result = Hr(E_FAIL, "the sample's rows are narrower than the picture");
    } else if (pitch > 0) {
      result = ctx.update_subresource(target, 0, nullptr, first, uint32_t(pitch), 0);
    } else {
      rows.resize(picture_bytes);
      // A negative pitch steps backwards through memory: at 640 pixels wide and a pitch of -2560,
      // row 1 starts 2,560 bytes before row 0. The rows are copied into top-down order because the
      // upload takes an unsigned pitch.
      for (uint32_t y = 0; y < height; ++y)
        std::memcpy(rows.data() + size_t(y) * row_bytes, first + int64_t(y) * pitch, row_bytes);
      result = ctx.update_subresource(target, 0, nullptr, rows.data(), row_bytes, 0);
    }
    (void)two_d->unlock_2d();  // the upload's own answer is the one that counts
    return result;
  }

  uint8_t* data = nullptr;
  uint32_t max_length = 0, length = 0;
  if (Hr s = buffer.value->lock(&data, &max_length, &length); !s) return s;
  Hr result;
  if (!data) {
    // The plain lock reports no pitch, so rows are taken as packed at width * 4 bytes. A 1280x720
    // picture needs 3,686,400 bytes, and a shorter sample is refused before the upload could read
    // past its end.
    result = no_object();
  } else if (length < picture_bytes) {
    result = Hr(E_FAIL, "the sample is smaller than one picture");
  } else {
    result = ctx.update_subresource(target, 0, nullptr, data, row_bytes, 0);
  }
  (void)buffer.value->unlock();  // the upload's own answer is the one that counts
  return result;
}

}  // namespace

void read_device_frames(DeviceReaderArgs args) {
  ProducerState& state = *args.state;
  std::shared_ptr<gpu::DeviceContext> ctx;
  if (args.reader && args.device && args.device->get_immediate_context(&ctx) && ctx) {
    std::vector<uint8_t> rows;  // reused for bottom-up pictures
    int failures = 0;
    size_t next = 0;
    while (state.running.load(std::memory_order_acquire)) {
      mf::ReadResult read = args.reader->read_sample(kVideo, 0);
      if (!read.ok()) {
        // Only failures in a row count, since each successful read resets the counter. With a
        // limit of 3, the third failure ends the loop without another pause.
        if (++failures >= args.max_failures) break;
        args.clock->sleep_for(args.failure_pause);
        continue;
      }
      // Tested before the missing sample, because the end of the stream can come without one and
      // would otherwise be taken for a gap.
      if (read.stream_flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) break;
      if (!read.sample) {
        failures = 0;
        continue;
      }
      const int64_t time = args.clock->perf_100ns();  // arrival, not the sample's own stamp
      // The texture not handed on last, so a picture still being converted is
      // never overwritten; a dropped picture does not move the turn on.
      const std::shared_ptr<gpu::Texture2D>& target = args.textures[next];
      failures = 0;
      if (!target) continue;
      if (!upload_sample(*read.sample, *ctx, *target, args.width, args.height, rows)) continue;
      next ^= 1;
      // target refers to the array element, so it still names the texture just filled although
      // next has already moved on.
      deliver_frame(state, CapturedFrame{target, time, args.width, args.height});
    }
  }
  // Also reached when the reader, device or context is missing, so whoever watches the flag sees
  // that no more pictures will come from this thread.
  state.running.store(false, std::memory_order_release);
}

base::Result<base::ThreadHandle> start_device_reader(DeviceReaderArgs args) {
  // The lambda owns the arguments for the life of the thread; it is mutable so that they can be
  // moved on into the loop.
  return base::spawn("tamarin-device", 0, [args = std::move(args)]() mutable { read_device_frames(std::move(args)); });
}

}  // namespace tamarin::media
