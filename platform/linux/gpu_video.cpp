// The graphics layer's video processor on the CPU: BGRA to NV12 with our
// one-pass conversion, scaled with our bilinear reduction or libyuv.

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gpu.h"
#include "platform/linux/bgra_nv12.h"
#include "platform/linux/gpu_calls.h"
#include "platform/linux/gpu_internal.h"
#include "platform/linux/nv12_scale.h"

namespace platform::gpu {

using detail::DeviceCore;
using detail::from_answer;
using detail::invalid;
using detail::Storage;
using detail::usable_by;

// ---------------------------------------------------------------------------
// Video processor

struct VideoProcessor::State {
  // While this is false the blit ignores `dest` and the picture fills the whole output. Both
  // values stay set from one blit to the next.
  bool rect_enabled = false;
  Rect dest;
  // Tells how the first three background components are read: as Y, Cb, Cr when true, as R, G, B
  // when false.
  bool ycbcr = true;
  // The default is video-range black: 0.0625 * 255 = 15.9 rounds to 16, and 0.5 * 255 = 127.5
  // rounds to 128. The blit does not read the fourth component.
  VideoColor background{0.0625f, 0.5f, 0.5f, 1.0f};
  // It only grows, to the largest size a blit has needed, so repeated blits of one shape do not
  // allocate here.
  std::vector<uint8_t> scratch;  // planes for scaling, kept between blits
  detail::BilinearWork scale_work;
  // An empty row means it must be built again. It is as long as the output is wide, because NV12
  // has one U and one V byte for every two luma pixels.
  std::vector<uint8_t> uv_pattern;  // one chroma row of background
};

VideoProcessor::VideoProcessor(std::shared_ptr<DeviceCore> d, std::shared_ptr<const VideoProcessorEnumerator> e)
    : device_(std::move(d)), enumerator_(std::move(e)), state_(std::make_unique<State>()) {}
VideoProcessor::~VideoProcessor() = default;

Hr VideoDevice::create_video_processor_enumerator(const VideoContentDesc& desc,
                                                      std::shared_ptr<VideoProcessorEnumerator>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  // Cleared before any check, so after a failure the caller holds no object from an earlier call.
  out->reset();
  // The hook is asked before the arguments are checked, so its answer wins over theirs. With
  // `null_object` the call reports success and leaves `*out` empty, so callers have to test the
  // pointer as well as the result.
  if (auto h = device_->hooked(Call::CreateVideoProcessorEnumerator); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateVideoProcessorEnumerator);
  }
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0)
    return invalid("video processor sizes must not be 0");
  *out = std::make_shared<VideoProcessorEnumerator>(device_, desc);
  return Hr::ok();
}

Hr VideoDevice::create_video_processor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                           uint32_t rate_index, std::shared_ptr<VideoProcessor>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::CreateVideoProcessor); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateVideoProcessor);
  }
  // The device is compared by identity: an enumerator made by another device is refused even if
  // its sizes would fit.
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (rate_index != 0) return invalid("only rate conversion 0");
  *out = std::make_shared<VideoProcessor>(device_, enumerator);
  return Hr::ok();
}

Hr VideoDevice::create_video_processor_input_view(const std::shared_ptr<Texture2D>& texture,
                                                      const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                      const InputViewDesc& desc,
                                                      std::shared_ptr<VideoProcessorInputView>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::CreateVideoProcessorInputView); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateVideoProcessorInputView);
  }
  if (!texture || texture->core() != device_) return invalid("the input texture is not of this device");
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (desc.dimension != ViewDimension::Texture2D || desc.mip_slice != 0 || desc.array_slice != 0)
    return invalid("unsupported input view");
  // The format is settled here, when the view is made. The blit relies on it and does not look at
  // the input's format again.
  if (texture->desc().format != Format::B8G8R8A8_UNORM) return invalid("the video processor reads BGRA");
  if (texture->desc().usage == Usage::Staging) return invalid("a staging texture cannot be a video input");
  *out = std::make_shared<VideoProcessorInputView>(texture, desc);
  return Hr::ok();
}

