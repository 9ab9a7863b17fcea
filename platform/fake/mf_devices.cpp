/*
 * Plays a scripted list of capture devices behind mf::DeviceSystem, so that code which looks for
 * cameras can run against a DeviceScript. The scope object installs a factory, the systems it
 * makes share one script, and enumeration turns the script's entries into activation objects that
 * write their counts back to it. Errors and the device list are read at call time, while an
 * activation object already handed out keeps its own copy of its device.
 */
#include "platform/fake/mf_devices.h"

namespace platform::fake {

namespace {

class FakeActivate final : public mf::Activate {
 public:
  FakeActivate(std::shared_ptr<DeviceScript> s, FakeDevice d) : s_(std::move(s)), d_(std::move(d)) {
    ++s_->live_objects;
    if (d_.camera) camera_ = make_fake_camera(d_.camera);
  }
  ~FakeActivate() override { --s_->live_objects; }
  Outcome<std::string> get_allocated_string(mf::DeviceAttribute key) override {
    // v stays null for a key other than the two below, and *v is empty when the script left that
    // string out; both cases answer MF_E_ATTRIBUTENOTFOUND.
    const std::optional<std::string>* v = nullptr;
    if (key == mf::DeviceAttribute::FriendlyName) v = &d_.name;
    if (key == mf::DeviceAttribute::SymbolicLink) v = &d_.symbolic_link;
    if (!v || !*v) return {Hr(mf::MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."), {}};
    return {Hr(), **v};
  }
  Hr shutdown_object() override {
    ++s_->shutdowns;
    if (camera_) (void)camera_->shutdown_object();  // the fake camera's shutdown always succeeds
    return Hr();
  }
  Outcome<std::shared_ptr<mf::MediaSource>> activate_object() override {
    if (camera_) return camera_->activate_object();
    return mf::Activate::activate_object();
  }

 private:
  std::shared_ptr<DeviceScript> s_;
  FakeDevice d_;
  std::shared_ptr<mf::Activate> camera_;
};

class FakeDeviceSystem final : public mf::DeviceSystem {
 public:
  explicit FakeDeviceSystem(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
  Outcome<std::shared_ptr<mf::Attributes>> create_attributes(uint32_t) override {
    if (failed(s_->create_attributes_error)) return {Hr(s_->create_attributes_error, "Not enough memory."), {}};
    return {Hr(), std::make_shared<mf::Attributes>()};
  }
  Outcome<std::vector<std::shared_ptr<mf::Activate>>> enum_device_sources(const mf::Attributes& a) override {
    ++s_->enumerations;
    if (failed(s_->enum_error)) return {Hr(s_->enum_error, s_->enum_error_message), {}};
    auto type = a.get_string(mf::DeviceAttribute::SourceType);
    if (!type.ok()) return {Hr(E_INVALIDARG, "The parameter is incorrect."), {}};
    std::vector<std::shared_ptr<mf::Activate>> out;
    // Another source type succeeds with an empty list, whereas a missing one is refused above.
    if (type.value != mf::kSourceTypeVideoCapture) return {Hr(), out};
    for (const auto& d : s_->devices) {
      // A null entry keeps its place, so the caller meets a null pointer at that index despite the
      // success code.
      if (d.null_entry)
        out.push_back(nullptr);
      else
        out.push_back(std::make_shared<FakeActivate>(s_, d));
    }
    return {Hr(), std::move(out)};
  }

 private:
  std::shared_ptr<DeviceScript> s_;
};

}  // namespace

std::unique_ptr<mf::DeviceSystem> make_fake_device_system(std::shared_ptr<DeviceScript> script) {
  return std::make_unique<FakeDeviceSystem>(std::move(script));
}

ScopedFakeDevices::ScopedFakeDevices(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {
  // The factory captures the script, not this object.
  auto s = script_;
  mf::set_device_system_factory([s] { return make_fake_device_system(s); });
}

// Passes null rather than putting back a factory set earlier, so these scopes do not nest.
ScopedFakeDevices::~ScopedFakeDevices() { mf::set_device_system_factory(nullptr); }

}  // namespace platform::fake
