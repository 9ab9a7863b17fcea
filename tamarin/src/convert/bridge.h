#pragma once
// Between a captured BGRA picture and the encoder's NV12 input:
// - Nv12Converter: the video processor that scales the whole picture into the
//   encoder's size keeping its shape, centres it on black and writes NV12;
// - AdapterBridge: when capture and encoder sit on different adapters, moves
//   each picture onto the encoder's device, through a shared texture with a
//   keyed mutex when the two devices allow it, else through system memory.

#include <cstdint>
#include <memory>

#include "platform/gpu.h"
#include "platform/status.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

// Where the picture lands inside the output; all values even.
struct DestRect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const DestRect&) const = default;
};

// The letterbox rectangle for an input size inside an output size.
DestRect dest_rect(uint32_t input_width, uint32_t input_height, uint32_t output_width, uint32_t output_height);

struct Nv12Converter {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::VideoDevice> video_device;
  std::shared_ptr<gpu::VideoContext> video_context;
  std::shared_ptr<gpu::VideoProcessorEnumerator> enumerator;
  std::shared_ptr<gpu::VideoProcessor> processor;
  uint32_t input_width = 0, input_height = 0;
  DestRect dest_rect;
  uint32_t output_width = 0, output_height = 0;
};

platform::Outcome<Nv12Converter> new_converter(const std::shared_ptr<gpu::Device>& device, uint32_t input_width,
                                               uint32_t input_height, uint32_t output_width, uint32_t output_height);

// false when the sizes are the converter's already (nothing done), true when a
// new converter took its place; on failure the old one stays.
platform::Outcome<bool> resize_converter(Nv12Converter& converter, uint32_t input_width, uint32_t input_height,
                                         uint32_t output_width, uint32_t output_height);

// One conversion: input view on `input` (BGRA, the converter's device), output
// view on `output` (NV12), one blit. The views are released afterwards.
platform::Hr convert_frame(Nv12Converter& converter, const std::shared_ptr<gpu::Texture2D>& input,
                               const std::shared_ptr<gpu::Texture2D>& output);

// The shared-texture path: a texture made on the capture device, opened on the
// encoder device, and each side's keyed mutex. Dropping it closes the handle
// first, then releases the objects.
struct SharedPair {
  std::shared_ptr<gpu::DeviceContext> capture_context;
  std::shared_ptr<gpu::DeviceContext> encoder_context;
  std::shared_ptr<gpu::Texture2D> capture_texture;
  std::shared_ptr<gpu::KeyedMutex> capture_mutex;
  std::shared_ptr<gpu::Texture2D> encoder_shared;
  std::shared_ptr<gpu::KeyedMutex> encoder_mutex;
  gpu::SharedHandle handle = 0;

  SharedPair() = default;
  SharedPair(const SharedPair&) = delete;
  SharedPair& operator=(const SharedPair&) = delete;
  ~SharedPair();
};

struct AdapterBridge {
  std::shared_ptr<gpu::Device> capture_device;
  std::shared_ptr<gpu::Device> encoder_device;
  std::shared_ptr<gpu::DeviceContext> capture_context;
  std::shared_ptr<gpu::DeviceContext> encoder_context;
  std::shared_ptr<gpu::Texture2D> encoder_texture;  // what the converter reads
  std::shared_ptr<gpu::Texture2D> staging;          // system-memory path
  std::unique_ptr<SharedPair> shared;               // shared-texture path
  // Pictures copied through system memory; kept across rebuilds. The status's
  // `cpuReadbacks` and the report's "cpu readbacks" line read this.
  uint64_t cpu_readbacks = 0;
  uint32_t width = 0, height = 0;
  bool uses_system_memory = false;
};

// How the capture start names the path a bridge took.
extern const char kBridgeSharedText[];        // "shared texture, capture adapter to the encoder adapter"
extern const char kBridgeSystemMemoryText[];  // "system memory, because these two adapters would not share a texture"
const char* bridge_path_text(const AdapterBridge& bridge);

// Each side waits this long for the other to hand the shared texture over.
constexpr uint32_t kKeyedMutexWaitMs = 1000;

platform::Outcome<AdapterBridge> new_bridge(const std::shared_ptr<gpu::Device>& capture,
                                            const std::shared_ptr<gpu::Device>& encoder, uint32_t width,
                                            uint32_t height);

// Copies `frame` (capture device, the bridge's size) into the encoder texture.
// A keyed-mutex wait that times out is a failure. On failure the picture is
// lost and the bridge stays usable.
platform::Hr bridge_copy(AdapterBridge& bridge, gpu::Texture2D& frame);

// The handler's hand-off step: rebuilds the bridge when the frame's size
// differs (keeping its read-back count; on failure the old bridge stays and
// the frame is dropped), copies the frame across and answers the encoder-side
// texture.
platform::Outcome<std::shared_ptr<gpu::Texture2D>> bridge_frame(AdapterBridge& bridge,
                                                                const std::shared_ptr<gpu::Texture2D>& frame);

}  // namespace tamarin::media
