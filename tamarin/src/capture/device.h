#pragma once
// Capture cards and cameras: opening a device with the video mode best suited
// to streaming, and the reader thread that pulls its pictures, uploads them
// into two BGRA textures in turn and hands them to the per-frame handler
// through the producer's FrameSink.
//
// The device list itself is tamarin/devices.h; the capture start opens the
// chosen device once to learn its mode (then close_capture_device), and again
// for the reader:
//
//   auto dev = open_capture_device(*info.activate);          // reader + mode
//   auto t0 = new_bgra_texture(*upload, dev.value.width, dev.value.height);
//   auto t1 = ...;
//   DeviceReaderArgs args{dev.value.reader, upload, {t0.value, t1.value},
//                         dev.value.width, dev.value.height, state};
//   auto thread = start_device_reader(std::move(args));       // "tamarin-device"
//
// The reader never reports text: when it gives up (30 failed reads in a row,
// the end of the stream, no immediate context) it clears state->running.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/gpu.h"
#include "platform/mf_reader.h"
#include "tamarin/src/capture/frames.h"

namespace tamarin::media {

namespace mf = platform::mf;

// The one failure of the open that is not a platform call's.
inline constexpr const char* kNoVideoMode = "the device offers no video mode with a size and a frame rate";

// Native types asked for: indices 0 to this, inclusive.
constexpr uint32_t kMaxNativeTypeIndex = 512;

struct VideoMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // the frame rate rounded to the nearest whole number
  bool operator==(const VideoMode&) const = default;
};

// An opened device: the reader and the mode it actually delivers.
struct CaptureDevice {
  std::shared_ptr<mf::SourceReader> reader;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool bottom_up = false;
};

// The mode of a media type: nothing without a readable frame size and frame
// rate, or with a zero width, height or rate denominator.
std::optional<VideoMode> read_mode(const mf::MediaType& type);

// The index of the mode to stream: among the modes above 23 frames a second
// (all modes when none is), the greatest by area capped at 1920x1080, then
// frame rate, then the smaller real width; of equals the last listed. Nothing
// for an empty list.
std::optional<size_t> choose_mode(const std::vector<VideoMode>& modes);

// Opens the device behind an activation object: its media source, a reader
// with advanced video processing, the chosen native mode, RGB32 output and
// the stream selected. Any failing call ends the open with its status.
platform::Outcome<CaptureDevice> open_capture_device(mf::Activate& activate, mf::ReaderApi& api = mf::reader_api());

// Lets go of an opened device: drops the reader and shuts the activation
// object down, so the device can be opened again.
void close_capture_device(CaptureDevice& device, mf::Activate& activate);

struct DeviceReaderArgs {
  std::shared_ptr<mf::SourceReader> reader;
  std::shared_ptr<platform::gpu::Device> device;                      // the upload device
  std::array<std::shared_ptr<platform::gpu::Texture2D>, 2> textures;  // BGRA, width x height
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<ProducerState> state;
  // Capture times (the 100-ns performance counter) and the pause after a failed read.
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  std::chrono::milliseconds failure_pause{20};
  int max_failures = 30;  // failed reads in a row before the reader gives up
};

// The reader thread's body. Returns when the running flag is cleared or the
// reader gives up; either way the flag is false afterwards.
void read_device_frames(DeviceReaderArgs args);

// Starts read_device_frames on its own thread, "tamarin-device".
base::Result<base::ThreadHandle> start_device_reader(DeviceReaderArgs args);

}  // namespace tamarin::media
