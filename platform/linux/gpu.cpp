// The graphics layer on the CPU: textures in memory, copies with memcpy, the
// video processor with our one-pass conversion (libyuv where it scales). Shared by the Linux backend and the fakes; only
// the machine description differs.

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "bgra_nv12.h"
#include "gpu_internal.h"
#include "nv12_scale.h"
#include "platform/gpu.h"

namespace platform::gpu {

using detail::DeviceCore;
using detail::KeyedMutexState;
using detail::MachineState;
using detail::Storage;

namespace {

Status from_hit(const Faults::Hit& h, Call c) {
  return Status(h.code, std::string(call_name(c)) + " failed");
}

Status invalid(const char* what) { return Status(E_INVALIDARG, what); }

void put_u16(std::u16string_view text, char16_t* dst, size_t cap) {
  size_t n = std::min(text.size(), cap);
  std::copy_n(text.data(), n, dst);
  std::fill(dst + n, dst + cap, u'\0');
}

bool format_known(Format f) { return f == Format::B8G8R8A8_UNORM || f == Format::NV12; }

size_t texture_bytes(const TextureDesc& d, uint32_t pitch) {
  size_t rows = d.format == Format::NV12 ? size_t(d.height) + d.height / 2 : d.height;
  return rows * pitch;
}

}  // namespace

// ---------------------------------------------------------------------------
// Faults

const char* call_name(Call c) {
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

void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

uint64_t Faults::count(Call call) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<size_t>(call)];
}

Faults::Hit Faults::check(Call call, std::optional<uint32_t> adapter) {
  std::lock_guard lock(mu_);
  counts_[static_cast<size_t>(call)] += 1;
  for (auto& r : rules_) {
    if (r.call != call) continue;
    if (r.adapter && (!adapter || *adapter != *r.adapter)) continue;
    if (r.times == 0) continue;
    if (r.skip > 0) {
      r.skip -= 1;
      continue;
    }
    if (r.times > 0) r.times -= 1;
    return Hit{r.null_object ? S_OK : r.code, r.null_object};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Factory, adapters, outputs

struct Output::Private {
  std::shared_ptr<MachineState> machine;
  uint32_t adapter = 0;
  uint32_t index = 0;
};

Status Output::get_desc(OutputDesc* out) const {
  if (!out) return Status(E_POINTER, "no output descriptor");
  if (auto h = p_->machine->check(Call::OutputGetDesc, p_->adapter); h.hit()) return from_hit(h, Call::OutputGetDesc);
  const OutputSpec& s = p_->machine->machine.adapters[p_->adapter].outputs[p_->index];
  *out = OutputDesc{};
  put_u16(s.device_name, out->device_name.data(), out->device_name.size());
  out->desktop_coordinates = s.desktop;
  out->attached_to_desktop = s.attached;
  out->monitor = s.monitor;
  return Status::ok();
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

Status Adapter::get_desc1(AdapterDesc* out) const {
  if (!out) return Status(E_POINTER, "no adapter descriptor");
  if (auto h = m_->check(Call::AdapterGetDesc1, index_); h.hit()) return from_hit(h, Call::AdapterGetDesc1);
  fill_adapter_desc(m_->machine.adapters[index_], out);
  return Status::ok();
}

Status Adapter::get_desc(AdapterDesc* out) const {
  if (!out) return Status(E_POINTER, "no adapter descriptor");
  if (auto h = m_->check(Call::AdapterGetDesc, index_); h.hit()) return from_hit(h, Call::AdapterGetDesc);
  fill_adapter_desc(m_->machine.adapters[index_], out);
  out->flags = 0;
  return Status::ok();
}

Status Adapter::enum_outputs(uint32_t index, std::shared_ptr<Output>* out) const {
  if (!out) return Status(E_POINTER, "no output pointer");
  out->reset();
  if (auto h = m_->check(Call::EnumOutputs, index_); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::EnumOutputs);
  }
  const auto& outputs = m_->machine.adapters[index_].outputs;
  if (index >= outputs.size()) return Status(DXGI_ERROR_NOT_FOUND, "no such output");
  *out = std::make_shared<Output>(std::make_shared<Output::Private>(Output::Private{m_, index_, index}));
  return Status::ok();
}

Status Factory::enum_adapters1(uint32_t index, std::shared_ptr<Adapter>* out) const {
  if (!out) return Status(E_POINTER, "no adapter pointer");
  out->reset();
  if (auto h = m_->check(Call::EnumAdapters1, index); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::EnumAdapters1);
  }
  if (index >= m_->machine.adapters.size()) return Status(DXGI_ERROR_NOT_FOUND, "no such adapter");
  *out = std::make_shared<Adapter>(m_, index);
  return Status::ok();
}

// ---------------------------------------------------------------------------
// System

System::System(std::function<Machine()> probe, std::shared_ptr<Faults> faults)
    : probe_(std::move(probe)), faults_(std::move(faults)) {}

std::shared_ptr<MachineState> System::machine_state() {
  auto m = std::make_shared<MachineState>();
  m->machine = probe_();
  m->faults = faults_;
  return m;
}

Status System::create_dxgi_factory1(std::shared_ptr<Factory>* out) {
  if (!out) return Status(E_POINTER, "no factory pointer");
  out->reset();
  if (faults_) {
    if (auto h = faults_->check(Call::CreateDXGIFactory1, std::nullopt); h.hit()) {
      if (h.null_object) return Status::ok();
      return from_hit(h, Call::CreateDXGIFactory1);
    }
  }
  *out = std::make_shared<Factory>(machine_state());
  return Status::ok();
}

Status System::d3d11_create_device(const std::shared_ptr<Adapter>& adapter, DriverType driver, uint32_t flags,
                                   std::span<const FeatureLevel> levels, uint32_t sdk_version,
                                   std::shared_ptr<Device>* out) {
  if (out) out->reset();
  std::shared_ptr<MachineState> m = adapter ? adapter->machine() : machine_state();
  std::optional<uint32_t> index;
  if (adapter) {
    index = adapter->index();
  } else {
    for (uint32_t i = 0; i < m->machine.adapters.size(); ++i)
      if (!m->machine.adapters[i].software) {
        index = i;
        break;
      }
  }
  if (auto h = m->check(Call::D3D11CreateDevice, index); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::D3D11CreateDevice);
  }
  if (sdk_version != SDK_VERSION) return invalid("wrong SDK version");
  if (adapter && driver != DriverType::Unknown) return invalid("an adapter needs the unknown driver type");
  if (!adapter && driver != DriverType::Hardware) return Status(DXGI_ERROR_UNSUPPORTED, "only hardware devices");
  bool level_ok = levels.empty();
  for (auto l : levels) level_ok = level_ok || l <= FeatureLevel::L11_1;
  if (!level_ok) return Status(E_INVALIDARG, "no supported feature level");
  if (!index) return Status(DXGI_ERROR_UNSUPPORTED, "no hardware adapter");
  if (!out) return Status::ok();  // a capability check
  auto core = std::make_shared<DeviceCore>();
  core->machine = m;
  core->adapter_index = *index;
  core->flags = flags;
  *out = std::make_shared<Device>(core);
  return Status::ok();
}

