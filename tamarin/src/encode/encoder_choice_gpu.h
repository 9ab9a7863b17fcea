#pragma once
// The choice's hardware over the graphics layer.

#include <functional>

#include "platform/gpu.h"
#include "tamarin/src/encode/encoder_choice.h"

namespace tamarin::session {

class GpuChoiceHardware final : public ChoiceHardware {
 public:
  // `monitor_of` finds the monitor nearest a window; `prefer` writes the
  // graphics preference and says what it did (0, 1 or 2).
  GpuChoiceHardware(platform::gpu::System& system, std::function<int64_t(uint64_t)> monitor_of,
                    std::function<uint8_t()> prefer);

  Outcome<std::vector<ChoiceAdapter>> list_adapters() override;
  int64_t monitor_from_window(uint64_t window) override;
  Outcome<EncodeDevicePtr> create_d3d_device(uint32_t index) override;
  uint8_t prefer_nvidia_gpu() override;
  Outcome<std::vector<ListedAdapter>> enum_hardware_adapters() override;

 private:
  platform::gpu::System& system_;
  std::function<int64_t(uint64_t)> monitor_of_;
  std::function<uint8_t()> prefer_;
};

}  // namespace tamarin::session
