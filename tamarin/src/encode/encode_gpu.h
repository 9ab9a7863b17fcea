#pragma once
// The encoder parts over the graphics layer: a Direct3D device as the encoder's
// device, and NV12 textures as the encoder's input surfaces.

#include <memory>

#include "platform/gpu.h"
#include "tamarin/src/encode/mft.h"

namespace tamarin::media {

// The encoder's view of a device: its reference for the device manager, the
// adapter behind it (device_adapter) and NV12 test frames made on it.
EncodeDevicePtr gpu_encode_device(std::shared_ptr<platform::gpu::Device> device);

// An NV12 texture as an input surface for submit_frame. The surface keeps the
// texture alive; the encoder reads its planes in place.
mft::SurfacePtr nv12_surface(std::shared_ptr<platform::gpu::Texture2D> texture);

// An NV12 render-target texture on `device`, its content not drawn.
Outcome<std::shared_ptr<platform::gpu::Texture2D>> make_nv12_render_target(platform::gpu::Device& device,
                                                                           uint32_t width, uint32_t height);

}  // namespace tamarin::media