bool System::enum_display_settings_current(DisplayMode* out) {
  if (faults_ && faults_->check(Call::EnumDisplaySettings, std::nullopt).hit()) return false;
  Machine m = probe_();
  if (!m.display) return false;
  if (out) *out = *m.display;
  return true;
}

uint32_t row_pitch_for(Format format, uint32_t width) {
  uint64_t bytes = format == Format::B8G8R8A8_UNORM ? uint64_t(width) * 4 : width;
  return static_cast<uint32_t>((bytes + 63) / 64 * 64);
}

// ---------------------------------------------------------------------------
// Device

uint32_t Device::creation_flags() const { return core_->flags; }
uint32_t Device::adapter_index() const { return core_->adapter_index; }

Status Device::create_texture_2d(const TextureDesc& desc, const SubresourceData* initial,
                                 std::shared_ptr<Texture2D>* out) {
  if (out) out->reset();
  if (auto h = core_->check(Call::CreateTexture2D); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateTexture2D);
  }
  if (!format_known(desc.format)) return invalid("unsupported texture format");
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384)
    return invalid("texture size out of range");
  if (desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_count != 1)
    return invalid("only single-level, single-sample textures");
  if (desc.format == Format::NV12 && (desc.width % 2 || desc.height % 2)) return invalid("NV12 needs even sizes");
  if (desc.usage == Usage::Staging && desc.bind_flags != 0) return invalid("staging textures bind nothing");
  if (desc.usage != Usage::Staging && desc.usage != Usage::Dynamic && desc.cpu_access_flags != 0)
    return invalid("only staging and dynamic textures give CPU access");
  if ((desc.misc_flags & MISC_SHARED_NTHANDLE) && !(desc.misc_flags & (MISC_SHARED_KEYEDMUTEX | MISC_SHARED)))
    return invalid("an NT-handle texture must also be shared");
  if (desc.usage == Usage::Immutable && !initial) return invalid("an immutable texture needs its data");
  if (!out) return Status(S_FALSE, "");
  uint32_t pitch = row_pitch_for(desc.format, desc.width);
  auto storage = std::make_shared<Storage>(texture_bytes(desc, pitch), pitch);
  if (initial && initial->data) {
    const auto* src = static_cast<const uint8_t*>(initial->data);
    uint32_t row_bytes = desc.format == Format::NV12 ? desc.width : desc.width * 4;
    size_t rows = storage->size / pitch;
    libyuv::CopyPlane(src, int(initial->row_pitch), storage->bytes, int(pitch), int(row_bytes), int(rows));
  } else {
    std::memset(storage->bytes, 0, storage->size);
  }
  std::shared_ptr<KeyedMutexState> keyed;
  if (desc.misc_flags & MISC_SHARED_KEYEDMUTEX) keyed = std::make_shared<KeyedMutexState>();
  *out = std::make_shared<Texture2D>(core_, desc, std::move(storage), std::move(keyed));
  return Status::ok();
}

