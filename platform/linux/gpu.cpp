// The graphics layer on the CPU: call names, adapters, outputs, the system and
// devices. Shared by the Linux backend and the test machines; only the machine
// description (and the test machines' call hook) differs.

#include <libyuv.h>

#include <algorithm>
#include <cstring>

#include "platform/gpu.h"
#include "platform/linux/gpu_calls.h"
#include "platform/linux/gpu_internal.h"

namespace platform::gpu {

using detail::DeviceCore;
using detail::from_answer;
using detail::invalid;
using detail::KeyedMutexState;
using detail::MachineState;
using detail::Storage;
using detail::usable_by;

namespace {

// Pads the rest of dst with zeros. Text of cap characters or more is cut and leaves no terminating
// zero, so readers must also stop at the array's size.
void put_u16(std::u16string_view text, char16_t* dst, size_t cap) {
  size_t n = std::min(text.size(), cap);
  std::copy_n(text.data(), n, dst);
  std::fill(dst + n, dst + cap, u'\0');
}

bool format_known(Format f) { return f == Format::B8G8R8A8_UNORM || f == Format::NV12; }

// NV12 stores a full-height luma plane followed by a half-height plane of interleaved chroma, both
// at the same pitch. At 1920x1080 that is 1080 + 540 = 1620 rows of 1920 bytes, 3,110,400 in all.
size_t texture_bytes(const TextureDesc& d, uint32_t pitch) {
  size_t rows = d.format == Format::NV12 ? size_t(d.height) + d.height / 2 : d.height;
  return rows * pitch;
}

}  // namespace

// ---------------------------------------------------------------------------
// Call names

const char* call_name(Call c) {
  // Indexed by the numeric value of Call, so the order must match the enum. The static_assert
  // below only compares the counts; two swapped names would still compile.
  static const char* const names[] = {
      "CreateDXGIFactory1",
      "EnumAdapters1",
      "GetDesc1",
      "GetDesc",
      "EnumOutputs",
      "IDXGIOutput::GetDesc",
      "D3D11CreateDevice",
      "QueryInterface(ID3D10Multithread)",
      "SetMultithreadProtected",
      "QueryInterface(IDXGIDevice)",
      "GetAdapter",
      "GetImmediateContext",
      "QueryInterface(ID3D11VideoDevice)",
      "QueryInterface(ID3D11VideoContext)",
      "QueryInterface(ID3D11Device1)",
      "CreateTexture2D",
      "CreateQuery",
      "GetDevice",
      "QueryInterface(IDXGIKeyedMutex)",
      "QueryInterface(IDXGIResource1)",
      "CreateSharedHandle",
      "OpenSharedResource1",
      "AcquireSync",
      "ReleaseSync",
      "CopyResource",
      "Map",
      "UpdateSubresource",
      "GetData",
      "CreateVideoProcessorEnumerator",
      "CreateVideoProcessor",
      "CreateVideoProcessorInputView",
      "CreateVideoProcessorOutputView",
      "VideoProcessorBlt",
      "EnumDisplaySettingsW",
  };
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Call::Count_));
  auto i = static_cast<size_t>(c);
  return i < static_cast<size_t>(Call::Count_) ? names[i] : "?";
}

// ---------------------------------------------------------------------------
// Factory, adapters, outputs

struct Output::Private {
  // Shares ownership of the machine description, so an output stays usable after its factory and
  // adapter are gone.
  std::shared_ptr<MachineState> machine;
  uint32_t adapter = 0;
  uint32_t index = 0;
};

// The hook is asked before the description is read, and an answer from it replaces the real
// result, leaving *out untouched.
Hr Output::get_desc(OutputDesc* out) const {
  if (!out) return Hr(E_POINTER, "no output descriptor");
  if (auto h = p_->machine->hooked(Call::OutputGetDesc, p_->adapter); h.given())
    return from_answer(h, Call::OutputGetDesc);
  // Neither index is checked again here: enum_adapters1 and enum_outputs compare them with the
  // same machine's lists before handing out objects.
  const OutputSpec& s = p_->machine->machine.adapters[p_->adapter].outputs[p_->index];
  *out = OutputDesc{};
  put_u16(s.device_name, out->device_name.data(), out->device_name.size());
  out->desktop_coordinates = s.desktop;
  out->attached_to_desktop = s.attached;
  out->monitor = s.monitor;
  return Hr::ok();
}

uint32_t Adapter::index() const { return index_; }

