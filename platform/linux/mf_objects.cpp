// The plain objects of the media-transform layer: attribute stores, buffers,
// samples, the device manager and the object factories.

#include <atomic>
#include <cstring>

#include "platform/mf.h"

namespace platform::mft {

// Failure codes have the top bit set, so the switch works on the unsigned value and the labels can
// be written as plain hex.
std::string message_for(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80004005u:
      return "Unspecified error";
    case 0x80070057u:
      return "The parameter is incorrect.";
    case 0x8007000Eu:
      return "Not enough memory resources are available to complete this operation.";
    case 0x80004001u:
      return "Not implemented";
    case 0x80004002u:
      return "No such interface supported";
    case 0x80004003u:
      return "Invalid pointer";
    case 0x80004004u:
      return "Operation aborted";
    case 0x8000FFFFu:
      return "Catastrophic failure";
    case 0xC00D3E80u:
      return "There are no events available in the queue.";
    case 0xC00D6D72u:
      return "The transform needs more input.";
    case 0xC00D6D60u:
      return "A valid type has not been set for this stream or a stream that it depends on.";
    case 0xC00D36E6u:
      return "The requested attribute was not found.";
    case 0xC00D36B4u:
      return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
    case 0xC00D36B7u:
      return "The object does not support the specified type.";
    case 0xC00D36B5u:
      return "The callee is currently not accepting further input.";
    case 0xC00D36B3u:
      return "The stream number provided was invalid.";
    case 0xC00D3E85u:
      return "The object was shut down.";
    case 0xC00D36BBu:
      return "An unexpected error has occurred in the operation requested.";
    case 0xC00D6D77u:
      return "The called method is not supported while the transform is locked for asynchronous use.";
    // An unlisted code, success included, gives an empty string, so callers that print the result
    // need their own fallback.
    default:
      return {};
  }
}

// ---- AttributeStore ----

template <class T>
HRESULT AttributeStore::get(const Guid& key, T* out) {
  // All the typed getters end here. Checks run from null pointer to missing key to wrong type, and
  // *out is written only on success, so a caller's default survives a failure.
  if (!out) return E_POINTER;
  auto it = values_.find(key);
  if (it == values_.end()) return MF_E_ATTRIBUTENOTFOUND;
  // get_if matches the exact stored type, so a UINT32 read through GetUINT64 gives
  // MF_E_INVALIDTYPE, not a widened value.
  const T* v = std::get_if<T>(&it->second);
  if (!v) return MF_E_INVALIDTYPE;
  *out = *v;
  return S_OK;
}

HRESULT AttributeStore::GetUINT32(const Guid& key, uint32_t* out) { return get(key, out); }
// Like the other setters, this overwrites any earlier value under the key, even one of another
// type.
HRESULT AttributeStore::SetUINT32(const Guid& key, uint32_t value) {
  values_[key] = value;
  return S_OK;
}
HRESULT AttributeStore::GetUINT64(const Guid& key, uint64_t* out) { return get(key, out); }
HRESULT AttributeStore::SetUINT64(const Guid& key, uint64_t value) {
  values_[key] = value;
  return S_OK;
}
HRESULT AttributeStore::GetGUID(const Guid& key, Guid* out) { return get(key, out); }
HRESULT AttributeStore::SetGUID(const Guid& key, const Guid& value) {
  values_[key] = value;
  return S_OK;
}
HRESULT AttributeStore::GetAllocatedString(const Guid& key, std::u16string* out) { return get(key, out); }
HRESULT AttributeStore::SetString(const Guid& key, const std::u16string& value) {
  values_[key] = value;
  return S_OK;
}
HRESULT AttributeStore::GetBlob(const Guid& key, std::vector<uint8_t>* out) { return get(key, out); }
HRESULT AttributeStore::SetBlob(const Guid& key, const uint8_t* data, size_t size) {
  // Null data is accepted with size 0 and stores an empty blob. GetBlob then succeeds with no
  // bytes, unlike for a key that was never set.
  if (!data && size) return E_POINTER;
  values_[key] = std::vector<uint8_t>(data, data + size);
  return S_OK;
}

