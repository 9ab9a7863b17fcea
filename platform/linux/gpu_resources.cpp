// The graphics layer on the CPU: textures in memory, keyed mutexes, shared
// handles, and the immediate context's copies, maps and queries.

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/gpu.h"
#include "platform/linux/gpu_calls.h"
#include "platform/linux/gpu_internal.h"

namespace platform::gpu {

using detail::DeviceCore;
using detail::from_answer;
using detail::invalid;
using detail::KeyedMutexState;
using detail::Storage;
using detail::usable_by;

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

// NV12 keeps its chroma plane straight after the luma rows: with a pitch of 64 and height 32 it
// starts at byte 2048. Other formats have plane 0 only, and any other index gives null. The size_t
// cast keeps the product out of 32-bit arithmetic.
uint8_t* Texture2D::plane(int index) {
  if (index == 0) return storage_->bytes;
  if (index == 1 && desc_.format == Format::NV12) return storage_->bytes + size_t(storage_->row_pitch) * desc_.height;
  return nullptr;
}
const uint8_t* Texture2D::plane(int index) const { return const_cast<Texture2D*>(this)->plane(index); }

// Hands out a new Device object over the same core, so two results may be different objects for
// one device. Ownership checks elsewhere compare cores for that reason. As in the other query
// methods, the output is cleared first, so a failure leaves it null, and the hook may answer with
// success and a null object.
Hr Texture2D::get_device(std::shared_ptr<Device>* out) const {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::TextureGetDevice); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::TextureGetDevice);
  }
  *out = std::make_shared<Device>(device_);
  return Hr::ok();
}

// The returned object shares the mutex state with the texture and carries this texture's device,
// which is the identity recorded as holder on acquire.
Hr Texture2D::query_keyed_mutex(std::shared_ptr<KeyedMutex>* out) const {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::QueryKeyedMutex); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryKeyedMutex);
  }
  if (!keyed_) return Hr(E_NOINTERFACE, "the texture has no keyed mutex");
  *out = std::make_shared<KeyedMutex>(device_, keyed_);
  return Hr::ok();
}

Hr Texture2D::query_resource1(std::shared_ptr<DxgiResource1>* out) const {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::QueryDxgiResource1); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryDxgiResource1);
  }
  *out = std::make_shared<DxgiResource1>(shared_from_this());
  return Hr::ok();
}

// Waits until the mutex is free and was last released with the given key, then records this device
// as holder. The state starts with key 0, so the first acquire must ask for 0. A timeout of 0
// tests the condition once without waiting.
Hr KeyedMutex::acquire_sync(uint64_t key, uint32_t timeout_ms) {
  if (auto h = device_->hooked(Call::AcquireSync); h.given()) return from_answer(h, Call::AcquireSync);
  std::unique_lock lock(state_->mu);
  auto free_with_key = [&] { return !state_->held && state_->key == key; };
  // Checked before waiting, because a device that already holds the mutex would otherwise wait for
  // its own release.
  if (state_->held && state_->holder == device_.get()) return Hr(DXGI_ERROR_INVALID_CALL, "already held here");
  if (timeout_ms == INFINITE_WAIT) {
    // The predicate is evaluated with the lock held and again after each wake, so spurious wakes
    // and releases under another key keep the caller waiting.
    state_->cv.wait(lock, free_with_key);
  } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), free_with_key)) {
    return Hr(WAIT_TIMEOUT, "the keyed mutex was not released with that key in time");
  }
  state_->held = true;
  state_->holder = device_.get();
  return Hr::ok();
}

// Only the holding device may release. The key given here is the one the next acquirer must name,
// which is how two devices take turns: release with 1 lets in whoever waits for 1.
Hr KeyedMutex::release_sync(uint64_t key) {
  if (auto h = device_->hooked(Call::ReleaseSync); h.given()) return from_answer(h, Call::ReleaseSync);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->held || state_->holder != device_.get())
      return Hr(DXGI_ERROR_INVALID_CALL, "the keyed mutex is not held here");
    state_->held = false;
    state_->holder = nullptr;
    state_->key = key;
  }
  // Waiters may be waiting for different keys, so all are woken; waking a single one could pick a
  // waiter whose key does not match. The lock is already dropped, so they can take it at once.
  state_->cv.notify_all();
  return Hr::ok();
}