static void fill_adapter_desc(const AdapterSpec& s, AdapterDesc* out) {
  *out = AdapterDesc{};
  put_u16(s.description, out->description.data(), out->description.size());
  out->vendor_id = s.vendor_id;
  out->device_id = s.device_id;
  out->dedicated_video_memory = s.dedicated_video_memory;
  out->shared_system_memory = s.shared_system_memory;
  out->luid = s.luid;
  out->flags = s.software ? ADAPTER_FLAG_SOFTWARE : 0;
}

Hr Adapter::get_desc1(AdapterDesc* out) const {
  if (!out) return Hr(E_POINTER, "no adapter descriptor");
  if (auto h = m_->hooked(Call::AdapterGetDesc1, index_); h.given()) return from_answer(h, Call::AdapterGetDesc1);
  fill_adapter_desc(m_->machine.adapters[index_], out);
  return Hr::ok();
}

// Same data as get_desc1 but with the flags cleared, as the older DXGI descriptor has no flags
// field. Callers that need to spot a software adapter must use get_desc1.
Hr Adapter::get_desc(AdapterDesc* out) const {
  if (!out) return Hr(E_POINTER, "no adapter descriptor");
  if (auto h = m_->hooked(Call::AdapterGetDesc, index_); h.given()) return from_answer(h, Call::AdapterGetDesc);
  fill_adapter_desc(m_->machine.adapters[index_], out);
  out->flags = 0;
  return Hr::ok();
}

Hr Adapter::enum_outputs(uint32_t index, std::shared_ptr<Output>* out) const {
  if (!out) return Hr(E_POINTER, "no output pointer");
  out->reset();
  // The hook is given the adapter's index, not the number of the output asked for.
  if (auto h = m_->hooked(Call::EnumOutputs, index_); h.given()) {
    // A null_object answer means success with no object: the call returns ok while *out stays
    // empty. The other creating calls here do the same, so callers must test the pointer as well
    // as the result.
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::EnumOutputs);
  }
  const auto& outputs = m_->machine.adapters[index_].outputs;
  // This code marks the end of a listing. With two outputs, indexes 0 and 1 succeed and 2 gives
  // DXGI_ERROR_NOT_FOUND, which is where a caller's loop stops.
  if (index >= outputs.size()) return Hr(DXGI_ERROR_NOT_FOUND, "no such output");
  *out = std::make_shared<Output>(std::make_shared<Output::Private>(Output::Private{m_, index_, index}));
  return Hr::ok();
}

Hr Factory::enum_adapters1(uint32_t index, std::shared_ptr<Adapter>* out) const {
  if (!out) return Hr(E_POINTER, "no adapter pointer");
  out->reset();
  // Asked before the range check, so a hook can also answer for an index past the last adapter.
  if (auto h = m_->hooked(Call::EnumAdapters1, index); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::EnumAdapters1);
  }
  if (index >= m_->machine.adapters.size()) return Hr(DXGI_ERROR_NOT_FOUND, "no such adapter");
  *out = std::make_shared<Adapter>(m_, index);
  return Hr::ok();
}

// ---------------------------------------------------------------------------
// System

System::System(std::function<Machine()> probe, std::shared_ptr<CallHook> hook)
    : probe_(std::move(probe)), hook_(std::move(hook)) {}

// Runs the probe anew for each factory, and for each device made without an adapter. Objects
// derived from one of these share its MachineState, so their indexes keep referring to the same
// adapter list.
std::shared_ptr<MachineState> System::machine_state() {
  auto m = std::make_shared<MachineState>();
  m->machine = probe_();
  m->hook = hook_;
  return m;
}

Hr System::create_dxgi_factory1(std::shared_ptr<Factory>* out) {
  if (!out) return Hr(E_POINTER, "no factory pointer");
  out->reset();
  // No MachineState exists yet, so the hook is called directly, with no adapter index. When it
  // answers, the machine is not probed at all.
  if (hook_) {
    if (auto h = hook_->answer(Call::CreateDXGIFactory1, std::nullopt); h.given()) {
      if (h.null_object) return Hr::ok();
      return from_answer(h, Call::CreateDXGIFactory1);
    }
  }
  *out = std::make_shared<Factory>(machine_state());
  return Hr::ok();
}