// ---- surfaces and buffers ----

MemoryNv12Surface::MemoryNv12Surface(uint32_t width, uint32_t height)
    : width_(width), height_(height), data_(size_t(width) * height + size_t(width) * ((height + 1) / 2)) {}

// Rows have no padding, so both strides equal the width: at an even width, width / 2 chroma pairs
// of two bytes fill one row. Chroma rows round up, so a height of 5 has 3 of them.
HRESULT MemoryNv12Surface::LockNv12(Nv12Planes* out) {
  if (!out) return E_POINTER;
  out->y = y();
  out->y_stride = width_;
  out->uv = uv();
  out->uv_stride = width_;
  out->width = width_;
  out->height = height_;
  return S_OK;
}

// Both lengths are optional and report the same number, since the whole vector counts as valid
// data.
HRESULT MemoryBuffer::Lock(uint8_t** data, size_t* max_length, size_t* current_length) {
  if (!data) return E_POINTER;
  *data = bytes_.data();
  if (max_length) *max_length = bytes_.size();
  if (current_length) *current_length = bytes_.size();
  return S_OK;
}

HRESULT MemoryBuffer::GetCurrentLength(size_t* out) {
  if (!out) return E_POINTER;
  *out = bytes_.size();
  return S_OK;
}

namespace {

// A buffer that wraps a texture; the bytes stay in the texture.
class SurfaceBuffer final : public MediaBuffer {
 public:
  explicit SurfaceBuffer(SurfacePtr s) : surface_(std::move(s)) {}
  // There is no CPU pointer to hand out; code that needs the pixels must go through surface(). A
  // sample that holds this buffer along with others therefore fails in ConvertToContiguousBuffer.
  HRESULT Lock(uint8_t**, size_t*, size_t*) override { return E_NOTIMPL; }
  HRESULT Unlock() override { return E_NOTIMPL; }
  HRESULT GetCurrentLength(size_t* out) override {
    if (!out) return E_POINTER;
    Nv12Planes p;
    // The surface is locked only to learn its dimensions and unlocked before the size is worked
    // out. NV12 takes 3/2 bytes per pixel, so 1920x1080 gives 3110400. The product is widened to
    // size_t first so that it does not overflow 32 bits.
    HRESULT hr = surface_->LockNv12(&p);
    if (failed(hr)) return hr;
    surface_->UnlockNv12();
    *out = size_t(p.width) * p.height * 3 / 2;
    return S_OK;
  }
  SurfacePtr surface() const override { return surface_; }

 private:
  SurfacePtr surface_;
};

class PlainDeviceManager final : public DxgiDeviceManager {
 public:
  explicit PlainDeviceManager(uint32_t token) : token_(token) {}
  // The token must be the one MFCreateDXGIDeviceManager gave out with this manager. A refused call
  // leaves the current device in place, and since an empty device is refused too, a reset can swap
  // the device but not clear it.
  HRESULT ResetDevice(const DeviceRef& device, uint32_t reset_token) override {
    if (!device) return E_INVALIDARG;
    if (reset_token != token_) return E_INVALIDARG;
    device_ = device;
    return S_OK;
  }
  DeviceRef device() const override { return device_; }

 private:
  uint32_t token_;
  DeviceRef device_;
};

}  // namespace

// ---- Sample ----

