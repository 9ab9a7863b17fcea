/*
 * Carries each captured picture from a producer thread to the session's handler and keeps the
 * newest one for later readers, with a texture maker and a clock conversion beside it.
 */
#include "tamarin/src/capture/frames.h"

#include <stdexcept>

namespace tamarin::media {

void deliver_frame(ProducerState& state, const CapturedFrame& frame) {
  {
    // The inner block ends the sink's lock before the frame lock is taken, so a slow handler
    // delays the latest frame but does not hold up its readers.
    auto sink = state.sink.lock();
    if (!sink.poisoned() && sink->has_value()) (**sink)(frame);
  }
  auto latest = state.latest_frame.lock();
  if (!latest.poisoned()) *latest = frame;
}

platform::Outcome<std::shared_ptr<gpu::Texture2D>> new_bgra_texture(gpu::Device& device, uint32_t width,
                                                                    uint32_t height) {
  gpu::TextureDesc d;
  d.width = width;
  d.height = height;
  d.format = gpu::Format::B8G8R8A8_UNORM;
  d.usage = gpu::Usage::Default;
  d.bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET;
  std::shared_ptr<gpu::Texture2D> t;
  if (platform::Hr s = device.create_texture_2d(d, nullptr, &t); !s) return {s, nullptr};
  if (!t) throw std::logic_error("CreateTexture2D succeeded with no texture");
  return {platform::Hr::ok(), std::move(t)};
}

int64_t counter_to_100ns(int64_t count, int64_t frequency) {
  if (frequency <= 0) return 0;
  // Whole seconds and the remainder are scaled apart, because count x 10,000,000 in one step could
  // overflow. Count 7 at frequency 3 gives 2 x 10,000,000 + 1 x 10,000,000 / 3 = 23,333,333.
  return count / frequency * 10'000'000 + count % frequency * 10'000'000 / frequency;
}

}  // namespace tamarin::media