// Settles the machine and adapter first, then asks the hook, then checks the arguments. A hook can
// therefore answer even for a call whose arguments would be refused.
Hr System::d3d11_create_device(const std::shared_ptr<Adapter>& adapter, DriverType driver, uint32_t flags,
                                   std::span<const FeatureLevel> levels, uint32_t sdk_version,
                                   std::shared_ptr<Device>* out) {
  if (out) out->reset();
  // A given adapter brings its own machine along, so its index stays matched to the list it came
  // from.
  std::shared_ptr<MachineState> m = adapter ? adapter->machine() : machine_state();
  std::optional<uint32_t> index;
  if (adapter) {
    index = adapter->index();
  } else {
    // Without an adapter, the first one not marked as software is taken. For a list of software,
    // hardware, hardware this gives index 1; if there is none, index stays empty and the call
    // fails further down, after the argument checks.
    for (uint32_t i = 0; i < m->machine.adapters.size(); ++i)
      if (!m->machine.adapters[i].software) {
        index = i;
        break;
      }
  }
  if (auto h = m->hooked(Call::D3D11CreateDevice, index); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::D3D11CreateDevice);
  }
  if (sdk_version != SDK_VERSION) return invalid("wrong SDK version");
  // Direct3D's own rule: the adapter already decides the driver, so naming a driver type as well
  // is an error.
  if (adapter && driver != DriverType::Unknown) return invalid("an adapter needs the unknown driver type");
  if (!adapter && driver != DriverType::Hardware) return Hr(DXGI_ERROR_UNSUPPORTED, "only hardware devices");
  // An empty list means the caller has no preference and passes. Otherwise one level at or below
  // 11_1 is enough, even if higher ones stand beside it.
  bool level_ok = levels.empty();
  for (auto l : levels) level_ok = level_ok || l <= FeatureLevel::L11_1;
  if (!level_ok) return Hr(E_INVALIDARG, "no supported feature level");
  if (!index) return Hr(DXGI_ERROR_UNSUPPORTED, "no hardware adapter");
  // Reached only after every check has passed, so a null out tells the caller whether creation
  // would work without building a device.
  if (!out) return Hr::ok();  // a capability check
  auto core = std::make_shared<DeviceCore>();
  core->machine = m;
  core->adapter_index = *index;
  core->flags = flags;
  *out = std::make_shared<Device>(core);
  return Hr::ok();
}

bool System::enum_display_settings_current(DisplayMode* out) {
  // The bool result has no room for an error code, so whatever answer the hook gives simply counts
  // as failure.
  if (hook_ && hook_->answer(Call::EnumDisplaySettings, std::nullopt).given()) return false;
  Machine m = probe_();
  if (!m.display) return false;
  if (out) *out = *m.display;
  return true;
}

// Rounds the row up to a multiple of 64 bytes. A BGRA row of 1366 pixels takes 5464 bytes and gets
// a pitch of 5504; an NV12 row has one byte per pixel, so 1920 stays 1920. The sum is done in 64
// bits so that a large width cannot wrap before rounding.
uint32_t row_pitch_for(Format format, uint32_t width) {
  uint64_t bytes = format == Format::B8G8R8A8_UNORM ? uint64_t(width) * 4 : width;
  return static_cast<uint32_t>((bytes + 63) / 64 * 64);
}

// ---------------------------------------------------------------------------
// Device

uint32_t Device::creation_flags() const { return core_->flags; }
uint32_t Device::adapter_index() const { return core_->adapter_index; }

// Checks the description in full before allocating anything, so a refused call leaves *out empty
// and costs no memory.
Hr Device::create_texture_2d(const TextureDesc& desc, const SubresourceData* initial,
                                 std::shared_ptr<Texture2D>* out) {
  if (out) out->reset();
  if (auto h = core_->hooked(Call::CreateTexture2D); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateTexture2D);
  }
  if (!format_known(desc.format)) return invalid("unsupported texture format");
  // The upper limit also keeps the arithmetic below in range: the widest BGRA row is 16384 * 4 =
  // 65536 bytes, which fits the int that CopyPlane takes.
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384)
    return invalid("texture size out of range");
  if (desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_count != 1)
    return invalid("only single-level, single-sample textures");
  // Each chroma sample covers a 2x2 block of pixels, so an odd side would leave half a block.
  if (desc.format == Format::NV12 && (desc.width % 2 || desc.height % 2)) return invalid("NV12 needs even sizes");
  if (desc.usage == Usage::Staging && desc.bind_flags != 0) return invalid("staging textures bind nothing");
  if (desc.usage != Usage::Staging && desc.usage != Usage::Dynamic && desc.cpu_access_flags != 0)
    return invalid("only staging and dynamic textures give CPU access");
  // The NT-handle flag only chooses the kind of handle; one of the two sharing flags must say that
  // the texture is shared at all.
  if ((desc.misc_flags & MISC_SHARED_NTHANDLE) && !(desc.misc_flags & (MISC_SHARED_KEYEDMUTEX | MISC_SHARED)))
    return invalid("an NT-handle texture must also be shared");
  if (desc.usage == Usage::Immutable && !initial) return invalid("an immutable texture needs its data");
  // Direct3D's convention for a null out pointer: S_FALSE says the description is valid though
  // nothing was made.
  if (!out) return Hr(S_FALSE, "");
  uint32_t pitch = row_pitch_for(desc.format, desc.width);
  auto storage = std::make_shared<Storage>(texture_bytes(desc, pitch), pitch);
  if (initial && initial->data) {
    const auto* src = static_cast<const uint8_t*>(initial->data);
    uint32_t row_bytes = desc.format == Format::NV12 ? desc.width : desc.width * 4;
    // Dividing the size by the pitch gives back the row count from texture_bytes, chroma rows
    // included. One CopyPlane call thus moves both NV12 planes, which needs the source chroma to
    // follow its luma directly at the same row_pitch.
    size_t rows = storage->size / pitch;
    libyuv::CopyPlane(src, int(initial->row_pitch), storage->bytes, int(pitch), int(row_bytes), int(rows));
  } else {
    // Without initial data the texture starts as zeros, so reading it before the first write gives
    // a fixed result.
    std::memset(storage->bytes, 0, storage->size);
  }
  std::shared_ptr<KeyedMutexState> keyed;
  // Only textures made with the keyed-mutex flag get this state; for the others the pointer stays
  // null.
  if (desc.misc_flags & MISC_SHARED_KEYEDMUTEX) keyed = std::make_shared<KeyedMutexState>();
  *out = std::make_shared<Texture2D>(core_, desc, std::move(storage), std::move(keyed));
  return Hr::ok();
}

