#pragma once
// One captured picture and the hand-over from a producer thread (capture card,
// camera, test pattern) to the per-frame handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/guarded.h"
#include "platform/gpu.h"
#include "platform/status.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

struct CapturedFrame {
  std::shared_ptr<gpu::Texture2D> texture;  // BGRA
  int64_t time = 0;                         // capture time, 100-ns units
  uint32_t width = 0;
  uint32_t height = 0;
};

// The boxed per-frame handler; called under the sink's lock.
using FrameHandlerFn = std::function<void(const CapturedFrame&)>;

// What a producer thread shares with the session.
struct ProducerState {
  std::atomic<bool> running{true};
  base::Guarded<std::optional<FrameHandlerFn>> sink;         // the sink's lock
  base::Guarded<std::optional<CapturedFrame>> latest_frame;  // the frame lock
};

// Hands a picture to the sink's handler under the sink's lock (nothing when the
// sink is empty or poisoned), then makes it the latest frame under the frame
// lock (skipped when poisoned). The two locks are never held together.
void deliver_frame(ProducerState& state, const CapturedFrame& frame);

// A BGRA texture for uploads: default usage, shader resource and render target.
// A success without a texture is a bug and throws.
platform::Outcome<std::shared_ptr<gpu::Texture2D>> new_bgra_texture(gpu::Device& device, uint32_t width,
                                                                    uint32_t height);

// The performance counter in 100-ns units from a count and its frequency
// (0 when the frequency is not positive), without overflowing.
int64_t counter_to_100ns(int64_t count, int64_t frequency);

}  // namespace tamarin::media
