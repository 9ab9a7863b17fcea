// The scriptable graphics machine for tests.

#include "platform/gpu_fake.h"

namespace platform::gpu {

namespace {

std::shared_ptr<Faults> new_faults() { return std::make_shared<Faults>(); }

}  // namespace

FakeGpu::FakeGpu(Machine machine)
    : shared_(std::make_shared<Shared>()),
      faults(new_faults()),
      system(
          [shared = shared_]() {
            std::lock_guard lock(shared->mu);
            return shared->machine;
          },
          faults) {
  shared_->machine = std::move(machine);
}

void FakeGpu::set_machine(Machine machine) {
  std::lock_guard lock(shared_->mu);
  shared_->machine = std::move(machine);
}

Machine FakeGpu::machine() const {
  std::lock_guard lock(shared_->mu);
  return shared_->machine;
}

AdapterSpec FakeGpu::adapter(std::u16string description, uint32_t vendor_id, uint64_t memory, Luid luid,
                             std::vector<MonitorHandle> monitors) {
  AdapterSpec a;
  a.description = std::move(description);
  a.vendor_id = vendor_id;
  a.device_id = 0x1000;
  a.dedicated_video_memory = memory;
  a.luid = luid;
  int32_t x = 0;
  for (auto m : monitors) {
    OutputSpec o;
    o.device_name = u"\\\\.\\DISPLAY" + std::u16string(1, char16_t(u'0' + (m % 10)));
    o.desktop = Rect{x, 0, x + 1920, 1080};
    o.monitor = m;
    x += 1920;
    a.outputs.push_back(o);
  }
  return a;
}

AdapterSpec FakeGpu::basic_render_driver() {
  AdapterSpec a = adapter(u"Microsoft Basic Render Driver", 0x1414, 0, Luid{0x9999, 0});
  a.software = true;
  return a;
}

FakeGpu FakeGpu::hybrid_laptop() {
  Machine m;
  m.adapters.push_back(adapter(u"NVIDIA GeForce RTX 4060 Laptop GPU", 0x10DE, 8ull << 30, Luid{0x1234, 0}));
  m.adapters.push_back(adapter(u"Intel(R) UHD Graphics", 0x8086, 128ull << 20, Luid{0x5678, 0}, {1}));
  m.display = DisplayMode{1920, 1080, 60};
  return FakeGpu(std::move(m));
}

FakeGpu FakeGpu::single(uint32_t vendor_id, std::u16string description) {
  Machine m;
  m.adapters.push_back(adapter(std::move(description), vendor_id, 4ull << 30, Luid{0x4242, 0}, {1}));
  m.display = DisplayMode{1920, 1080, 60};
  return FakeGpu(std::move(m));
}

}  // namespace platform::gpu
