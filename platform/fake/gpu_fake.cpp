// The scriptable graphics machine for tests and its fault plan.

#include "platform/gpu_fake.h"

namespace platform::gpu {

namespace {

std::shared_ptr<Faults> new_faults() { return std::make_shared<Faults>(); }

}  // namespace

void Faults::add(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(rule);
}

void Faults::fail(Call call, HRESULT code) {
  Rule r;
  r.call = call;
  r.code = code;
  add(r);
}

void Faults::fail_on(Call call, uint32_t adapter, HRESULT code) {
  Rule r;
  r.call = call;
  r.code = code;
  r.adapter = adapter;
  add(r);
}

// Drops the rules only; the call counts carry on.
void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

uint64_t Faults::count(Call call) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<size_t>(call)];
}

CallHook::Answer Faults::answer(Call call, std::optional<uint32_t> adapter) {
  std::lock_guard lock(mu_);
  // Counted before any rule is tried, so failed calls are included.
  counts_[static_cast<size_t>(call)] += 1;
  // The first rule added that applies decides. One still skipping uses up a skip and lets later
  // rules answer the same call.
  for (auto& r : rules_) {
    if (r.call != call) continue;
    // A rule without an adapter fits any call; one with an adapter never fits a call that names
    // none.
    if (r.adapter && (!adapter || *adapter != *r.adapter)) continue;
    if (r.times == 0) continue;
    if (r.skip > 0) {
      r.skip -= 1;
      continue;
    }
    // With skip 1 and times 2, the first call passes, the next two fail and the rule is then
    // spent. A negative count never runs down.
    if (r.times > 0) r.times -= 1;
    // A null-object rule reports S_OK and ignores its code, giving success without an object.
    return Answer{r.null_object ? S_OK : r.code, r.null_object};
  }
  return {};
}

// The callback captures the shared state rather than this, so it stays valid when a FakeGpu is
// moved. It copies the machine on every call, so set_machine() shows from the next one.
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
    // Only the last digit of the handle is used, so 1 and 11 both end in DISPLAY1.
    o.device_name = u"\\\\.\\DISPLAY" + std::u16string(1, char16_t(u'0' + (m % 10)));
    o.desktop = Rect{x, 0, x + 1920, 1080};
    o.monitor = m;
    // Monitors sit side by side: the second spans 1920 to 3840.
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
  // This adapter gets no outputs; the monitor belongs to the second one, so rendering and display
  // can fall on different adapters.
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