HRESULT Sample::AddBuffer(const MediaBufferPtr& buffer) {
  // Refusing null here lets ConvertToContiguousBuffer use each entry without checking it.
  if (!buffer) return E_POINTER;
  buffers_.push_back(buffer);
  return S_OK;
}
HRESULT Sample::GetBufferCount(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = static_cast<uint32_t>(buffers_.size());
  return S_OK;
}
HRESULT Sample::GetBufferByIndex(uint32_t index, MediaBufferPtr* out) {
  if (!out) return E_POINTER;
  if (index >= buffers_.size()) return E_INVALIDARG;
  *out = buffers_[index];
  return S_OK;
}
HRESULT Sample::SetSampleTime(int64_t t) {
  time_ = t;
  // A separate flag marks the time as set because 0 is a valid timestamp. GetSampleTime fails
  // until this has run; the duration works the same way.
  has_time_ = true;
  return S_OK;
}
HRESULT Sample::GetSampleTime(int64_t* out) {
  if (!out) return E_POINTER;
  if (!has_time_) return MF_E_ATTRIBUTENOTFOUND;
  *out = time_;
  return S_OK;
}
HRESULT Sample::SetSampleDuration(int64_t d) {
  duration_ = d;
  has_duration_ = true;
  return S_OK;
}
HRESULT Sample::GetSampleDuration(int64_t* out) {
  if (!out) return E_POINTER;
  if (!has_duration_) return MF_E_ATTRIBUTENOTFOUND;
  *out = duration_;
  return S_OK;
}
// Joins the buffers in the order they were added: 100 bytes followed by 50 give one buffer of 150.
HRESULT Sample::ConvertToContiguousBuffer(MediaBufferPtr* out) {
  if (!out) return E_POINTER;
  if (buffers_.empty()) return E_UNEXPECTED;
  // A lone buffer is returned itself, not copied, so writes through the result change the sample's
  // own data. This path never calls Lock, which is why a sample with just a texture buffer still
  // works.
  if (buffers_.size() == 1) {
    *out = buffers_[0];
    return S_OK;
  }
  std::vector<uint8_t> all;
  for (auto& b : buffers_) {
    uint8_t* data = nullptr;
    size_t len = 0;
    // The bytes are copied before Unlock, as the pointer is only good while the lock is held. If a
    // Lock fails, the joined bytes so far are dropped and *out stays untouched.
    HRESULT hr = b->Lock(&data, nullptr, &len);
    if (failed(hr)) return hr;
    all.insert(all.end(), data, data + len);
    b->Unlock();
  }
  *out = std::make_shared<MemoryBuffer>(std::move(all));
  return S_OK;
}

// ---- factories ----

HRESULT BasicFactories::MFCreateAttributes(AttributesPtr* out, uint32_t) {
  if (!out) return E_POINTER;
  *out = std::make_shared<AttributeStore>();
  return S_OK;
}

HRESULT BasicFactories::MFCreateMediaType(MediaTypePtr* out) {
  if (!out) return E_POINTER;
  *out = std::make_shared<PlainMediaType>();
  return S_OK;
}

HRESULT BasicFactories::MFCreateDXGIDeviceManager(uint32_t* reset_token, DxgiDeviceManagerPtr* out) {
  if (!reset_token || !out) return E_POINTER;
  // The counter is shared by all callers and atomic, so managers created on different threads get
  // different tokens: 0x5eed, then 0x5eee, repeating only after 2^32 managers.
  static std::atomic<uint32_t> next{0x5eed};
  *reset_token = next++;
  *out = std::make_shared<PlainDeviceManager>(*reset_token);
  return S_OK;
}

HRESULT BasicFactories::MFCreateDXGISurfaceBuffer(const SurfacePtr& texture, uint32_t subresource, bool bottom_up,
                                                  MediaBufferPtr* out) {
  if (!out) return E_POINTER;
  if (!texture) return E_INVALIDARG;
  // Only a whole, top-down texture can be wrapped, because SurfaceBuffer keeps neither a
  // subresource index nor an orientation.
  if (subresource != 0 || bottom_up) return E_INVALIDARG;
  *out = std::make_shared<SurfaceBuffer>(texture);
  return S_OK;
}

HRESULT BasicFactories::MFCreateSample(SamplePtr* out) {
  if (!out) return E_POINTER;
  *out = std::make_shared<Sample>();
  return S_OK;
}

}  // namespace platform::mft
