#pragma once
// The engine's toolbox over the graphics layer: the hardware adapters with the
// monitors each drives, devices with video support on a chosen adapter, the
// adapter behind a device, the primary display's refresh rate, and the
// per-application preference that starts the program on the NVIDIA card when
// that card drives no display. Nothing here keeps state between calls.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu.h"
#include "platform/registry.h"
#include "platform/status.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorAmd = 0x1002;
constexpr uint32_t kVendorIntel = 0x8086;

// One hardware adapter; a plain value, compared by LUID.
struct AdapterInfo {
  std::string description;
  std::vector<gpu::MonitorHandle> monitors;  // in output order; empty when it drives no display
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  uint64_t dedicated_video_memory = 0;
  uint32_t index = 0;  // enumeration number, software adapters counted
  uint32_t vendor_id = 0;

  bool same_adapter(const AdapterInfo& o) const { return luid_low == o.luid_low && luid_high == o.luid_high; }
};

// A device with BGRA and video support, and the description of the adapter it
// really runs on.
struct GpuDevice {
  std::shared_ptr<gpu::Device> device;
  std::string description;
};

// The adapter behind a device.
struct DeviceAdapter {
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  std::string description;
};

// 0 nothing written (not needed, left to the user's own choice, or failed),
// 1 already set, 2 written now.
using GpuPreferenceOutcome = uint8_t;
constexpr GpuPreferenceOutcome kPreferenceNotWritten = 0;
constexpr GpuPreferenceOutcome kPreferenceAlreadySet = 1;
constexpr GpuPreferenceOutcome kPreferenceWritten = 2;

// The registry key of the per-application graphics preference.
extern const char16_t kGpuPreferencesKey[];

// An adapter description (128 UTF-16 units) as text: decoded whole, unpaired
// surrogates replaced, trailing NULs removed.
std::string decode_description(const std::array<char16_t, 128>& units);

platform::Outcome<std::vector<AdapterInfo>> list_adapters(gpu::System& system = gpu::system());

// On adapter `adapter` (by enumeration number), or on the default hardware
// adapter when none is given or no adapter has that number.
platform::Outcome<GpuDevice> create_d3d_device(std::optional<uint32_t> adapter, gpu::System& system = gpu::system());

platform::Outcome<DeviceAdapter> device_adapter(const std::shared_ptr<gpu::Device>& device);

// The primary display's refresh rate, or 0.0 when it cannot be read or is the
// hardware's default (0 or 1).
double display_refresh_hz(gpu::System& system = gpu::system());

// Makes sure the program starts on the NVIDIA card when an NVIDIA adapter
// exists, none drives a display and another adapter does. The value named
// `executable` (nothing: the outcome is 0) is read and, when needed, written:
// a missing value becomes "GpuPreference=2;"; an existing value without a
// "GpuPreference=" entry keeps its other settings and gains that entry; a value
// holding the user's own choice ("GpuPreference=0" or "=1") is left alone.
// Never fails: every failure reads as outcome 0.
GpuPreferenceOutcome prefer_nvidia_gpu(gpu::System& system, platform::registry::Registry& registry,
                                       const std::optional<std::u16string>& executable);
// The same for this process on Linux: the values file in `settings_folder`,
// the executable's path from /proc/self/exe.
GpuPreferenceOutcome prefer_nvidia_gpu(const std::filesystem::path& settings_folder);

// This program's full path, or nothing when it cannot be had or is not UTF-8.
std::optional<std::u16string> executable_path();

// Closes a window capture's session and frame pool once: the first call swaps
// `closed` to true and closes both (the second even when the first fails);
// later calls do nothing. `Capture` needs an atomic<bool> `closed` and
// pointer-like `session` and `frame_pool` members whose close() may fail.
template <class Capture>
void close_capture(Capture& capture) {
  if (capture.closed.exchange(true)) return;
  if (capture.session) (void)capture.session->close();
  if (capture.frame_pool) (void)capture.frame_pool->close();
}

}  // namespace tamarin::media