Hr VideoDevice::create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                                       const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                       const OutputViewDesc& desc,
                                                       std::shared_ptr<VideoProcessorOutputView>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::CreateVideoProcessorOutputView); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateVideoProcessorOutputView);
  }
  if (!texture || texture->core() != device_) return invalid("the output texture is not of this device");
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (desc.dimension != ViewDimension::Texture2D || desc.mip_slice != 0) return invalid("unsupported output view");
  // The blit writes plane 0 as luma and plane 1 as interleaved chroma, which only fits NV12.
  if (texture->desc().format != Format::NV12) return invalid("the video processor writes NV12");
  if (!(texture->desc().bind_flags & BIND_RENDER_TARGET)) return invalid("the output must be a render target");
  *out = std::make_shared<VideoProcessorOutputView>(texture, desc);
  return Hr::ok();
}

void VideoContext::video_processor_set_stream_dest_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                                                        Rect rect) {
  // There is no result to report through, so a call for another stream is dropped and the state
  // stays as it was.
  if (stream != 0) return;
  auto& s = processor.state();
  s.rect_enabled = enable;
  // Stored as given. The blit clips it and makes it even, because the output size is known only
  // there.
  s.dest = rect;
}

void VideoContext::video_processor_set_output_background_color(VideoProcessor& processor, bool ycbcr,
                                                               VideoColor color) {
  auto& s = processor.state();
  s.ycbcr = ycbcr;
  s.background = color;
  // The blit rebuilds the row only when its length differs from the output width. Without this
  // clear, a new colour at the same width would reach the luma bars but leave the old chroma.
  s.uv_pattern.clear();
}

namespace {

// Clamps to 0..1 first, so the cast cannot wrap; halves round up, so 0.5 gives 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

struct Yuv {
  uint8_t y, u, v;
};

// The background in video-range BT.601.
Yuv background_yuv(const VideoProcessor::State& s) {
  // The components are already Y, Cb and Cr, so they are only scaled to bytes.
  if (s.ycbcr) return {to_byte(s.background.c0), to_byte(s.background.c1), to_byte(s.background.c2)};
  // Fixed-point conversion with 8 fraction bits. 0x1080 is 16 * 256 plus 128 for rounding, and
  // 0x8080 is 128 * 256 plus the same 128. White gives Y = (220 * 255 + 4224) >> 8 = 235 and U = V
  // = 128, as the chroma factors add up to 0.
  int r = to_byte(s.background.c0), g = to_byte(s.background.c1), b = to_byte(s.background.c2);
  auto clamp8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  return {clamp8((66 * r + 129 * g + 25 * b + 0x1080) >> 8), clamp8((112 * b - 74 * g - 38 * r + 0x8080) >> 8),
          clamp8((112 * r - 94 * g - 18 * b + 0x8080) >> 8)};
}

// Fills a rectangle of the chroma plane (in chroma rows and bytes) from a
// prepared row of background.
void fill_uv(uint8_t* uv, uint32_t pitch, const std::vector<uint8_t>& pattern, uint32_t x_bytes, uint32_t rows,
             uint32_t width_bytes) {
  if (width_bytes == 0) return;
  // The copy starts at the first pattern byte whatever `x_bytes` is, so `x_bytes` must be even or
  // U and V would change places.
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(uv + size_t(r) * pitch + x_bytes, pattern.data(), width_bytes);
}

}  // namespace