Hr Device::create_query(const QueryDesc& desc, std::shared_ptr<Query>* out) {
  if (out) out->reset();
  if (auto h = core_->hooked(Call::CreateQuery); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateQuery);
  }
  if (desc.type != QueryType::Event) return invalid("only event queries");
  // As with textures, a null out only validates the description.
  if (!out) return Hr(S_FALSE, "");
  *out = std::make_shared<Query>(core_, desc);
  return Hr::ok();
}

// Each call wraps the same core_ in a new object. Two contexts from one device therefore share its
// state, though their pointers differ.
Hr Device::get_immediate_context(std::shared_ptr<DeviceContext>* out) {
  if (!out) return Hr(E_POINTER, "no context pointer");
  out->reset();
  if (auto h = core_->hooked(Call::GetImmediateContext); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::GetImmediateContext);
  }
  *out = std::make_shared<DeviceContext>(core_);
  return Hr::ok();
}

Hr Device::query_video_device(std::shared_ptr<VideoDevice>* out) {
  if (!out) return Hr(E_POINTER, "no video device pointer");
  out->reset();
  if (auto h = core_->hooked(Call::QueryVideoDevice); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryVideoDevice);
  }
  // Video support has to be requested when the device is created; it cannot be added later, since
  // the flags are fixed in the core then.
  if (!(core_->flags & CREATE_DEVICE_VIDEO_SUPPORT)) return Hr(E_NOINTERFACE, "the device has no video support");
  *out = std::make_shared<VideoDevice>(core_);
  return Hr::ok();
}

Hr Device::query_multithread(std::shared_ptr<Multithread>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->hooked(Call::QueryMultithread); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryMultithread);
  }
  *out = std::make_shared<Multithread>(core_);
  return Hr::ok();
}

// Returns the previous setting, so a caller can restore it. The hook is told of the call, but its
// answer is not used; the lock makes the read and the write of protect one step.
bool Multithread::set_multithread_protected(bool on) {
  device_->hooked(Call::SetMultithreadProtected);
  std::lock_guard lock(device_->mu);
  bool before = device_->protect;
  device_->protect = on;
  return before;
}

Hr Device::query_dxgi_device(std::shared_ptr<DxgiDevice>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->hooked(Call::QueryDxgiDevice); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryDxgiDevice);
  }
  *out = std::make_shared<DxgiDevice>(core_);
  return Hr::ok();
}

// Builds the adapter from the device's own machine and index instead of probing again, so it
// describes the adapter the device was created on.
Hr DxgiDevice::get_adapter(std::shared_ptr<Adapter>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::GetAdapter); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::GetAdapter);
  }
  *out = std::make_shared<Adapter>(device_->machine, device_->adapter_index);
  return Hr::ok();
}

// The Device1 shares this device's core, so it is another view of the same device and not a second
// one.
Hr Device::query_device1(std::shared_ptr<Device1>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->hooked(Call::QueryDevice1); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryDevice1);
  }
  *out = std::make_shared<Device1>(core_);
  return Hr::ok();
}

}  // namespace platform::gpu
