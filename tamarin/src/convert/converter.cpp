// The NV12 converter.

#include "tamarin/src/convert/converter.h"

#include <algorithm>
#include <string>

namespace tamarin::media {

using platform::E_POINTER;
using platform::Hr;
using platform::Outcome;

namespace {

// Builds and drives the D3D11 video processor that turns a BGRA picture into a letterboxed NV12
// one. new_converter obtains the interfaces in the order they depend on each other, then stores
// the rectangle from dest_rect and a black background in the processor's state, so convert_frame
// has just two views to make and one blit to issue. resize_converter replaces the whole converter
// when a size differs. A call that reports success but yields a null object becomes E_POINTER
// through no_object, so a caller need only test the status.
Hr no_object(const char* what) { return Hr(E_POINTER, std::string(what) + " returned no object"); }

}  // namespace

DestRect dest_rect(uint32_t input_width, uint32_t input_height, uint32_t output_width, uint32_t output_height) {
  // Widened to 64 bits because the cross products of two sizes below can exceed 32 bits.
  const int64_t iw = input_width, ih = input_height;
  const int64_t ow = output_width < 3 ? 2 : output_width;
  const int64_t oh = output_height < 3 ? 2 : output_height;
  // Without an input size there is no shape to keep and the divisions below would be by zero, so
  // the whole output is used, cut to even: 1281x721 gives 1280x720.
  if (iw == 0 || ih == 0) return DestRect{0, 0, uint32_t(ow & ~int64_t(1)), uint32_t(oh & ~int64_t(1))};
  int64_t w = 0, h = 0;
  // Cross-multiplied so that no rounding enters the comparison: 2560x1080 into 1280x720 compares
  // 1843200 with 1382400 and fills the width. Equal shapes take the other branch and fill the
  // height.
  if (oh * iw > ow * ih) {  // wider in shape than the output
    w = ow;
    h = (ow * ih + iw) / (2 * iw) * 2;
    h = std::min(h, oh);
    if (h < 3) h = 2;
  } else {
    h = oh;
    // Rounds to the nearest even width, a tie going up: 1080x1920 into 1280x720 gives (777600 +
    // 1920) / 3840 = 203, doubled to 406.
    w = (oh * iw + ih) / (2 * ih) * 2;
    // Rounding up can pass an odd output: 1279x1279 into itself gives 1280, which is cut to 1279
    // here and to 1278 by the mask below.
    w = std::min(w, ow);
    if (w < 3) w = 2;
  }
  w &= ~int64_t(1);
  h &= ~int64_t(1);
  int64_t left = (ow - w) / 2, top = (oh - h) / 2;
  // NV12 stores one chroma pair for each 2x2 block, so the offsets must be even too. (1280 - 406)
  // / 2 = 437 becomes 436, leaving the right bar two pixels wider than the left.
  left = left > 0 ? left & ~int64_t(1) : 0;
  top = top > 0 ? top & ~int64_t(1) : 0;
  return DestRect{uint32_t(left), uint32_t(top), uint32_t(w), uint32_t(h)};
}

Outcome<Nv12Converter> new_converter(const std::shared_ptr<gpu::Device>& device, uint32_t input_width,
                                     uint32_t input_height, uint32_t output_width, uint32_t output_height) {
  Nv12Converter c;
  if (!device) return {no_object("the device"), {}};
  c.device = device;
  if (Hr s = device->query_video_device(&c.video_device); !s) return {s, {}};
  if (!c.video_device) return {no_object("QueryInterface(ID3D11VideoDevice)"), {}};
  std::shared_ptr<gpu::DeviceContext> ctx;
  if (Hr s = device->get_immediate_context(&ctx); !s) return {s, {}};
  if (!ctx) return {no_object("GetImmediateContext"), {}};
  if (Hr s = ctx->query_video_context(&c.video_context); !s) return {s, {}};
  if (!c.video_context) return {no_object("QueryInterface(ID3D11VideoContext)"), {}};

  gpu::VideoContentDesc content;
  content.input_frame_format = gpu::FrameFormat::Progressive;
  content.input_frame_rate = {60, 1};
  content.input_width = input_width;
  content.input_height = input_height;
  content.output_frame_rate = {60, 1};
  content.output_width = output_width;
  content.output_height = output_height;
  content.usage = gpu::VideoUsage::PlaybackNormal;
  if (Hr s = c.video_device->create_video_processor_enumerator(content, &c.enumerator); !s) return {s, {}};
  if (!c.enumerator) return {no_object("CreateVideoProcessorEnumerator"), {}};
  if (Hr s = c.video_device->create_video_processor(c.enumerator, 0, &c.processor); !s) return {s, {}};
  if (!c.processor) return {no_object("CreateVideoProcessor"), {}};

  c.dest_rect = dest_rect(input_width, input_height, output_width, output_height);
  const DestRect& r = c.dest_rect;
  // The rectangle takes right and bottom edges, not sizes: left 436 with width 406 ends at 842.
  c.video_context->video_processor_set_stream_dest_rect(
      *c.processor, 0, true,
      gpu::Rect{int32_t(r.left), int32_t(r.top), int32_t(r.left + r.width), int32_t(r.top + r.height)});
  // Black in video range fills the bars.
  c.video_context->video_processor_set_output_background_color(*c.processor, true,
                                                               gpu::VideoColor{0.0625f, 0.5f, 0.5f, 1.0f});
  c.input_width = input_width;
  c.input_height = input_height;
  c.output_width = output_width;
  c.output_height = output_height;
  return {Hr::ok(), std::move(c)};
}

Outcome<bool> resize_converter(Nv12Converter& converter, uint32_t input_width, uint32_t input_height,
                               uint32_t output_width, uint32_t output_height) {
  if (converter.input_width == input_width && converter.input_height == input_height &&
      converter.output_width == output_width && converter.output_height == output_height)
    return {Hr::ok(), false};
  // The enumerator and processor are created for fixed sizes, so a change needs new ones. They are
  // built aside and moved in only on success.
  auto fresh = new_converter(converter.device, input_width, input_height, output_width, output_height);
  if (!fresh.ok()) return {fresh.status, false};
  converter = std::move(fresh.value);
  return {Hr::ok(), true};
}

Hr convert_frame(Nv12Converter& c, const std::shared_ptr<gpu::Texture2D>& input,
                 const std::shared_ptr<gpu::Texture2D>& output) {
  std::shared_ptr<gpu::VideoProcessorInputView> in;
  gpu::InputViewDesc in_desc;  // FourCC 0, 2-D texture, mip 0, slice 0
  // Both views are made from the enumerator that the processor was created with.
  if (Hr s = c.video_device->create_video_processor_input_view(input, c.enumerator, in_desc, &in); !s) return s;
  if (!in) return no_object("CreateVideoProcessorInputView");
  std::shared_ptr<gpu::VideoProcessorOutputView> out;
  gpu::OutputViewDesc out_desc;
  if (Hr s = c.video_device->create_video_processor_output_view(output, c.enumerator, out_desc, &out); !s) return s;
  if (!out) return no_object("CreateVideoProcessorOutputView");
  gpu::VideoProcessorStream stream;
  stream.enable = true;
  stream.input_surface = in;
  return c.video_context->video_processor_blt(*c.processor, *out, 0, std::span(&stream, 1));
}

}  // namespace tamarin::media
