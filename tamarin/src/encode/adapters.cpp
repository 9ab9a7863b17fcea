// Adapters, devices, the display's refresh rate and the GPU preference.

#include "tamarin/media/adapters.h"

#include <unistd.h>

#include <climits>

#include "base/text.h"
#include "platform/wide.h"

namespace tamarin::media {

using platform::E_FAIL;
using platform::E_POINTER;
using platform::Hr;
using platform::Outcome;
namespace reg = platform::registry;

// Sits under the current user's root. The value name is the executable's full path and the data is
// one string of "name=value" entries.
const char16_t kGpuPreferencesKey[] = u"Software\\Microsoft\\DirectX\\UserGpuPreferences";

namespace {

// Has no ';' so that the search also finds it as the last entry of a value without a final
// separator.
constexpr char16_t kWanted[] = u"GpuPreference=2";
constexpr char16_t kWrittenValue[] = u"GpuPreference=2;";
// Ends at '=' so that an entry is recognised whatever follows, including nothing.
constexpr std::u16string_view kEntryName = u"GpuPreference=";

// For calls that report success but leave their out pointer null: the caller gets E_POINTER with
// the call's name and nothing is dereferenced.
Hr no_object(const char* call) { return Hr(E_POINTER, std::string(call) + " returned no object"); }

}  // namespace

std::string decode_description(const std::array<char16_t, 128>& units) {
  // Converts all 128 units, because a description that fills the array has no terminator to stop
  // at. The unused tail becomes NULs that are stripped below: "Radeon" leaves 122 of them.
  std::string s = platform::narrow(std::u16string_view(units.data(), units.size()));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A failing factory or adapter descriptor fails the whole call with an empty list, dropping
// adapters already read. A failing enumeration just ends the list.
Outcome<std::vector<AdapterInfo>> list_adapters(gpu::System& system) {
  Outcome<std::vector<AdapterInfo>> out;
  std::shared_ptr<gpu::Factory> factory;
  if (Hr s = system.create_dxgi_factory1(&factory); !s) return {s, {}};
  if (!factory) return {no_object("CreateDXGIFactory1"), {}};
  for (uint32_t n = 0;; ++n) {
    std::shared_ptr<gpu::Adapter> adapter;
    if (!factory->enum_adapters1(n, &adapter) || !adapter) break;  // the normal end is "not found"
    gpu::AdapterDesc desc;
    if (Hr s = adapter->get_desc1(&desc); !s) return {s, {}};
    // The counter still advances past a skipped software adapter, so later adapters keep their
    // real numbers.
    if (desc.flags & gpu::ADAPTER_FLAG_SOFTWARE) continue;
    AdapterInfo info;
    info.description = decode_description(desc.description);
    for (uint32_t m = 0;; ++m) {
      std::shared_ptr<gpu::Output> output;
      if (!adapter->enum_outputs(m, &output) || !output) break;
      gpu::OutputDesc od;
      // Only this output is lost; the adapter stays in the list with its remaining monitors.
      if (!output->get_desc(&od)) continue;
      info.monitors.push_back(od.monitor);
    }
    info.luid_low = desc.luid.low;
    info.luid_high = desc.luid.high;
    info.dedicated_video_memory = desc.dedicated_video_memory;
    // The enumeration number, not the position in the vector, because create_d3d_device passes it
    // back to enum_adapters1. With a software adapter at 0, the first listed entry has index 1.
    info.index = n;
    info.vendor_id = desc.vendor_id;
    out.value.push_back(std::move(info));
  }
  return out;
}

// Without a number, or with one that finds no adapter, the adapter stays null and Direct3D picks
// the default hardware one.
Outcome<GpuDevice> create_d3d_device(std::optional<uint32_t> number, gpu::System& system) {
  std::shared_ptr<gpu::Adapter> adapter;
  if (number) {
    std::shared_ptr<gpu::Factory> factory;
    if (Hr s = system.create_dxgi_factory1(&factory); !s) return {s, {}};
    if (!factory) return {no_object("CreateDXGIFactory1"), {}};
    // An adapter number nobody has falls back to the default adapter.
    if (!factory->enum_adapters1(*number, &adapter)) adapter.reset();
  }
  static constexpr gpu::FeatureLevel levels[] = {gpu::FeatureLevel::L11_0};
  std::shared_ptr<gpu::Device> device;
  // Direct3D 11 accepts an explicit adapter only with driver type Unknown; Hardware together with
  // an adapter is refused as an invalid argument.
  Hr s = system.d3d11_create_device(adapter, adapter ? gpu::DriverType::Unknown : gpu::DriverType::Hardware,
                                    gpu::CREATE_DEVICE_BGRA_SUPPORT | gpu::CREATE_DEVICE_VIDEO_SUPPORT, levels,
                                    gpu::SDK_VERSION, &device);
  if (!s) return {s, {}};
  if (!device) return {Hr(E_FAIL, "D3D11CreateDevice returned success and no device"), {}};
  // The capture handler, the converter and the encoder share the device.
  std::shared_ptr<gpu::Multithread> mt;
  // Best effort: a device without this interface is still returned, just without the protection.
  if (device->query_multithread(&mt) && mt) mt->set_multithread_protected(true);
  // The name is read back from the finished device, so it is also right after a fallback to the
  // default adapter. If that fails, the device is given up and the call fails.
  auto named = device_adapter(device);
  if (!named.ok()) return {named.status, {}};
  return {Hr::ok(), GpuDevice{device, named.value.description}};
}

// Goes from the device to its DXGI device, then to the adapter and its descriptor. A null result
// at any step becomes an error naming the call that gave it.
Outcome<DeviceAdapter> device_adapter(const std::shared_ptr<gpu::Device>& device) {
  if (!device) return {no_object("the device"), {}};
  std::shared_ptr<gpu::DxgiDevice> dxgi;
  if (Hr s = device->query_dxgi_device(&dxgi); !s) return {s, {}};
  if (!dxgi) return {no_object("QueryInterface(IDXGIDevice)"), {}};
  std::shared_ptr<gpu::Adapter> adapter;
  if (Hr s = dxgi->get_adapter(&adapter); !s) return {s, {}};
  if (!adapter) return {no_object("GetAdapter"), {}};
  gpu::AdapterDesc desc;
  if (Hr s = adapter->get_desc(&desc); !s) return {s, {}};
  return {Hr::ok(), DeviceAdapter{desc.luid.low, desc.luid.high, decode_description(desc.description)}};
}

double display_refresh_hz(gpu::System& system) {
  gpu::DisplayMode mode;
  if (!system.enum_display_settings_current(&mode)) return 0.0;
  // Windows reports 0 or 1 for "the hardware's default rate", which is no usable frequency, so
  // both read as unknown, 0.0.
  return mode.frequency >= 2 ? static_cast<double>(mode.frequency) : 0.0;
}

namespace {

// The value's text, or nothing when there is no key or no value.
std::optional<std::u16string> read_preference(reg::Registry& r, const std::u16string& name) {
  reg::Key key = 0;
  if (!r.open_key(reg::Root::CurrentUser, kGpuPreferencesKey, reg::KEY_QUERY_VALUE, &key)) return std::nullopt;
  std::optional<std::u16string> text;
  uint32_t size = 0;
  // The first call passes no buffer and only learns the size in bytes. Under 2 bytes there is not
  // even one UTF-16 unit to read.
  if (r.get_value(key, name, reg::RRF_RT_REG_SZ, nullptr, &size) && size >= 2) {
    // One spare unit, all zeroed: a size of 4 bytes gives a buffer of 3 units.
    std::u16string buffer(size / 2 + 1, u'\0');
    uint32_t bytes = static_cast<uint32_t>(buffer.size() * sizeof(char16_t));
    if (r.get_value(key, name, reg::RRF_RT_REG_SZ, buffer.data(), &bytes)) {
      // Cuts at the first NUL, so neither the terminator nor the padding reaches the comparisons
      // and the merged text.
      buffer.resize(buffer.find(u'\0'));
      // Decoding replaces unpaired surrogates, as a text read would.
      text = platform::widen(platform::narrow(buffer));
    }
  }
  // Reached whether the reads worked or not; the only earlier return is the one where no key was
  // opened.
  r.close_key(key);
  return text;
}

bool write_preference(reg::Registry& r, const std::u16string& name, const std::u16string& data) {
  reg::Key key = 0;
  if (!r.create_key(reg::Root::CurrentUser, kGpuPreferencesKey, reg::REG_OPTION_NON_VOLATILE, reg::KEY_SET_VALUE, &key))
    return false;
  // The size is in bytes and includes the terminator: "GpuPreference=2;" is 16 units, so (16 + 1)
  // * 2 = 34.
  bool ok = r.set_value(key, name, reg::REG_SZ, data.c_str(), static_cast<uint32_t>((data.size() + 1) * 2)).is_ok();
  r.close_key(key);
  return ok;
}

// What the value should become, or nothing when it holds the user's own
// choice. Entries are "name=value" separated by ';'.
std::optional<std::u16string> merged_preference(const std::optional<std::u16string>& existing) {
  if (!existing || existing->empty()) return std::u16string(kWrittenValue);
  const std::u16string& v = *existing;
  size_t start = 0;
  // A start equal to the size is allowed: after a final ';' it gives one empty entry, which
  // matches nothing and ends the loop.
  while (start <= v.size()) {
    size_t end = v.find(u';', start);
    if (end == std::u16string::npos) end = v.size();
    std::u16string_view entry(v.data() + start, end - start);
    // Compared at the start of the entry, so a longer name that merely ends in "GpuPreference"
    // does not count.
    if (entry.substr(0, kEntryName.size()) == kEntryName) {
      if (entry.size() > kEntryName.size()) return std::nullopt;  // a preference someone chose
      // "GpuPreference=" with nothing after it: fill in the entry only.
      std::u16string out = v;
      // Replaces the entry but not its separator, so "GpuPreference=;X=1;" becomes
      // "GpuPreference=2;X=1;".
      out.replace(start, entry.size(), u"GpuPreference=2");
      return out;
    }
    start = end + 1;
  }
  std::u16string out = v;
  // back() is valid because an empty value has already returned above.
  if (out.back() != u';') out.push_back(u';');
  out += kWrittenValue;
  return out;
}

}  // namespace

// Writes only where an NVIDIA adapter is present, none of them has a monitor, and another vendor's
// adapter has one. A failed listing counts as no adapters. These checks come before any registry
// access, so other machines are left untouched.
GpuPreferenceOutcome prefer_nvidia_gpu(gpu::System& system, reg::Registry& registry,
                                       const std::optional<std::u16string>& executable) {
  auto listed = list_adapters(system);
  std::vector<AdapterInfo> adapters = listed.ok() ? std::move(listed.value) : std::vector<AdapterInfo>{};
  bool nvidia = false, nvidia_drives = false, other_drives = false;
  for (const auto& a : adapters) {
    if (a.vendor_id == kVendorNvidia) {
      nvidia = true;
      nvidia_drives = nvidia_drives || !a.monitors.empty();
    } else {
      other_drives = other_drives || !a.monitors.empty();
    }
  }
  if (!nvidia || nvidia_drives || !other_drives) return kPreferenceNotWritten;
  if (!executable || executable->empty()) return kPreferenceNotWritten;

  std::optional<std::u16string> existing = read_preference(registry, *executable);
  if (existing && existing->find(kWanted) != std::u16string::npos) return kPreferenceAlreadySet;
  std::optional<std::u16string> data = merged_preference(existing);
  if (!data) return kPreferenceNotWritten;
  return write_preference(registry, *executable, *data) ? kPreferenceWritten : kPreferenceNotWritten;
}

std::optional<std::u16string> executable_path() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, size_t(n));
  // A path that is not UTF-8 gives nothing, since its widened form could not name the same file;
  // prefer_nvidia_gpu then writes nothing.
  if (!base::is_utf8(path)) return std::nullopt;
  return platform::widen(path);
}

// Binds the decision above to the real system, a registry kept under the settings folder and this
// process's own path.
GpuPreferenceOutcome prefer_nvidia_gpu(const std::filesystem::path& settings_folder) {
  auto registry = reg::file_registry(settings_folder);
  return prefer_nvidia_gpu(gpu::system(), *registry, executable_path());
}

}  // namespace tamarin::media