Status Device::create_query(const QueryDesc& desc, std::shared_ptr<Query>* out) {
  if (out) out->reset();
  if (auto h = core_->check(Call::CreateQuery); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateQuery);
  }
  if (desc.type != QueryType::Event) return invalid("only event queries");
  if (!out) return Status(S_FALSE, "");
  *out = std::make_shared<Query>(core_, desc);
  return Status::ok();
}

Status Device::get_immediate_context(std::shared_ptr<DeviceContext>* out) {
  if (!out) return Status(E_POINTER, "no context pointer");
  out->reset();
  if (auto h = core_->check(Call::GetImmediateContext); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::GetImmediateContext);
  }
  *out = std::make_shared<DeviceContext>(core_);
  return Status::ok();
}

Status Device::query_video_device(std::shared_ptr<VideoDevice>* out) {
  if (!out) return Status(E_POINTER, "no video device pointer");
  out->reset();
  if (auto h = core_->check(Call::QueryVideoDevice); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryVideoDevice);
  }
  if (!(core_->flags & CREATE_DEVICE_VIDEO_SUPPORT)) return Status(E_NOINTERFACE, "the device has no video support");
  *out = std::make_shared<VideoDevice>(core_);
  return Status::ok();
}

Status Device::query_multithread(std::shared_ptr<Multithread>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->check(Call::QueryMultithread); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryMultithread);
  }
  *out = std::make_shared<Multithread>(core_);
  return Status::ok();
}

bool Multithread::set_multithread_protected(bool on) {
  device_->check(Call::SetMultithreadProtected);
  std::lock_guard lock(device_->mu);
  bool before = device_->protect;
  device_->protect = on;
  return before;
}

Status Device::query_dxgi_device(std::shared_ptr<DxgiDevice>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->check(Call::QueryDxgiDevice); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryDxgiDevice);
  }
  *out = std::make_shared<DxgiDevice>(core_);
  return Status::ok();
}

Status DxgiDevice::get_adapter(std::shared_ptr<Adapter>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::GetAdapter); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::GetAdapter);
  }
  *out = std::make_shared<Adapter>(device_->machine, device_->adapter_index);
  return Status::ok();
}

Status Device::query_device1(std::shared_ptr<Device1>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = core_->check(Call::QueryDevice1); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryDevice1);
  }
  *out = std::make_shared<Device1>(core_);
  return Status::ok();
}

// ---------------------------------------------------------------------------
// Textures, keyed mutexes and shared handles

Texture2D::Texture2D(std::shared_ptr<DeviceCore> device, TextureDesc desc, std::shared_ptr<Storage> storage,
                     std::shared_ptr<KeyedMutexState> keyed)
    : device_(std::move(device)), desc_(desc), storage_(std::move(storage)), keyed_(std::move(keyed)) {}

Texture2D::~Texture2D() = default;

uint8_t* Texture2D::data() { return storage_->bytes; }
const uint8_t* Texture2D::data() const { return storage_->bytes; }
uint32_t Texture2D::row_pitch() const { return storage_->row_pitch; }
size_t Texture2D::size_bytes() const { return storage_->size; }