namespace {

// What a handle leads to. The storage is held weakly, so an open handle does not keep the pixels
// alive once the last texture over them is gone. The mutex state is shared, so both sides contend
// for the same one.
struct SharedEntry {
  std::weak_ptr<Storage> storage;
  std::shared_ptr<KeyedMutexState> keyed;
  TextureDesc desc;
};

// Handles start at 0x1000 and go up by 4 (0x1000, 0x1004, ...), and closing one does not return
// its number for reuse. Take mu before touching the other members.
struct HandleTable {
  std::mutex mu;
  SharedHandle next = 0x1000;
  std::map<SharedHandle, SharedEntry> entries;
};

// One table for the process, shared by all devices. It is never freed, so handles can still be
// closed during static destruction.
HandleTable& handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

}  // namespace

// Each successful call adds a new entry, even for a texture that already has a handle. Security
// attributes and name are ignored, and access only has to be non-zero; it is not stored with the
// entry.
Hr DxgiResource1::create_shared_handle(const void*, uint32_t access, const char16_t*, SharedHandle* out) {
  if (!out) return Hr(E_POINTER, "no handle pointer");
  *out = 0;
  if (auto h = texture_->core()->hooked(Call::CreateSharedHandle); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::CreateSharedHandle);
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
  return Hr::ok();
}

// Returns true only for a handle still in the table, so a second close gives false. Textures
// already opened through it keep their storage.
bool close_handle(SharedHandle handle) {
  auto& t = handles();
  std::lock_guard lock(t.mu);
  return t.entries.erase(handle) > 0;
}

// Builds a second texture over the same bytes and mutex state, but bound to this device. The two
// sides therefore see each other's writes, while each device has to acquire the mutex in its own
// name.
Hr Device1::open_shared_resource1(SharedHandle handle, std::shared_ptr<Texture2D>* out) {
  if (!out) return Hr(E_POINTER, "no texture pointer");
  out->reset();
  if (auto h = device_->hooked(Call::OpenSharedResource1); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::OpenSharedResource1);
  }
  SharedEntry e;
  {
    // The entry is copied out so that the table lock is not held while the texture is built.
    auto& t = handles();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return Hr(E_HANDLE, "the handle names no shared resource");
    e = it->second;
  }
  auto storage = e.storage.lock();
  // Locking the weak reference both tests that the memory still exists and keeps it alive for the
  // new texture.
  if (!storage) return Hr(E_HANDLE, "the shared resource is gone");
  *out = std::make_shared<Texture2D>(device_, e.desc, std::move(storage), std::move(e.keyed));
  return Hr::ok();
}

// ---------------------------------------------------------------------------
// Immediate context

Hr DeviceContext::copy_resource(Texture2D& dst, const Texture2D& src) {
  if (auto h = device_->hooked(Call::CopyResource); h.given()) return from_answer(h, Call::CopyResource);
  // Device cores are compared rather than Device objects, since several of those can wrap one
  // core.
  if (dst.core() != device_ || src.core() != device_) return invalid("CopyResource across devices");
  const auto& a = dst.desc();
  const auto& b = src.desc();
  if (a.width != b.width || a.height != b.height || a.format != b.format)
    return invalid("CopyResource of unlike textures");
  if (a.usage == Usage::Immutable) return invalid("CopyResource into an immutable texture");
  // Two textures over one storage already hold the same pixels, and memcpy must not be given
  // overlapping ranges. This comes before the keyed mutex check, so such a copy succeeds without
  // the mutex held.
  if (&dst == &src || dst.storage() == src.storage()) return Hr::ok();
  if (!usable_by(dst, device_.get()) || !usable_by(src, device_.get()))
    return Hr(DXGI_ERROR_INVALID_CALL, "the keyed mutex of a shared texture is not held");
  // The guard locks only while multithread protection is on; otherwise it is an empty lock.
  auto lock = device_->guard();
  std::memcpy(dst.data(), src.data(), std::min(dst.size_bytes(), src.size_bytes()));
  return Hr::ok();
}

// Gives direct access to the texture's own memory, with no copy in between, so writes land
// immediately. A texture can be mapped once at a time until unmap clears the flag. The result is
// zeroed before any check, so a refused call leaves no stale pointer behind.
Hr DeviceContext::map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t, MappedSubresource* out) {
  if (!out) return Hr(E_POINTER, "no mapping pointer");
  *out = MappedSubresource{};
  if (auto h = device_->hooked(Call::Map); h.given()) return from_answer(h, Call::Map);
  if (texture.core() != device_) return invalid("Map of another device's texture");
  if (subresource != 0) return invalid("no such subresource");
  const auto& d = texture.desc();
  bool wants_read = type == MapType::Read || type == MapType::ReadWrite;
  // Every type except Read counts as writing, so ReadWrite needs both CPU access flags.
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
  return Hr::ok();
}

