#pragma once
// A scriptable graphics machine for tests: any set of adapters and monitors,
// a display mode, and a fault plan for every call (gpu::Faults, the machine's
// call hook).
//
//   gpu::FakeGpu fake = gpu::FakeGpu::hybrid_laptop();
//   fake.faults->fail(gpu::Call::CreateSharedHandle, E_NOTIMPL);
//   auto adapters = list_adapters(fake.system);

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gpu.h"

namespace platform::gpu {

// The fault plan: rules that make chosen calls fail, and a count of every call.
class Faults : public CallHook {
 public:
  struct Rule {
    Call call{};
    HRESULT code = E_FAIL;            // what the call answers (may be a success code: S_FALSE, WAIT_TIMEOUT)
    bool null_object = false;         // answer S_OK and hand back nothing
    int skip = 0;                     // let this many matching calls through first
    int times = -1;                   // then hit this many times (-1: every time)
    std::optional<uint32_t> adapter;  // only calls on objects of this adapter (its enumeration number)
  };

  void add(Rule rule);
  // Shorthands: the call always fails with `code`.
  void fail(Call call, HRESULT code = E_FAIL);
  void fail_on(Call call, uint32_t adapter, HRESULT code = E_FAIL);
  void clear();
  // How many times the call was made (including those a rule answered).
  uint64_t count(Call call) const;

  Answer answer(Call call, std::optional<uint32_t> adapter) override;

 private:
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::array<uint64_t, static_cast<size_t>(Call::Count_)> counts_{};
};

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