uint8_t* Texture2D::plane(int index) {
  if (index == 0) return storage_->bytes;
  if (index == 1 && desc_.format == Format::NV12) return storage_->bytes + size_t(storage_->row_pitch) * desc_.height;
  return nullptr;
}
const uint8_t* Texture2D::plane(int index) const { return const_cast<Texture2D*>(this)->plane(index); }

Status Texture2D::get_device(std::shared_ptr<Device>* out) const {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::TextureGetDevice); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::TextureGetDevice);
  }
  *out = std::make_shared<Device>(device_);
  return Status::ok();
}

Status Texture2D::query_keyed_mutex(std::shared_ptr<KeyedMutex>* out) const {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::QueryKeyedMutex); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryKeyedMutex);
  }
  if (!keyed_) return Status(E_NOINTERFACE, "the texture has no keyed mutex");
  *out = std::make_shared<KeyedMutex>(device_, keyed_);
  return Status::ok();
}

Status Texture2D::query_resource1(std::shared_ptr<DxgiResource1>* out) const {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::QueryDxgiResource1); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryDxgiResource1);
  }
  *out = std::make_shared<DxgiResource1>(shared_from_this());
  return Status::ok();
}

Status KeyedMutex::acquire_sync(uint64_t key, uint32_t timeout_ms) {
  if (auto h = device_->check(Call::AcquireSync); h.hit()) return from_hit(h, Call::AcquireSync);
  std::unique_lock lock(state_->mu);
  auto free_with_key = [&] { return !state_->held && state_->key == key; };
  if (state_->held && state_->holder == device_.get()) return Status(DXGI_ERROR_INVALID_CALL, "already held here");
  if (timeout_ms == INFINITE_WAIT) {
    state_->cv.wait(lock, free_with_key);
  } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), free_with_key)) {
    return Status(WAIT_TIMEOUT, "the keyed mutex was not released with that key in time");
  }
  state_->held = true;
  state_->holder = device_.get();
  return Status::ok();
}

Status KeyedMutex::release_sync(uint64_t key) {
  if (auto h = device_->check(Call::ReleaseSync); h.hit()) return from_hit(h, Call::ReleaseSync);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->held || state_->holder != device_.get())
      return Status(DXGI_ERROR_INVALID_CALL, "the keyed mutex is not held here");
    state_->held = false;
    state_->holder = nullptr;
    state_->key = key;
  }
  state_->cv.notify_all();
  return Status::ok();
}

namespace {

struct SharedEntry {
  std::weak_ptr<Storage> storage;
  std::shared_ptr<KeyedMutexState> keyed;
  TextureDesc desc;
};

struct HandleTable {
  std::mutex mu;
  SharedHandle next = 0x1000;
  std::map<SharedHandle, SharedEntry> entries;
};

HandleTable& handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

}  // namespace

Status DxgiResource1::create_shared_handle(const void*, uint32_t access, const char16_t*, SharedHandle* out) {
  if (!out) return Status(E_POINTER, "no handle pointer");
  *out = 0;
  if (auto h = texture_->core()->check(Call::CreateSharedHandle); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateSharedHandle);
  }
  if (!(texture_->desc().misc_flags & MISC_SHARED_NTHANDLE))
    return invalid("the texture was not made for NT-handle sharing");
  if (access == 0) return invalid("no access asked for");
  auto& t = handles();
  std::lock_guard lock(t.mu);
  SharedHandle h = t.next;
  t.next += 4;
  t.entries[h] = SharedEntry{texture_->storage(), texture_->keyed(), texture_->desc()};
  *out = h;
  return Status::ok();
}

bool close_handle(SharedHandle handle) {
  auto& t = handles();
  std::lock_guard lock(t.mu);
  return t.entries.erase(handle) > 0;
}

Status Device1::open_shared_resource1(SharedHandle handle, std::shared_ptr<Texture2D>* out) {
  if (!out) return Status(E_POINTER, "no texture pointer");
  out->reset();
  if (auto h = device_->check(Call::OpenSharedResource1); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::OpenSharedResource1);
  }
  SharedEntry e;
  {
    auto& t = handles();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return Status(E_HANDLE, "the handle names no shared resource");
    e = it->second;
  }
  auto storage = e.storage.lock();
  if (!storage) return Status(E_HANDLE, "the shared resource is gone");
  *out = std::make_shared<Texture2D>(device_, e.desc, std::move(storage), std::move(e.keyed));
  return Status::ok();
}

