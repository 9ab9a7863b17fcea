#pragma once
// When capture and encoder sit on different adapters: moves each captured BGRA
// picture onto the encoder's device, through a shared texture with a keyed
// mutex when the two devices allow it, else through system memory. The picture
// then goes to the pool's converter (converter.h) on the encoder's device.

#include <cstdint>
#include <memory>

#include "platform/gpu.h"
#include "platform/status.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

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
