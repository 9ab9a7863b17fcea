// The NV12 converter and the adapter bridge.

#include "tamarin/src/convert/bridge.h"

#include <algorithm>

namespace tamarin::media {

using platform::E_POINTER;
using platform::Outcome;
using platform::S_OK;
using platform::Hr;

const char kBridgeSharedText[] = "shared texture, capture adapter to the encoder adapter";
const char kBridgeSystemMemoryText[] = "system memory, because these two adapters would not share a texture";

namespace {

Hr no_object(const char* what) { return Hr(E_POINTER, std::string(what) + " returned no object"); }

// A keyed-mutex answer other than S_OK (a time-out, an abandoned mutex) is a
// failure with a failure code, so it never reads as ownership.
Hr acquire(gpu::KeyedMutex& m, uint64_t key) {
  Hr s = m.acquire_sync(key, kKeyedMutexWaitMs);
  if (s.code == S_OK) return s;
  if (s.is_ok())
    return Hr(static_cast<platform::HRESULT>(0x80070000u | (static_cast<uint32_t>(s.code) & 0xFFFFu)),
                  s.code == gpu::WAIT_TIMEOUT ? "AcquireSync timed out" : "AcquireSync did not give the texture");
  return s;
}

gpu::TextureDesc bgra_desc(uint32_t w, uint32_t h) {
  gpu::TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = gpu::Format::B8G8R8A8_UNORM;
  d.usage = gpu::Usage::Default;
  d.bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET;
  return d;
}

}  // namespace

DestRect dest_rect(uint32_t input_width, uint32_t input_height, uint32_t output_width, uint32_t output_height) {
  const int64_t iw = input_width, ih = input_height;
  const int64_t ow = output_width < 3 ? 2 : output_width;
  const int64_t oh = output_height < 3 ? 2 : output_height;
  if (iw == 0 || ih == 0) return DestRect{0, 0, uint32_t(ow & ~int64_t(1)), uint32_t(oh & ~int64_t(1))};
  int64_t w = 0, h = 0;
  if (oh * iw > ow * ih) {  // wider in shape than the output
    w = ow;
    h = (ow * ih + iw) / (2 * iw) * 2;
    h = std::min(h, oh);
    if (h < 3) h = 2;
  } else {
    h = oh;
    w = (oh * iw + ih) / (2 * ih) * 2;
    w = std::min(w, ow);
    if (w < 3) w = 2;
  }
  w &= ~int64_t(1);
  h &= ~int64_t(1);
  int64_t left = (ow - w) / 2, top = (oh - h) / 2;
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
  auto fresh = new_converter(converter.device, input_width, input_height, output_width, output_height);
  if (!fresh.ok()) return {fresh.status, false};
  converter = std::move(fresh.value);
  return {Hr::ok(), true};
}

Hr convert_frame(Nv12Converter& c, const std::shared_ptr<gpu::Texture2D>& input,
                     const std::shared_ptr<gpu::Texture2D>& output) {
  std::shared_ptr<gpu::VideoProcessorInputView> in;
  gpu::InputViewDesc in_desc;  // FourCC 0, 2-D texture, mip 0, slice 0
  if (Hr s = c.video_device->create_video_processor_input_view(input, c.enumerator, in_desc, &in); !s) return s;
  if (!in) return no_object("CreateVideoProcessorInputView");
  std::shared_ptr<gpu::VideoProcessorOutputView> out;
  gpu::OutputViewDesc out_desc;
  if (Hr s = c.video_device->create_video_processor_output_view(output, c.enumerator, out_desc, &out); !s)
    return s;
  if (!out) return no_object("CreateVideoProcessorOutputView");
  gpu::VideoProcessorStream stream;
  stream.enable = true;
  stream.input_surface = in;
  return c.video_context->video_processor_blt(*c.processor, *out, 0, std::span(&stream, 1));
}

// ---------------------------------------------------------------------------
// Bridge

SharedPair::~SharedPair() {
  if (handle) gpu::close_handle(handle);
}

const char* bridge_path_text(const AdapterBridge& bridge) {
  return bridge.uses_system_memory ? kBridgeSystemMemoryText : kBridgeSharedText;
}

namespace {

// Everything of the shared path, or nothing when any step fails.
std::unique_ptr<SharedPair> try_shared_pair(gpu::Device& capture, gpu::Device& encoder, uint32_t width,
                                            uint32_t height) {
  auto pair = std::make_unique<SharedPair>();
  gpu::TextureDesc d = bgra_desc(width, height);
  d.misc_flags = gpu::MISC_SHARED_NTHANDLE | gpu::MISC_SHARED_KEYEDMUTEX;
  if (!capture.create_texture_2d(d, nullptr, &pair->capture_texture) || !pair->capture_texture) return nullptr;
  std::shared_ptr<gpu::Device1> capture1;
  if (!capture.query_device1(&capture1) || !capture1) return nullptr;
  std::shared_ptr<gpu::DxgiResource1> resource;
  if (!pair->capture_texture->query_resource1(&resource) || !resource) return nullptr;
  if (!resource->create_shared_handle(nullptr, gpu::SHARED_RESOURCE_READ | gpu::SHARED_RESOURCE_WRITE, nullptr,
                                      &pair->handle) ||
      !pair->handle)
    return nullptr;
  std::shared_ptr<gpu::Device1> encoder1;
  if (!encoder.query_device1(&encoder1) || !encoder1) return nullptr;
  if (!encoder1->open_shared_resource1(pair->handle, &pair->encoder_shared) || !pair->encoder_shared) return nullptr;
  if (!capture.get_immediate_context(&pair->capture_context) || !pair->capture_context) return nullptr;
  if (!encoder.get_immediate_context(&pair->encoder_context) || !pair->encoder_context) return nullptr;
  if (!pair->capture_texture->query_keyed_mutex(&pair->capture_mutex) || !pair->capture_mutex) return nullptr;
  if (!pair->encoder_shared->query_keyed_mutex(&pair->encoder_mutex) || !pair->encoder_mutex) return nullptr;
  return pair;
}

}  // namespace

Outcome<AdapterBridge> new_bridge(const std::shared_ptr<gpu::Device>& capture,
                                  const std::shared_ptr<gpu::Device>& encoder, uint32_t width, uint32_t height) {
  AdapterBridge b;
  if (!capture || !encoder) return {no_object("the device"), {}};
  b.capture_device = capture;
  b.encoder_device = encoder;
  if (Hr s = encoder->create_texture_2d(bgra_desc(width, height), nullptr, &b.encoder_texture); !s)
    return {s, {}};
  if (!b.encoder_texture) return {no_object("CreateTexture2D"), {}};
  if (Hr s = capture->get_immediate_context(&b.capture_context); !s) return {s, {}};
  if (!b.capture_context) return {no_object("GetImmediateContext"), {}};
  if (Hr s = encoder->get_immediate_context(&b.encoder_context); !s) return {s, {}};
  if (!b.encoder_context) return {no_object("GetImmediateContext"), {}};

  // Why the shared path was given up does not matter; only the path taken shows.
  b.shared = try_shared_pair(*capture, *encoder, width, height);
  if (!b.shared) {
    gpu::TextureDesc d;
    d.width = width;
    d.height = height;
    d.format = gpu::Format::B8G8R8A8_UNORM;
    d.usage = gpu::Usage::Staging;
    d.cpu_access_flags = gpu::CPU_ACCESS_READ;
    if (Hr s = capture->create_texture_2d(d, nullptr, &b.staging); !s) return {s, {}};
    if (!b.staging) return {no_object("CreateTexture2D"), {}};
  }
  b.width = width;
  b.height = height;
  b.uses_system_memory = !b.shared;
  return {Hr::ok(), std::move(b)};
}

namespace {

Hr copy_shared(AdapterBridge& b, gpu::Texture2D& frame) {
  SharedPair& p = *b.shared;
  // The capture side writes under key 0 and hands over with key 1; the encoder
  // side reads under key 1 and hands back with key 0.
  if (Hr s = acquire(*p.capture_mutex, 0); !s) return s;
  if (Hr c = p.capture_context->copy_resource(*p.capture_texture, frame); !c) {
    (void)p.capture_mutex->release_sync(0);
    return c;
  }
  if (Hr r = p.capture_mutex->release_sync(1); !r) return r;
  if (Hr a = acquire(*p.encoder_mutex, 1); !a) {
    // The picture is lost; take the texture back to key 0 so the next picture
    // does not wait in vain for it.
    if (p.capture_mutex->acquire_sync(1, 0).code == S_OK) (void)p.capture_mutex->release_sync(0);
    return a;
  }
  if (Hr c = p.encoder_context->copy_resource(*b.encoder_texture, *p.encoder_shared); !c) {
    (void)p.encoder_mutex->release_sync(0);
    return c;
  }
  return p.encoder_mutex->release_sync(0);
}

Hr copy_through_memory(AdapterBridge& b, gpu::Texture2D& frame) {
  if (Hr s = b.capture_context->copy_resource(*b.staging, frame); !s) return s;
  gpu::MappedSubresource m;
  if (Hr s = b.capture_context->map(*b.staging, 0, gpu::MapType::Read, 0, &m); !s) return s;
  if (!m.data) {
    b.capture_context->unmap(*b.staging, 0);
    return no_object("Map");
  }
  Hr s = b.encoder_context->update_subresource(*b.encoder_texture, 0, nullptr, m.data, m.row_pitch, 0);
  b.capture_context->unmap(*b.staging, 0);
  if (!s) return s;
  b.cpu_readbacks += 1;
  return Hr::ok();
}

}  // namespace

Hr bridge_copy(AdapterBridge& bridge, gpu::Texture2D& frame) {
  return bridge.shared ? copy_shared(bridge, frame) : copy_through_memory(bridge, frame);
}

Outcome<std::shared_ptr<gpu::Texture2D>> bridge_frame(AdapterBridge& bridge,
                                                      const std::shared_ptr<gpu::Texture2D>& frame) {
  if (!frame) return {no_object("the frame"), nullptr};
  const auto& d = frame->desc();
  if (d.width != bridge.width || d.height != bridge.height) {
    auto fresh = new_bridge(bridge.capture_device, bridge.encoder_device, d.width, d.height);
    if (!fresh.ok()) return {fresh.status, nullptr};
    uint64_t readbacks = bridge.cpu_readbacks;
    bridge = std::move(fresh.value);
    bridge.cpu_readbacks = readbacks;
  }
  if (Hr s = bridge_copy(bridge, *frame); !s) return {s, nullptr};
  return {Hr::ok(), bridge.encoder_texture};
}

}  // namespace tamarin::media
