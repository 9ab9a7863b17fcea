#pragma once
// The capture cards and cameras of the machine, as the page's source list and
// the source re-resolution see them.

#include <memory>
#include <string>
#include <vector>

#include "platform/mf_devices.h"

namespace tamarin {

struct DeviceInfo {
  std::string name;                                  // the friendly name, or "camera <n>" without one
  std::string symbolic_link;                         // empty when the device has none
  std::shared_ptr<platform::mf::Activate> activate;  // one reference, released with the record
};

// Readies the calling thread for the device calls. Nothing to do on Linux; kept
// so callers keep the order the device calls expect.
void start_media_foundation();

// The next DeviceInfo from the system's list: position is the 1-based place of
// the activation object in that list (null entries count too).
DeviceInfo device_from_activate(std::shared_ptr<platform::mf::Activate> activate, size_t position);

// The video capture devices in the system's order; an empty list when there are
// none; the failing device call otherwise.
platform::Outcome<std::vector<DeviceInfo>> list_capture_devices(platform::mf::DeviceSystem& system);
// The same on the process-wide device system.
platform::Outcome<std::vector<DeviceInfo>> list_capture_devices();

}  // namespace tamarin