void DeviceContext::unmap(Texture2D& texture, uint32_t) {
  auto lock = device_->guard();
  texture.mapped_ = false;
}

// Copies caller rows, spaced row_pitch apart, into a default-usage texture. With a box, data
// points at the box's first pixel, not at the origin of a full picture.
Hr DeviceContext::update_subresource(Texture2D& dst, uint32_t subresource, const Box* box, const void* data,
                                         uint32_t row_pitch, uint32_t) {
  if (auto h = device_->hooked(Call::UpdateSubresource); h.given()) return from_answer(h, Call::UpdateSubresource);
  if (dst.core() != device_) return invalid("UpdateSubresource of another device's texture");
  if (subresource != 0) return invalid("no such subresource");
  if (!data) return invalid("no data");
  const auto& d = dst.desc();
  if (d.usage != Usage::Default) return invalid("UpdateSubresource needs a default-usage texture");
  if (!usable_by(dst, device_.get()))
    return Hr(DXGI_ERROR_INVALID_CALL, "the keyed mutex of a shared texture is not held");
  auto lock = device_->guard();
  const auto* src = static_cast<const uint8_t*>(data);
  // Bytes per pixel for BGRA; NV12 rows hold one byte per sample.
  uint32_t bpp = d.format == Format::B8G8R8A8_UNORM ? 4 : 1;
  if (box) {
    if (d.format == Format::NV12) return invalid("boxes are for BGRA textures");
    if (box->right > d.width || box->bottom > d.height || box->left >= box->right || box->top >= box->bottom)
      return Hr::ok();  // an empty or outlying box writes nothing
    // For a BGRA box from (1,1) to (2,2) the target starts one pitch plus 4 bytes in, and one row
    // of 4 bytes is copied.
    libyuv::CopyPlane(src, int(row_pitch), dst.data() + size_t(box->top) * dst.row_pitch() + box->left * bpp,
                      int(dst.row_pitch()), int((box->right - box->left) * bpp), int(box->bottom - box->top));
    return Hr::ok();
  }
  // Dividing the size by the pitch counts chroma rows too: a 64x32 NV12 texture of 3072 bytes has
  // 48 rows. The source must supply all of them at its own pitch.
  size_t rows = dst.size_bytes() / dst.row_pitch();
  libyuv::CopyPlane(src, int(row_pitch), dst.data(), int(dst.row_pitch()), int(d.width * bpp), int(rows));
  return Hr::ok();
}

// Nothing is ever queued, so there is nothing to send.
void DeviceContext::flush() {}

void DeviceContext::end(Query& query) {
  // All work is done by the time a call returns, so the query is signalled now.
  auto lock = device_->guard();
  query.issued_ = true;
}

// Writes a 32-bit 1 once the query has been ended. Before that it answers S_FALSE and leaves the
// buffer untouched. A null data pointer just asks for the state, in which case size is not
// checked.
Hr DeviceContext::get_data(Query& query, void* data, uint32_t size, uint32_t) {
  if (auto h = device_->hooked(Call::GetData); h.given()) return from_answer(h, Call::GetData);
  if (query.core() != device_) return invalid("GetData of another device's query");
  if (data && size < 4) return invalid("an event query answers with 4 bytes");
  auto lock = device_->guard();
  if (!query.issued_) return Hr(S_FALSE, "not signalled");
  if (data) {
    int32_t done = 1;
    std::memcpy(data, &done, 4);
  }
  return Hr::ok();
}

Hr DeviceContext::query_video_context(std::shared_ptr<VideoContext>* out) {
  if (!out) return Hr(E_POINTER, "no pointer");
  out->reset();
  if (auto h = device_->hooked(Call::QueryVideoContext); h.given()) {
    if (h.null_object) return Hr::ok();
    return from_answer(h, Call::QueryVideoContext);
  }
  // Video interfaces depend on the flag the device was created with, so it cannot be gained later
  // through this call.
  if (!(device_->flags & CREATE_DEVICE_VIDEO_SUPPORT)) return Hr(E_NOINTERFACE, "the device has no video support");
  *out = std::make_shared<VideoContext>(device_);
  return Hr::ok();
}

}  // namespace platform::gpu
