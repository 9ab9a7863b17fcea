#pragma once
// A scriptable graphics machine for tests: any set of adapters and monitors,
// a display mode, and fault switches for every call (gpu::Faults).
//
//   gpu::FakeGpu fake = gpu::FakeGpu::hybrid_laptop();
//   fake.faults->fail(gpu::Call::CreateSharedHandle, E_NOTIMPL);
//   auto adapters = list_adapters(fake.system);

#include <memory>
#include <mutex>

#include "platform/gpu.h"

namespace platform::gpu {

class FakeGpu {
  struct Shared {
    mutable std::mutex mu;
    Machine machine;
  };
  std::shared_ptr<Shared> shared_;

 public:
  explicit FakeGpu(Machine machine = {});

  // Changes take effect with the next factory (as hot-plugging would).
  void set_machine(Machine machine);
  Machine machine() const;

  std::shared_ptr<Faults> faults;
  System system;

  // Ready-made machines.
  // NVIDIA (0x10DE, 8 GiB, no display) at 0, Intel (0x8086, 128 MiB) at 1 driving monitor 1.
  static FakeGpu hybrid_laptop();
  // One adapter of the given vendor driving monitor 1.
  static FakeGpu single(uint32_t vendor_id, std::u16string description = u"Test Graphics");

  static AdapterSpec adapter(std::u16string description, uint32_t vendor_id, uint64_t memory, Luid luid,
                             std::vector<MonitorHandle> monitors = {});
  static AdapterSpec basic_render_driver();
};

}  // namespace platform::gpu
