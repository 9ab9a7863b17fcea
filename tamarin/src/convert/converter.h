#pragma once
// Between a captured BGRA picture and the encoder's NV12 input: the video
// processor that scales the whole picture into the encoder's size keeping its
// shape, centres it on black and writes NV12. Every session's pool has one.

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

}  // namespace tamarin::media
