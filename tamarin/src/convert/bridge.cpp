// The adapter bridge.

#include "tamarin/src/convert/bridge.h"

#include <string>

namespace tamarin::media {

using platform::E_POINTER;
using platform::Outcome;
using platform::S_OK;
using platform::Hr;

// A const array at namespace scope would be private to this source file by default. The extern
// declarations in the header give both texts external linkage, so the header must stay included
// above them.
const char kBridgeSharedText[] = "shared texture, capture adapter to the encoder adapter";
const char kBridgeSystemMemoryText[] = "system memory, because these two adapters would not share a texture";

namespace {

// Covers calls that report success but leave their output pointer empty. Turning that into a
// failure code lets callers test the status alone before they use the object.
Hr no_object(const char* what) { return Hr(E_POINTER, std::string(what) + " returned no object"); }

// A keyed-mutex answer other than S_OK (a time-out, an abandoned mutex) is a
// failure with a failure code, so it never reads as ownership.
Hr acquire(gpu::KeyedMutex& m, uint64_t key) {
  Hr s = m.acquire_sync(key, kKeyedMutexWaitMs);
  if (s.code == S_OK) return s;
  // Success codes other than S_OK are rebuilt as failure codes: the low 16 bits are kept under
  // 0x8007. A time-out of 0x102 becomes 0x80070102, which is negative as an HRESULT, so the
  // callers' plain status test stops them.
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

SharedPair::~SharedPair() {
  // Unlike the shared_ptr members, the handle does not release itself. It is 0 when
  // try_shared_pair gave up before creating it, and the deleted copy operations keep it from being
  // closed twice.
  if (handle) gpu::close_handle(handle);
}

const char* bridge_path_text(const AdapterBridge& bridge) {
  return bridge.uses_system_memory ? kBridgeSystemMemoryText : kBridgeSharedText;
}

namespace {

// Everything of the shared path, or nothing when any step fails.
std::unique_ptr<SharedPair> try_shared_pair(gpu::Device& capture, gpu::Device& encoder, uint32_t width,
                                            uint32_t height) {
  // The pair owns each object as soon as it is made, so every early return below also releases
  // what the earlier steps created, the handle included.
  auto pair = std::make_unique<SharedPair>();
  gpu::TextureDesc d = bgra_desc(width, height);
  // The first flag is what create_shared_handle relies on, the second what both query_keyed_mutex
  // calls rely on.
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
  // Each device gets its own mutex object, but both stand for the one lock on the shared texture.
  // That is why a key released on one side can be waited for on the other.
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
  // Both paths end in this texture, so failing to make it fails the whole bridge, while a failure
  // in the shared path only changes the path. Because it is separate from the shared texture, it
  // can be read after the keyed mutex has been given back.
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
    // A staging texture can be mapped by the CPU but not bound to the pipeline, so the description
    // is built here instead of taken from bgra_desc with its bind flags.
    d.usage = gpu::Usage::Staging;
    d.cpu_access_flags = gpu::CPU_ACCESS_READ;
    if (Hr s = capture->create_texture_2d(d, nullptr, &b.staging); !s) return {s, {}};
    if (!b.staging) return {no_object("CreateTexture2D"), {}};
  }
  b.width = width;
  b.height = height;
  // bridge_copy chooses by the pointer and bridge_path_text by this flag, so the two must be set
  // together.
  b.uses_system_memory = !b.shared;
  return {Hr::ok(), std::move(b)};
}

namespace {

Hr copy_shared(AdapterBridge& b, gpu::Texture2D& frame) {
  SharedPair& p = *b.shared;
  // The capture side writes under key 0 and hands over with key 1; the encoder
  // side reads under key 1 and hands back with key 0.
  if (Hr s = acquire(*p.capture_mutex, 0); !s) return s;
  // A failed copy releases under key 0, not 1: there is no new picture for the encoder side, and
  // the next call waits for key 0.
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
  // The texture goes back under key 0 whether this copy works or not; otherwise the capture side
  // would time out on the next picture.
  if (Hr c = p.encoder_context->copy_resource(*b.encoder_texture, *p.encoder_shared); !c) {
    (void)p.encoder_mutex->release_sync(0);
    return c;
  }
  return p.encoder_mutex->release_sync(0);
}

Hr copy_through_memory(AdapterBridge& b, gpu::Texture2D& frame) {
  if (Hr s = b.capture_context->copy_resource(*b.staging, frame); !s) return s;
  gpu::MappedSubresource m;
  // With no flags set, Map waits until the GPU has finished the copy into the staging texture.
  if (Hr s = b.capture_context->map(*b.staging, 0, gpu::MapType::Read, 0, &m); !s) return s;
  if (!m.data) {
    b.capture_context->unmap(*b.staging, 0);
    return no_object("Map");
  }
  // The source pitch must come from the mapping, since rows may be padded beyond width * 4 bytes.
  // The status is held until after the unmap, so a failed upload does not leave the staging
  // texture mapped for the next copy.
  Hr s = b.encoder_context->update_subresource(*b.encoder_texture, 0, nullptr, m.data, m.row_pitch, 0);
  b.capture_context->unmap(*b.staging, 0);
  if (!s) return s;
  // Only pictures that made the whole trip are counted.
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
    // The replacement is built completely before the old bridge is touched, so a failure here
    // leaves the old one working at its old size.
    auto fresh = new_bridge(bridge.capture_device, bridge.encoder_device, d.width, d.height);
    if (!fresh.ok()) return {fresh.status, nullptr};
    // A new bridge starts counting at 0, so the total has to be carried over the assignment, which
    // also drops the old textures and shared handle.
    uint64_t readbacks = bridge.cpu_readbacks;
    bridge = std::move(fresh.value);
    bridge.cpu_readbacks = readbacks;
  }
  if (Hr s = bridge_copy(bridge, *frame); !s) return {s, nullptr};
  // For one size this is the same texture on every call. The next picture overwrites it, so a
  // caller must be done with it, or have copied it, by then.
  return {Hr::ok(), bridge.encoder_texture};
}

}  // namespace tamarin::media
