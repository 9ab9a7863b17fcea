/*
 * Adapts the graphics layer to the encoder's device and surface interfaces. A wrapped device makes
 * its frames through make_nv12_render_target and hands them to nv12_surface, so those frames and
 * textures a caller wraps itself reach the encoder as the same surface class. Failures come back
 * as the status of an Outcome, with no usable value beside it.
 */
#include "tamarin/src/encode/encode_gpu.h"

#include "tamarin/media/adapters.h"

namespace tamarin::media {

namespace {

class TextureSurface final : public mft::Surface {
 public:
  explicit TextureSurface(std::shared_ptr<gpu::Texture2D> t) : texture_(std::move(t)) {}
  // Hands out pointers into the texture itself, so there is no copy for UnlockNv12 to write back
  // or free. Both planes share one row pitch, because a row of interleaved UV pairs takes as many
  // bytes as a row of luma.
  HRESULT LockNv12(mft::Nv12Planes* out) override {
    if (!out) return platform::E_POINTER;
    const auto& d = texture_->desc();
    if (d.format != gpu::Format::NV12) return mft::MF_E_INVALIDMEDIATYPE;
    out->y = texture_->plane(0);
    out->uv = texture_->plane(1);
    out->y_stride = out->uv_stride = texture_->row_pitch();
    out->width = d.width;
    out->height = d.height;
    return out->y && out->uv ? platform::S_OK : platform::E_UNEXPECTED;
  }
  void UnlockNv12() override {}

 private:
  std::shared_ptr<gpu::Texture2D> texture_;
};

class GpuEncodeDevice final : public EncodeDevice {
 public:
  explicit GpuEncodeDevice(std::shared_ptr<gpu::Device> d) : device_(std::move(d)) {}
  mft::DeviceRef device_ref() const override { return device_; }
  Outcome<AdapterIdentity> device_adapter() const override {
    // The namespace is spelled out because the member of the same name hides the free function
    // here.
    auto a = media::device_adapter(device_);
    if (!a.ok()) return {a.status, {}};
    return {platform::Hr::ok(), AdapterIdentity{a.value.description, a.value.luid_low, a.value.luid_high}};
  }
  Outcome<mft::SurfacePtr> new_nv12_texture(uint32_t w, uint32_t h) const override {
    auto t = make_nv12_render_target(*device_, w, h);
    if (!t.ok()) return {t.status, nullptr};
    return {platform::Hr::ok(), nv12_surface(std::move(t.value))};
  }

 private:
  std::shared_ptr<gpu::Device> device_;
};

}  // namespace

EncodeDevicePtr gpu_encode_device(std::shared_ptr<gpu::Device> device) {
  return std::make_shared<GpuEncodeDevice>(std::move(device));
}

mft::SurfacePtr nv12_surface(std::shared_ptr<gpu::Texture2D> texture) {
  return std::make_shared<TextureSurface>(std::move(texture));
}

Outcome<std::shared_ptr<gpu::Texture2D>> make_nv12_render_target(gpu::Device& device, uint32_t width, uint32_t height) {
  gpu::TextureDesc d;
  d.width = width;
  d.height = height;
  d.format = gpu::Format::NV12;
  d.usage = gpu::Usage::Default;
  d.bind_flags = gpu::BIND_RENDER_TARGET;
  Outcome<std::shared_ptr<gpu::Texture2D>> r;
  r.status = device.create_texture_2d(d, nullptr, &r.value);
  // A success without a texture becomes an error, so callers may use the value whenever ok()
  // holds.
  if (r.ok() && !r.value) r.status = platform::Hr(platform::E_POINTER, "CreateTexture2D returned nothing");
  return r;
}

}  // namespace tamarin::media
