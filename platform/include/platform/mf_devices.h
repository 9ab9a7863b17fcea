#pragma once
// Video capture devices (capture cards and cameras) as the device enumeration
// hands them out: an attribute store that asks for video capture sources, then
// one activation object per device carrying its friendly name and symbolic link.
// The Linux backend lists the V4L2 video-capture nodes under /dev; a machine
// without cameras has none. Reading pictures from a device is not part of this
// header but of mf_reader.h; an activation object activates the device's media
// source for it. The fake (platform/fake/mf_devices.h) plays a scripted list.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform::mf {

// Attribute keys of device enumeration.
enum class DeviceAttribute {
  SourceType,    // which kind of device to list
  FriendlyName,  // the device's name for people
  SymbolicLink,  // the device's stable address
  DevicePath,    // Linux: the /dev node to open
};

// The source type that asks for video capture devices.
inline constexpr const char* kSourceTypeVideoCapture = "vidcap";

class MediaSource;  // mf_reader.h

// "The attribute was not found" and "no such device".
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6u);
constexpr HRESULT MF_E_NO_CAPTURE_DEVICES_AVAILABLE = static_cast<HRESULT>(0xC00D4A44u);

class Attributes {
 public:
  Hr set_string(DeviceAttribute key, std::string value);
  Outcome<std::string> get_string(DeviceAttribute key) const;

 private:
  std::map<DeviceAttribute, std::string> values_;
};

// One device's activation object. Dropping the last reference releases it.
class Activate {
 public:
  virtual ~Activate() = default;
  // A text attribute (friendly name, symbolic link, device path);
  // MF_E_ATTRIBUTENOTFOUND when the device has none.
  virtual Outcome<std::string> get_allocated_string(DeviceAttribute key) = 0;
  // Lets go of whatever the activation opened. Safe to call more than once.
  virtual Hr shutdown_object() = 0;
  // The device's media source (mf_reader.h). While the source lives, the same
  // source again; after shutdown_object() a new one. Objects that cannot be
  // activated answer E_NOTIMPL.
  virtual Outcome<std::shared_ptr<MediaSource>> activate_object();
};

class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;
  // An attribute store with room for initial_size items.
  virtual Outcome<std::shared_ptr<Attributes>> create_attributes(uint32_t initial_size) = 0;
  // The devices of the source type the attributes name, in the system's order.
  // An entry may be null.
  virtual Outcome<std::vector<std::shared_ptr<Activate>>> enum_device_sources(const Attributes& attributes) = 0;
};

// The V4L2 device system, reading the given folder (normally /dev).
std::unique_ptr<DeviceSystem> open_v4l2_devices(const std::string& dev_folder = "/dev");

// The process-wide source of device systems. Tests replace it; everything that
// lists devices calls make_device_system().
using DeviceSystemFactory = std::function<std::unique_ptr<DeviceSystem>()>;
void set_device_system_factory(DeviceSystemFactory factory);  // empty: the real one again
std::unique_ptr<DeviceSystem> make_device_system();

}  // namespace platform::mf
