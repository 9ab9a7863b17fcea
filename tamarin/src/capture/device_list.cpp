/*
 * Turns the platform's video capture sources into DeviceInfo records. An attribute set narrowed to
 * video capture drives the enumeration, and each activation object found becomes one record that
 * owns it. The first failing step ends the listing with its status and no records.
 */
#include "tamarin/devices.h"

namespace tamarin {

namespace mf = platform::mf;

void start_media_foundation() {}

DeviceInfo device_from_activate(std::shared_ptr<mf::Activate> activate, size_t position) {
  DeviceInfo d;
  auto name = activate->get_allocated_string(mf::DeviceAttribute::FriendlyName);
  // A failed or empty name falls back to the position counted from 1, so an unnamed third entry
  // becomes "camera 3".
  d.name = name.ok() && !name.value.empty() ? name.value : "camera " + std::to_string(position);
  auto link = activate->get_allocated_string(mf::DeviceAttribute::SymbolicLink);
  if (link.ok()) d.symbolic_link = link.value;
  // Moved last, since both strings are read through this pointer.
  d.activate = std::move(activate);
  return d;
}

platform::Outcome<std::vector<DeviceInfo>> list_capture_devices(mf::DeviceSystem& system) {
  auto attributes = system.create_attributes(1);
  if (!attributes.ok()) return {attributes.status, {}};
  if (!attributes.value) return {platform::Hr(platform::E_POINTER, "Invalid pointer"), {}};
  auto set = attributes.value->set_string(mf::DeviceAttribute::SourceType, mf::kSourceTypeVideoCapture);
  if (!set.is_ok()) return {set, {}};
  auto found = system.enum_device_sources(*attributes.value);
  if (!found.ok()) return {found.status, {}};
  std::vector<DeviceInfo> out;
  for (size_t i = 0; i < found.value.size(); ++i) {
    if (!found.value[i]) continue;  // skipped, but it keeps its place in the numbering
    out.push_back(device_from_activate(std::move(found.value[i]), i + 1));
  }
  return {platform::Hr(), std::move(out)};
}

platform::Outcome<std::vector<DeviceInfo>> list_capture_devices() {
  auto system = mf::make_device_system();
  return list_capture_devices(*system);
}

}  // namespace tamarin
