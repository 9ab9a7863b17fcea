#pragma once
// A scripted device list for tests.

#include <optional>

#include "platform/fake/mf_reader.h"
#include "platform/mf_devices.h"

namespace platform::fake {

struct FakeDevice {
  std::optional<std::string> name;
  std::optional<std::string> symbolic_link;
  bool null_entry = false;  // the enumeration hands out a null object here
  // The pictures the device delivers once activated (platform/fake/mf_reader.h);
  // without one the device cannot be activated.
  std::shared_ptr<ReaderScript> camera = nullptr;
};

struct DeviceScript {
  std::vector<FakeDevice> devices;
  HRESULT create_attributes_error = S_OK;
  HRESULT enum_error = S_OK;
  std::string enum_error_message = "The device is not ready.";
  // Activation objects alive right now, and shutdowns asked for.
  int live_objects = 0;
  int shutdowns = 0;
  int enumerations = 0;
};

std::unique_ptr<mf::DeviceSystem> make_fake_device_system(std::shared_ptr<DeviceScript> script);

class ScopedFakeDevices {
 public:
  explicit ScopedFakeDevices(std::shared_ptr<DeviceScript> script);
  ~ScopedFakeDevices();
  DeviceScript& script() { return *script_; }

 private:
  std::shared_ptr<DeviceScript> script_;
};

}  // namespace platform::fake