// ---------------------------------------------------------------------------
// Immediate context

namespace {

// A keyed-mutex texture may only be touched by the device holding its mutex.
bool usable_by(const Texture2D& t, const DeviceCore* device) {
  if (!t.keyed()) return true;
  std::lock_guard lock(t.keyed()->mu);
  return t.keyed()->held && t.keyed()->holder == device;
}

}  // namespace

Status DeviceContext::copy_resource(Texture2D& dst, const Texture2D& src) {
  if (auto h = device_->check(Call::CopyResource); h.hit()) return from_hit(h, Call::CopyResource);
  if (dst.core() != device_ || src.core() != device_) return invalid("CopyResource across devices");
  const auto& a = dst.desc();
  const auto& b = src.desc();
  if (a.width != b.width || a.height != b.height || a.format != b.format) return invalid("CopyResource of unlike textures");
  if (a.usage == Usage::Immutable) return invalid("CopyResource into an immutable texture");
  if (&dst == &src || dst.storage() == src.storage()) return Status::ok();
  if (!usable_by(dst, device_.get()) || !usable_by(src, device_.get()))
    return Status(DXGI_ERROR_INVALID_CALL, "the keyed mutex of a shared texture is not held");
  auto lock = device_->guard();
  std::memcpy(dst.data(), src.data(), std::min(dst.size_bytes(), src.size_bytes()));
  return Status::ok();
}

Status DeviceContext::map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t, MappedSubresource* out) {
  if (!out) return Status(E_POINTER, "no mapping pointer");
  *out = MappedSubresource{};
  if (auto h = device_->check(Call::Map); h.hit()) return from_hit(h, Call::Map);
  if (texture.core() != device_) return invalid("Map of another device's texture");
  if (subresource != 0) return invalid("no such subresource");
  const auto& d = texture.desc();
  bool wants_read = type == MapType::Read || type == MapType::ReadWrite;
  bool wants_write = type != MapType::Read;
  if (d.usage != Usage::Staging && d.usage != Usage::Dynamic) return invalid("the texture cannot be mapped");
  if (wants_read && !(d.cpu_access_flags & CPU_ACCESS_READ)) return invalid("the texture has no CPU read access");
  if (wants_write && !(d.cpu_access_flags & CPU_ACCESS_WRITE)) return invalid("the texture has no CPU write access");
  auto lock = device_->guard();
  if (texture.mapped_) return invalid("the texture is already mapped");
  texture.mapped_ = true;
  out->data = texture.data();
  out->row_pitch = texture.row_pitch();
  out->depth_pitch = static_cast<uint32_t>(texture.size_bytes());
  return Status::ok();
}

void DeviceContext::unmap(Texture2D& texture, uint32_t) {
  auto lock = device_->guard();
  texture.mapped_ = false;
}

Status DeviceContext::update_subresource(Texture2D& dst, uint32_t subresource, const Box* box, const void* data,
                                         uint32_t row_pitch, uint32_t) {
  if (auto h = device_->check(Call::UpdateSubresource); h.hit()) return from_hit(h, Call::UpdateSubresource);
  if (dst.core() != device_) return invalid("UpdateSubresource of another device's texture");
  if (subresource != 0) return invalid("no such subresource");
  if (!data) return invalid("no data");
  const auto& d = dst.desc();
  if (d.usage != Usage::Default) return invalid("UpdateSubresource needs a default-usage texture");
  if (!usable_by(dst, device_.get()))
    return Status(DXGI_ERROR_INVALID_CALL, "the keyed mutex of a shared texture is not held");
  auto lock = device_->guard();
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t bpp = d.format == Format::B8G8R8A8_UNORM ? 4 : 1;
  if (box) {
    if (d.format == Format::NV12) return invalid("boxes are for BGRA textures");
    if (box->right > d.width || box->bottom > d.height || box->left >= box->right || box->top >= box->bottom)
      return Status::ok();  // an empty or outlying box writes nothing
    libyuv::CopyPlane(src, int(row_pitch), dst.data() + size_t(box->top) * dst.row_pitch() + box->left * bpp,
                      int(dst.row_pitch()), int((box->right - box->left) * bpp), int(box->bottom - box->top));
    return Status::ok();
  }
  size_t rows = dst.size_bytes() / dst.row_pitch();
  libyuv::CopyPlane(src, int(row_pitch), dst.data(), int(dst.row_pitch()), int(d.width * bpp), int(rows));
  return Status::ok();
}