Hr VideoContext::video_processor_blt(VideoProcessor& processor, VideoProcessorOutputView& output, uint32_t,
                                         std::span<const VideoProcessorStream> streams) {
  if (auto h = device_->hooked(Call::VideoProcessorBlt); h.given()) return from_answer(h, Call::VideoProcessorBlt);
  if (processor.core() != device_) return invalid("the processor is not of this device");
  if (streams.size() != 1) return invalid("one stream only");
  const VideoProcessorStream& stream = streams[0];
  // A disabled stream may come without an input: the blit then draws only background and never
  // touches the input.
  if (stream.enable && !stream.input_surface) return invalid("an enabled stream needs an input");
  Texture2D& out = *output.texture();
  if (out.core() != device_) return invalid("the output is not of this device");
  if (!usable_by(out, device_.get())) return Hr(DXGI_ERROR_INVALID_CALL, "the output's keyed mutex is not held");
  auto& s = processor.state();
  // Held until the function returns, so it covers all the pixel work below.
  auto lock = device_->guard();

  const uint32_t ow = out.desc().width, oh = out.desc().height, pitch = out.row_pitch();
  uint8_t* y = out.plane(0);
  uint8_t* uv = out.plane(1);

  // Destination: the set rectangle clipped to the output, on even coordinates.
  int64_t l = 0, t = 0, r = ow, b = oh;
  // An empty rectangle at the origin makes `bottom` 0, so the bottom bar below covers the whole
  // output.
  if (!stream.enable) {
    r = l;
    b = t;
  } else if (s.rect_enabled) {
    // Clamped in signed 64-bit, so a negative edge becomes 0 instead of a huge unsigned number.
    l = std::clamp<int64_t>(s.dest.left, 0, ow);
    t = std::clamp<int64_t>(s.dest.top, 0, oh);
    r = std::clamp<int64_t>(s.dest.right, 0, ow);
    b = std::clamp<int64_t>(s.dest.bottom, 0, oh);
  }
  // One chroma pair covers 2x2 luma pixels, so an odd edge would split a pair between picture and
  // bar. Edges round down: 101..301 becomes 100..300.
  l &= ~int64_t(1);
  t &= ~int64_t(1);
  r &= ~int64_t(1);
  b &= ~int64_t(1);
  // A reversed rectangle becomes empty instead of wrapping in the unsigned subtraction below. With
  // left 200 and right 100, `r` becomes 200 and the width 0, and the side bars meet at 200.
  if (r < l) r = l;
  if (b < t) b = t;
  const uint32_t left = uint32_t(l), top = uint32_t(t), right = uint32_t(r), bottom = uint32_t(b);
  const uint32_t dw = right - left, dh = bottom - top;

  Yuv bg = background_yuv(s);
  // True after a colour change, which empties the row, and when the processor writes to an output
  // of another width.
  if (s.uv_pattern.size() != ow) {
    s.uv_pattern.resize(ow);
    for (uint32_t i = 0; i + 1 < ow; i += 2) {
      s.uv_pattern[i] = bg.u;
      s.uv_pattern[i + 1] = bg.v;
    }
  }

  // The input is looked at only when there is something to draw. This also guards the pointer,
  // since a disabled stream always has an empty rectangle here.
  if (dw > 0 && dh > 0) {
    Texture2D& in = *stream.input_surface->texture();
    if (in.core() != device_) return invalid("the input is not of this device");
    if (!usable_by(in, device_.get())) return Hr(DXGI_ERROR_INVALID_CALL, "the input's keyed mutex is not held");
    const uint32_t iw = in.desc().width, ih = in.desc().height;
    const uint8_t* src = in.data();
    int src_pitch = int(in.row_pitch());
    uint8_t* dst_y = y + size_t(top) * pitch + left;
    // Chroma has half the rows but the same bytes per row, so `top` is halved and `left` is not.
    // For left 100 and top 40 the chroma starts at row 20, byte 100.
    uint8_t* dst_uv = uv + size_t(top / 2) * pitch + left;
    // With equal sizes the conversion writes straight into the output and needs no scratch.
    if (iw == dw && ih == dh) {
      detail::bgra_to_nv12(src, size_t(src_pitch), dst_y, pitch, dst_uv, pitch, dw, dh);
    } else {
      // The input may have odd sizes, so its chroma rounds up: 1367 wide gives 684. The
      // destination is even, so plain halves are exact.
      const uint32_t icw = (iw + 1) / 2, ich = (ih + 1) / 2, dcw = dw / 2, dch = dh / 2;
      bool scaled = false;
      // Luma and chroma are reduced separately, and rounding can give them slightly different
      // ratios, so both must be supported.
      if (detail::bilinear_down_supported(iw, ih, dw, dh) && detail::bilinear_down_supported(icw, ich, dcw, dch)) {
        // Convert at the input size, then reduce luma and the interleaved
        // chroma with the arithmetic of libyuv's planar scaler below.
        const size_t need = size_t(iw) * ih + 2 * size_t(icw) * ich;
        // Growing can move the buffer, so the plane pointers are taken only afterwards. A
        // 1920x1080 input needs 2073600 luma and 1036800 chroma bytes.
        if (s.scratch.size() < need) s.scratch.resize(need);
        uint8_t* in_y = s.scratch.data();
        uint8_t* in_uv = in_y + size_t(iw) * ih;
        detail::bgra_to_nv12(src, size_t(src_pitch), in_y, iw, in_uv, 2 * size_t(icw), iw, ih);
        // The argument after the sizes is the bytes per sample: 1 for luma, 2 for a UV pair, whose
        // widths are counted in pairs. If either call fails, the path below writes the whole
        // picture again.
        scaled = detail::bilinear_down(in_y, iw, iw, ih, dst_y, pitch, dw, dh, 1, s.scale_work) &&
                 detail::bilinear_down(in_uv, 2 * size_t(icw), icw, ich, dst_uv, pitch, dcw, dch, 2, s.scale_work);
      }
      if (!scaled) {
        // Convert at the input size, then scale each plane on its own: libyuv's
        // planar scaler keeps flat areas exact, its interleaved ones do not.
        const size_t need = size_t(iw) * ih + 2 * size_t(icw) * ich + 2 * size_t(dcw) * dch;
        // Five planes in a row: Y, U and V at the input size, then U and V at the output size.
        // Scaled luma needs no room here as it goes straight to the output.
        if (s.scratch.size() < need) s.scratch.resize(need);
        uint8_t* in_y = s.scratch.data();
        uint8_t* in_u = in_y + size_t(iw) * ih;
        uint8_t* in_v = in_u + size_t(icw) * ich;
        uint8_t* out_u = in_v + size_t(icw) * ich;
        uint8_t* out_v = out_u + size_t(dcw) * dch;
        // libyuv's ARGB is B, G, R, A in memory, which matches the texture. A failed conversion
        // skips the scaling.
        if (libyuv::ARGBToI420(src, src_pitch, in_y, int(iw), in_u, int(icw), in_v, int(icw), int(iw), int(ih)) != 0 ||
            libyuv::I420Scale(in_y, int(iw), in_u, int(icw), in_v, int(icw), int(iw), int(ih), dst_y, int(pitch), out_u,
                              int(dcw), out_v, int(dcw), int(dw), int(dh), libyuv::kFilterBilinear) != 0)
          return Hr(E_FAIL, "scaling failed");
        // The scaler leaves U and V apart, and NV12 wants them interleaved with U first.
        libyuv::MergeUVPlane(out_u, int(dcw), out_v, int(dcw), dst_uv, int(pitch), int(dcw), int(dch));
      }
    }
  }

  // Bars around the picture (everything, when nothing was drawn).
  if (top > 0) {
    // The top and bottom bars span the full width, so the side bars need only the rows of the
    // picture.
    libyuv::SetPlane(y, int(pitch), int(ow), int(top), bg.y);
    fill_uv(uv, pitch, s.uv_pattern, 0, top / 2, ow);
  }
  if (bottom < oh) {
    libyuv::SetPlane(y + size_t(bottom) * pitch, int(pitch), int(ow), int(oh - bottom), bg.y);
    fill_uv(uv + size_t(bottom / 2) * pitch, pitch, s.uv_pattern, 0, (oh - bottom) / 2, ow);
  }
  if (left > 0) {
    // For a picture at 240..1680 on a 1920 wide output, each side bar is 240 luma pixels and 240
    // chroma bytes, which are 120 UV pairs.
    libyuv::SetPlane(y + size_t(top) * pitch, int(pitch), int(left), int(dh), bg.y);
    fill_uv(uv + size_t(top / 2) * pitch, pitch, s.uv_pattern, 0, dh / 2, left);
  }
  if (right < ow) {
    libyuv::SetPlane(y + size_t(top) * pitch + right, int(pitch), int(ow - right), int(dh), bg.y);
    // `right` is even, so the pattern's first byte, a U, lands on a U.
    fill_uv(uv + size_t(top / 2) * pitch, pitch, s.uv_pattern, right, dh / 2, ow - right);
  }
  return Hr::ok();
}

}  // namespace platform::gpu
