/*
 * Implements the choice's hardware interface over a gpu::System: adapters and devices come from
 * the media and graphics layers, while the monitor lookup and the NVIDIA preference are callbacks
 * given at construction. The system is held by reference and must outlive this object.
 */
#include "tamarin/src/encode/encoder_choice_gpu.h"

#include "tamarin/media/adapters.h"
#include "tamarin/src/encode/encode_gpu.h"

namespace tamarin::session {

namespace gpu = platform::gpu;
using platform::Hr;

GpuChoiceHardware::GpuChoiceHardware(gpu::System& system, std::function<int64_t(uint64_t)> monitor_of,
                                     std::function<uint8_t()> prefer)
    : system_(system), monitor_of_(std::move(monitor_of)), prefer_(std::move(prefer)) {}

Outcome<std::vector<ChoiceAdapter>> GpuChoiceHardware::list_adapters() {
  auto r = media::list_adapters(system_);
  Outcome<std::vector<ChoiceAdapter>> out;
  out.status = r.status;
  for (const auto& a : r.value)
    out.value.push_back(ChoiceAdapter{a.description, std::vector<int64_t>(a.monitors.begin(), a.monitors.end()),
                                      a.luid_low, a.luid_high, a.dedicated_video_memory, a.index, a.vendor_id});
  return out;
}

// An empty callback yields 0 instead of throwing; prefer_nvidia_gpu does the same, where 0 means
// nothing was written.
int64_t GpuChoiceHardware::monitor_from_window(uint64_t window) { return monitor_of_ ? monitor_of_(window) : 0; }

Outcome<EncodeDevicePtr> GpuChoiceHardware::create_d3d_device(uint32_t index) {
  auto d = media::create_d3d_device(index, system_);
  if (!d.ok()) return {d.status, nullptr};
  return {Hr::ok(), media::gpu_encode_device(d.value.device)};
}

uint8_t GpuChoiceHardware::prefer_nvidia_gpu() { return prefer_ ? prefer_() : 0; }

Outcome<std::vector<ListedAdapter>> GpuChoiceHardware::enum_hardware_adapters() {
  Outcome<std::vector<ListedAdapter>> out;
  std::shared_ptr<gpu::Factory> factory;
  out.status = system_.create_dxgi_factory1(&factory);
  if (!out.ok()) return out;
  if (!factory) {
    out.status = Hr(platform::E_POINTER, "CreateDXGIFactory1 returned nothing");
    return out;
  }
  for (uint32_t n = 0;; ++n) {
    std::shared_ptr<gpu::Adapter> adapter;
    // Running past the last adapter is how the walk normally ends, so a failure here leaves the
    // status ok.
    if (!factory->enum_adapters1(n, &adapter).is_ok() || !adapter) break;
    gpu::AdapterDesc desc;
    Hr s = adapter->get_desc1(&desc);
    if (!s.is_ok()) {
      out.status = s;
      // The caller gets an error or a full list, not a partial one.
      out.value.clear();
      return out;
    }
    // Skipped adapters still advance n, so the stored index stays the factory's: software at 1
    // leaves hardware indexes 0 and 2.
    if (desc.flags & gpu::ADAPTER_FLAG_SOFTWARE) continue;
    out.value.push_back(ListedAdapter{media::decode_description(desc.description), desc.dedicated_video_memory, n});
  }
  return out;
}

}  // namespace tamarin::session