void DeviceContext::flush() {}

void DeviceContext::end(Query& query) {
  // All work is done by the time a call returns, so the query is signalled now.
  auto lock = device_->guard();
  query.issued_ = true;
}

Status DeviceContext::get_data(Query& query, void* data, uint32_t size, uint32_t) {
  if (auto h = device_->check(Call::GetData); h.hit()) return from_hit(h, Call::GetData);
  if (query.core() != device_) return invalid("GetData of another device's query");
  if (data && size < 4) return invalid("an event query answers with 4 bytes");
  auto lock = device_->guard();
  if (!query.issued_) return Status(S_FALSE, "not signalled");
  if (data) {
    int32_t done = 1;
    std::memcpy(data, &done, 4);
  }
  return Status::ok();
}

Status DeviceContext::query_video_context(std::shared_ptr<VideoContext>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::QueryVideoContext); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::QueryVideoContext);
  }
  if (!(device_->flags & CREATE_DEVICE_VIDEO_SUPPORT)) return Status(E_NOINTERFACE, "the device has no video support");
  *out = std::make_shared<VideoContext>(device_);
  return Status::ok();
}

// ---------------------------------------------------------------------------
// Video processor

struct VideoProcessor::State {
  bool rect_enabled = false;
  Rect dest;
  bool ycbcr = true;
  VideoColor background{0.0625f, 0.5f, 0.5f, 1.0f};
  std::vector<uint8_t> scratch;     // planes for scaling, kept between blits
  detail::BilinearWork scale_work;
  std::vector<uint8_t> uv_pattern;  // one chroma row of background
};

VideoProcessor::VideoProcessor(std::shared_ptr<DeviceCore> d, std::shared_ptr<const VideoProcessorEnumerator> e)
    : device_(std::move(d)), enumerator_(std::move(e)), state_(std::make_unique<State>()) {}
VideoProcessor::~VideoProcessor() = default;

Status VideoDevice::create_video_processor_enumerator(const VideoContentDesc& desc,
                                                      std::shared_ptr<VideoProcessorEnumerator>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::CreateVideoProcessorEnumerator); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateVideoProcessorEnumerator);
  }
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0)
    return invalid("video processor sizes must not be 0");
  *out = std::make_shared<VideoProcessorEnumerator>(device_, desc);
  return Status::ok();
}

Status VideoDevice::create_video_processor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                           uint32_t rate_index, std::shared_ptr<VideoProcessor>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::CreateVideoProcessor); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateVideoProcessor);
  }
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (rate_index != 0) return invalid("only rate conversion 0");
  *out = std::make_shared<VideoProcessor>(device_, enumerator);
  return Status::ok();
}

Status VideoDevice::create_video_processor_input_view(const std::shared_ptr<Texture2D>& texture,
                                                      const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                      const InputViewDesc& desc,
                                                      std::shared_ptr<VideoProcessorInputView>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::CreateVideoProcessorInputView); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateVideoProcessorInputView);
  }
  if (!texture || texture->core() != device_) return invalid("the input texture is not of this device");
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (desc.dimension != ViewDimension::Texture2D || desc.mip_slice != 0 || desc.array_slice != 0)
    return invalid("unsupported input view");
  if (texture->desc().format != Format::B8G8R8A8_UNORM) return invalid("the video processor reads BGRA");
  if (texture->desc().usage == Usage::Staging) return invalid("a staging texture cannot be a video input");
  *out = std::make_shared<VideoProcessorInputView>(texture, desc);
  return Status::ok();
}

Status VideoDevice::create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                                       const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                       const OutputViewDesc& desc,
                                                       std::shared_ptr<VideoProcessorOutputView>* out) {
  if (!out) return Status(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->check(Call::CreateVideoProcessorOutputView); h.hit()) {
    if (h.null_object) return Status::ok();
    return from_hit(h, Call::CreateVideoProcessorOutputView);
  }
  if (!texture || texture->core() != device_) return invalid("the output texture is not of this device");
  if (!enumerator || enumerator->core() != device_) return invalid("the enumerator is not of this device");
  if (desc.dimension != ViewDimension::Texture2D || desc.mip_slice != 0) return invalid("unsupported output view");
  if (texture->desc().format != Format::NV12) return invalid("the video processor writes NV12");
  if (!(texture->desc().bind_flags & BIND_RENDER_TARGET)) return invalid("the output must be a render target");
  *out = std::make_shared<VideoProcessorOutputView>(texture, desc);
  return Status::ok();
}

void VideoContext::video_processor_set_stream_dest_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                                                        Rect rect) {
  if (stream != 0) return;
  auto& s = processor.state();
  s.rect_enabled = enable;
  s.dest = rect;
}

void VideoContext::video_processor_set_output_background_color(VideoProcessor& processor, bool ycbcr,
                                                               VideoColor color) {
  auto& s = processor.state();
  s.ycbcr = ycbcr;
  s.background = color;
  s.uv_pattern.clear();
}

namespace {

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

struct Yuv {
  uint8_t y, u, v;
};

// The background in video-range BT.601.
Yuv background_yuv(const VideoProcessor::State& s) {
  if (s.ycbcr) return {to_byte(s.background.c0), to_byte(s.background.c1), to_byte(s.background.c2)};
  int r = to_byte(s.background.c0), g = to_byte(s.background.c1), b = to_byte(s.background.c2);
  auto clamp8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  return {clamp8((66 * r + 129 * g + 25 * b + 0x1080) >> 8), clamp8((112 * b - 74 * g - 38 * r + 0x8080) >> 8),
          clamp8((112 * r - 94 * g - 18 * b + 0x8080) >> 8)};
}

// Fills a rectangle of the chroma plane (in chroma rows and bytes) from a
// prepared row of background.
void fill_uv(uint8_t* uv, uint32_t pitch, const std::vector<uint8_t>& pattern, uint32_t x_bytes, uint32_t rows,
             uint32_t width_bytes) {
  if (width_bytes == 0) return;
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(uv + size_t(r) * pitch + x_bytes, pattern.data(), width_bytes);
}

}  // namespace

Status VideoContext::video_processor_blt(VideoProcessor& processor, VideoProcessorOutputView& output, uint32_t,
                                         std::span<const VideoProcessorStream> streams) {
  if (auto h = device_->check(Call::VideoProcessorBlt); h.hit()) return from_hit(h, Call::VideoProcessorBlt);
  if (processor.core() != device_) return invalid("the processor is not of this device");
  if (streams.size() != 1) return invalid("one stream only");
  const VideoProcessorStream& stream = streams[0];
  if (stream.enable && !stream.input_surface) return invalid("an enabled stream needs an input");
  Texture2D& out = *output.texture();
  if (out.core() != device_) return invalid("the output is not of this device");
  if (!usable_by(out, device_.get())) return Status(DXGI_ERROR_INVALID_CALL, "the output's keyed mutex is not held");
  auto& s = processor.state();
  auto lock = device_->guard();

  const uint32_t ow = out.desc().width, oh = out.desc().height, pitch = out.row_pitch();
  uint8_t* y = out.plane(0);
  uint8_t* uv = out.plane(1);

  // Destination: the set rectangle clipped to the output, on even coordinates.
  int64_t l = 0, t = 0, r = ow, b = oh;
  if (!stream.enable) {
    r = l;
    b = t;
  } else if (s.rect_enabled) {
    l = std::clamp<int64_t>(s.dest.left, 0, ow);
    t = std::clamp<int64_t>(s.dest.top, 0, oh);
    r = std::clamp<int64_t>(s.dest.right, 0, ow);
    b = std::clamp<int64_t>(s.dest.bottom, 0, oh);
  }
  l &= ~int64_t(1);
  t &= ~int64_t(1);
  r &= ~int64_t(1);
  b &= ~int64_t(1);
  if (r < l) r = l;
  if (b < t) b = t;
  const uint32_t left = uint32_t(l), top = uint32_t(t), right = uint32_t(r), bottom = uint32_t(b);
  const uint32_t dw = right - left, dh = bottom - top;

  Yuv bg = background_yuv(s);
  if (s.uv_pattern.size() != ow) {
    s.uv_pattern.resize(ow);
    for (uint32_t i = 0; i + 1 < ow; i += 2) {
      s.uv_pattern[i] = bg.u;
      s.uv_pattern[i + 1] = bg.v;
    }
  }

  if (dw > 0 && dh > 0) {
    Texture2D& in = *stream.input_surface->texture();
    if (in.core() != device_) return invalid("the input is not of this device");
    if (!usable_by(in, device_.get())) return Status(DXGI_ERROR_INVALID_CALL, "the input's keyed mutex is not held");
    const uint32_t iw = in.desc().width, ih = in.desc().height;
    const uint8_t* src = in.data();
    int src_pitch = int(in.row_pitch());
    uint8_t* dst_y = y + size_t(top) * pitch + left;
    uint8_t* dst_uv = uv + size_t(top / 2) * pitch + left;
    if (iw == dw && ih == dh) {
      detail::bgra_to_nv12(src, size_t(src_pitch), dst_y, pitch, dst_uv, pitch, dw, dh);
    } else {
      const uint32_t icw = (iw + 1) / 2, ich = (ih + 1) / 2, dcw = dw / 2, dch = dh / 2;
      bool scaled = false;
      if (detail::bilinear_down_supported(iw, ih, dw, dh) && detail::bilinear_down_supported(icw, ich, dcw, dch)) {
        // Convert at the input size, then reduce luma and the interleaved
        // chroma with the arithmetic of libyuv's planar scaler below.
        const size_t need = size_t(iw) * ih + 2 * size_t(icw) * ich;
        if (s.scratch.size() < need) s.scratch.resize(need);
        uint8_t* in_y = s.scratch.data();
        uint8_t* in_uv = in_y + size_t(iw) * ih;
        detail::bgra_to_nv12(src, size_t(src_pitch), in_y, iw, in_uv, 2 * size_t(icw), iw, ih);
        scaled = detail::bilinear_down(in_y, iw, iw, ih, dst_y, pitch, dw, dh, 1, s.scale_work) &&
                 detail::bilinear_down(in_uv, 2 * size_t(icw), icw, ich, dst_uv, pitch, dcw, dch, 2, s.scale_work);
      }
      if (!scaled) {
        // Convert at the input size, then scale each plane on its own: libyuv's
        // planar scaler keeps flat areas exact, its interleaved ones do not.
        const size_t need = size_t(iw) * ih + 2 * size_t(icw) * ich + 2 * size_t(dcw) * dch;
        if (s.scratch.size() < need) s.scratch.resize(need);
        uint8_t* in_y = s.scratch.data();
        uint8_t* in_u = in_y + size_t(iw) * ih;
        uint8_t* in_v = in_u + size_t(icw) * ich;
        uint8_t* out_u = in_v + size_t(icw) * ich;
        uint8_t* out_v = out_u + size_t(dcw) * dch;
        if (libyuv::ARGBToI420(src, src_pitch, in_y, int(iw), in_u, int(icw), in_v, int(icw), int(iw), int(ih)) != 0 ||
            libyuv::I420Scale(in_y, int(iw), in_u, int(icw), in_v, int(icw), int(iw), int(ih), dst_y, int(pitch),
                              out_u, int(dcw), out_v, int(dcw), int(dw), int(dh), libyuv::kFilterBilinear) != 0)
          return Status(E_FAIL, "scaling failed");
        libyuv::MergeUVPlane(out_u, int(dcw), out_v, int(dcw), dst_uv, int(pitch), int(dcw), int(dch));
      }
    }
  }

  // Bars around the picture (everything, when nothing was drawn).
  if (top > 0) {
    libyuv::SetPlane(y, int(pitch), int(ow), int(top), bg.y);
    fill_uv(uv, pitch, s.uv_pattern, 0, top / 2, ow);
  }
  if (bottom < oh) {
    libyuv::SetPlane(y + size_t(bottom) * pitch, int(pitch), int(ow), int(oh - bottom), bg.y);
    fill_uv(uv + size_t(bottom / 2) * pitch, pitch, s.uv_pattern, 0, (oh - bottom) / 2, ow);
  }
  if (left > 0) {
    libyuv::SetPlane(y + size_t(top) * pitch, int(pitch), int(left), int(dh), bg.y);
    fill_uv(uv + size_t(top / 2) * pitch, pitch, s.uv_pattern, 0, dh / 2, left);
  }
  if (right < ow) {
    libyuv::SetPlane(y + size_t(top) * pitch + right, int(pitch), int(ow - right), int(dh), bg.y);
    fill_uv(uv + size_t(top / 2) * pitch, pitch, s.uv_pattern, right, dh / 2, ow - right);
  }
  return Status::ok();
}

}  // namespace platform::gpu
