#pragma once
// The encoder side of the media-transform layer: H.264 encoder transforms with
// the asynchronous transform contract (activation objects, attribute stores,
// media types, process messages, an event generator, input and output samples,
// codec settings) and the free functions that list and build them.
//
// Objects are shared-owned: a std::shared_ptr is one reference. Every call
// answers with an HRESULT-style code, like the interfaces this layer stands in
// for, so callers can handle each failure point as it would happen there.
//
// Two implementations exist: linux_api() (transforms over x264 and OpenH264)
// and platform::mft::fake::FakeApi (platform/fake/mf.h), a scriptable double.
//
// The namespace is platform::mft (transforms); the capture-device side of the
// same layer (mf_devices.h) has platform::mf to itself, so the two can be used
// together.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/status.h"

namespace platform::mft {

// ---- codes -------------------------------------------------------------

constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80u);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72u);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = static_cast<HRESULT>(0xC00D6D60u);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6u);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);
constexpr HRESULT MF_E_INVALIDTYPE = static_cast<HRESULT>(0xC00D36B7u);
constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5u);
constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = static_cast<HRESULT>(0xC00D36B3u);
constexpr HRESULT MF_E_SHUTDOWN = static_cast<HRESULT>(0xC00D3E85u);
constexpr HRESULT MF_E_UNEXPECTED = static_cast<HRESULT>(0xC00D36BBu);
constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = static_cast<HRESULT>(0xC00D6D77u);

// The system's message for a code this layer knows, "" for others.
std::string message_for(HRESULT hr);
// A status for a failing call: the code with its message.
inline Hr status_of(HRESULT hr) { return Hr(hr, message_for(hr)); }

// ---- identifiers ---------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
  }
  bool operator<(const Guid& o) const { return std::memcmp(this, &o, sizeof(Guid)) < 0; }
};
static_assert(sizeof(Guid) == 16);

// Our own identifiers. Those of kinds that the encoder contract names by a
// four-character code (video subtypes) carry it in data1.
namespace ids {
constexpr Guid make(uint32_t d1, uint16_t d2) {
  return Guid{d1, d2, 0x4254, {0x9a, 0x1e, 0x7a, 0x3c, 0x51, 0x0d, 0x62, 0x88}};
}
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
}  // namespace ids

// Categories, major types and subtypes.
constexpr Guid MFT_CATEGORY_VIDEO_ENCODER = ids::make(0x0001, 1);
constexpr Guid MFMediaType_Video = ids::make(0x0002, 1);
constexpr Guid MFVideoFormat_H264 = ids::make(ids::fourcc('H', '2', '6', '4'), 2);
constexpr Guid MFVideoFormat_HEVC = ids::make(ids::fourcc('H', 'E', 'V', 'C'), 2);
constexpr Guid MFVideoFormat_AV1 = ids::make(ids::fourcc('A', 'V', '0', '1'), 2);
constexpr Guid MFVideoFormat_NV12 = ids::make(ids::fourcc('N', 'V', '1', '2'), 2);

// Attribute keys.
constexpr Guid MFT_FRIENDLY_NAME_Attribute = ids::make(0x0100, 3);
constexpr Guid MFT_ENUM_ADAPTER_LUID = ids::make(0x0101, 3);
constexpr Guid MFT_TRANSFORM_CLSID_Attribute = ids::make(0x0102, 3);
constexpr Guid MF_TRANSFORM_ASYNC_UNLOCK = ids::make(0x0103, 3);
constexpr Guid MF_TRANSFORM_ASYNC = ids::make(0x0104, 3);
constexpr Guid MF_LOW_LATENCY = ids::make(0x0105, 3);
constexpr Guid MF_MT_MAJOR_TYPE = ids::make(0x0200, 3);
constexpr Guid MF_MT_SUBTYPE = ids::make(0x0201, 3);
constexpr Guid MF_MT_AVG_BITRATE = ids::make(0x0202, 3);
constexpr Guid MF_MT_FRAME_SIZE = ids::make(0x0203, 3);
constexpr Guid MF_MT_FRAME_RATE = ids::make(0x0204, 3);
constexpr Guid MF_MT_INTERLACE_MODE = ids::make(0x0205, 3);
constexpr Guid MF_MT_PIXEL_ASPECT_RATIO = ids::make(0x0206, 3);
constexpr Guid MF_MT_MPEG2_PROFILE = ids::make(0x0207, 3);
constexpr Guid MFSampleExtension_CleanPoint = ids::make(0x0300, 3);

// Codec settings.
constexpr Guid CODECAPI_AVLowLatencyMode = ids::make(0x0400, 4);
constexpr Guid CODECAPI_AVEncMPVDefaultBPictureCount = ids::make(0x0401, 4);
constexpr Guid CODECAPI_AVEncMPVGOPSize = ids::make(0x0402, 4);
constexpr Guid CODECAPI_AVEncCommonQualityVsSpeed = ids::make(0x0403, 4);
constexpr Guid CODECAPI_AVEncCommonMeanBitRate = ids::make(0x0404, 4);
constexpr Guid CODECAPI_AVEncCommonMaxBitRate = ids::make(0x0405, 4);
constexpr Guid CODECAPI_AVEncVideoForceKeyFrame = ids::make(0x0406, 4);

// Class ids of the two Linux transforms.
constexpr Guid CLSID_X264EncoderTransform = ids::make(0x1000, 5);
constexpr Guid CLSID_OpenH264EncoderTransform = ids::make(0x1001, 5);

// Enumeration flags.
constexpr uint32_t MFT_ENUM_FLAG_SYNCMFT = 0x01;
constexpr uint32_t MFT_ENUM_FLAG_ASYNCMFT = 0x02;
constexpr uint32_t MFT_ENUM_FLAG_HARDWARE = 0x04;
constexpr uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;

// Process-message codes.
constexpr uint32_t MFT_MESSAGE_COMMAND_FLUSH = 0;
constexpr uint32_t MFT_MESSAGE_COMMAND_DRAIN = 1;
constexpr uint32_t MFT_MESSAGE_SET_D3D_MANAGER = 2;
constexpr uint32_t MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000;
constexpr uint32_t MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001;
constexpr uint32_t MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002;
constexpr uint32_t MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003;

// Event types.
constexpr uint32_t MEError = 1;
constexpr uint32_t METransformNeedInput = 601;
constexpr uint32_t METransformHaveOutput = 602;
constexpr uint32_t METransformDrainComplete = 603;
constexpr uint32_t METransformMarker = 604;

constexpr uint32_t MF_EVENT_FLAG_NO_WAIT = 1;

// Media-type values.
constexpr uint32_t MFVideoInterlace_Progressive = 2;
constexpr uint32_t eAVEncH264VProfile_Base = 66;
constexpr uint32_t eAVEncH264VProfile_ConstrainedBase = 256;

inline uint64_t pack_2x32(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// ---- attribute stores ----------------------------------------------------

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual HRESULT GetUINT32(const Guid& key, uint32_t* out) = 0;
  virtual HRESULT SetUINT32(const Guid& key, uint32_t value) = 0;
  virtual HRESULT GetUINT64(const Guid& key, uint64_t* out) = 0;
  virtual HRESULT SetUINT64(const Guid& key, uint64_t value) = 0;
  virtual HRESULT GetGUID(const Guid& key, Guid* out) = 0;
  virtual HRESULT SetGUID(const Guid& key, const Guid& value) = 0;
  // Text in UTF-16, as the contract stores it; `out` receives the characters.
  virtual HRESULT GetAllocatedString(const Guid& key, std::u16string* out) = 0;
  virtual HRESULT SetString(const Guid& key, const std::u16string& value) = 0;
  virtual HRESULT GetBlob(const Guid& key, std::vector<uint8_t>* out) = 0;
  virtual HRESULT SetBlob(const Guid& key, const uint8_t* data, size_t size) = 0;
};
using AttributesPtr = std::shared_ptr<Attributes>;

// A media type is an attribute store.
class MediaType : public virtual Attributes {};
using MediaTypePtr = std::shared_ptr<MediaType>;

// The plain in-memory store that the implementations build on.
class AttributeStore : public virtual Attributes {
 public:
  HRESULT GetUINT32(const Guid& key, uint32_t* out) override;
  HRESULT SetUINT32(const Guid& key, uint32_t value) override;
  HRESULT GetUINT64(const Guid& key, uint64_t* out) override;
  HRESULT SetUINT64(const Guid& key, uint64_t value) override;
  HRESULT GetGUID(const Guid& key, Guid* out) override;
  HRESULT SetGUID(const Guid& key, const Guid& value) override;
  HRESULT GetAllocatedString(const Guid& key, std::u16string* out) override;
  HRESULT SetString(const Guid& key, const std::u16string& value) override;
  HRESULT GetBlob(const Guid& key, std::vector<uint8_t>* out) override;
  HRESULT SetBlob(const Guid& key, const uint8_t* data, size_t size) override;

  size_t count() const { return values_.size(); }

 private:
  using Value = std::variant<uint32_t, uint64_t, Guid, std::u16string, std::vector<uint8_t>>;
  std::map<Guid, Value> values_;
  template <class T>
  HRESULT get(const Guid& key, T* out);
};

class PlainMediaType final : public MediaType, public AttributeStore {};

// ---- graphics surfaces and the device manager ----------------------------

// An NV12 picture the encoder may read: luma plane, then interleaved chroma.
struct Nv12Planes {
  const uint8_t* y = nullptr;
  size_t y_stride = 0;
  const uint8_t* uv = nullptr;
  size_t uv_stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// An NV12 texture as the encoder sees it (a frame-ring slot or a test frame).
class Surface {
 public:
  virtual ~Surface() = default;
  virtual HRESULT LockNv12(Nv12Planes* out) = 0;
  virtual void UnlockNv12() = 0;
};
using SurfacePtr = std::shared_ptr<Surface>;

// An NV12 surface owning its planes in memory.
class MemoryNv12Surface final : public Surface {
 public:
  MemoryNv12Surface(uint32_t width, uint32_t height);
  HRESULT LockNv12(Nv12Planes* out) override;
  void UnlockNv12() override {}
  uint8_t* y() { return data_.data(); }
  uint8_t* uv() { return data_.data() + size_t(width_) * height_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_, height_;
  std::vector<uint8_t> data_;
};

// The graphics device a transform is given through the device manager. Opaque
// to this layer: the graphics layer's device is kept alive by the reference.
using DeviceRef = std::shared_ptr<const void>;

class DxgiDeviceManager {
 public:
  virtual ~DxgiDeviceManager() = default;
  virtual HRESULT ResetDevice(const DeviceRef& device, uint32_t reset_token) = 0;
  virtual DeviceRef device() const = 0;
};
using DxgiDeviceManagerPtr = std::shared_ptr<DxgiDeviceManager>;

// ---- buffers and samples ---------------------------------------------------

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual HRESULT Lock(uint8_t** data, size_t* max_length, size_t* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(size_t* out) = 0;
  // The surface behind a surface buffer, null for memory buffers.
  virtual SurfacePtr surface() const { return nullptr; }
};
using MediaBufferPtr = std::shared_ptr<MediaBuffer>;

class MemoryBuffer final : public MediaBuffer {
 public:
  explicit MemoryBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT Lock(uint8_t** data, size_t* max_length, size_t* current_length) override;
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(size_t* out) override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class Sample : public AttributeStore {
 public:
  HRESULT AddBuffer(const MediaBufferPtr& buffer);
  HRESULT GetBufferCount(uint32_t* out);
  HRESULT GetBufferByIndex(uint32_t index, MediaBufferPtr* out);
  HRESULT SetSampleTime(int64_t t);
  HRESULT GetSampleTime(int64_t* out);
  HRESULT SetSampleDuration(int64_t d);
  HRESULT GetSampleDuration(int64_t* out);
  // One buffer with all the sample's bytes (the only buffer when there is one).
  HRESULT ConvertToContiguousBuffer(MediaBufferPtr* out);

 private:
  std::vector<MediaBufferPtr> buffers_;
  int64_t time_ = 0, duration_ = 0;
  bool has_time_ = false, has_duration_ = false;
};
using SamplePtr = std::shared_ptr<Sample>;

// ---- events ----------------------------------------------------------------

class MediaEvent {
 public:
  virtual ~MediaEvent() = default;
  virtual HRESULT GetType(uint32_t* out) = 0;
  virtual HRESULT GetStatus(HRESULT* out) = 0;
};
using MediaEventPtr = std::shared_ptr<MediaEvent>;

class PlainMediaEvent final : public MediaEvent {
 public:
  PlainMediaEvent(uint32_t type, HRESULT status) : type_(type), status_(status) {}
  HRESULT GetType(uint32_t* out) override {
    *out = type_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* out) override {
    *out = status_;
    return S_OK;
  }

 private:
  uint32_t type_;
  HRESULT status_;
};

class MediaEventGenerator {
 public:
  virtual ~MediaEventGenerator() = default;
  // With MF_EVENT_FLAG_NO_WAIT an empty queue answers MF_E_NO_EVENTS_AVAILABLE.
  virtual HRESULT GetEvent(uint32_t flags, MediaEventPtr* out) = 0;
};
using MediaEventGeneratorPtr = std::shared_ptr<MediaEventGenerator>;

// ---- codec settings ----------------------------------------------------------

enum class VarType : uint16_t { Empty = 0, Bool = 11, UI4 = 19, UI8 = 21 };
constexpr int16_t VARIANT_TRUE = -1;

struct Variant {
  VarType vt = VarType::Empty;
  uint64_t value = 0;  // for Bool: 0 or VARIANT_TRUE's bits
  static Variant ui4(uint32_t v) { return {VarType::UI4, v}; }
  static Variant ui8(uint64_t v) { return {VarType::UI8, v}; }
  static Variant boolean(bool b) { return {VarType::Bool, b ? uint64_t(uint16_t(VARIANT_TRUE)) : 0}; }
  bool truthy() const { return value != 0; }
  void clear() { *this = Variant{}; }
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual HRESULT GetValue(const Guid& api, Variant* out) = 0;
  virtual HRESULT SetValue(const Guid& api, const Variant& value) = 0;
};
using CodecApiPtr = std::shared_ptr<CodecApi>;

// ---- transforms ----------------------------------------------------------------

struct OutputDataBuffer {
  uint32_t stream_id = 0;
  SamplePtr sample;  // null: the transform allocates one
  uint32_t status = 0;
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual HRESULT GetAttributes(AttributesPtr* out) = 0;
  virtual HRESULT SetOutputType(uint32_t stream, const MediaTypePtr& type, uint32_t flags) = 0;
  virtual HRESULT SetInputType(uint32_t stream, const MediaTypePtr& type, uint32_t flags) = 0;
  // `param` is the device manager for MFT_MESSAGE_SET_D3D_MANAGER, else unused.
  virtual HRESULT ProcessMessage(uint32_t message, const DxgiDeviceManagerPtr& param) = 0;
  virtual HRESULT ProcessInput(uint32_t stream, const SamplePtr& sample, uint32_t flags) = 0;
  virtual HRESULT ProcessOutput(uint32_t flags, OutputDataBuffer* buffers, uint32_t count, uint32_t* status) = 0;
  // The other interfaces of the same object; E_NOINTERFACE when absent.
  virtual HRESULT QueryEventGenerator(MediaEventGeneratorPtr* out) = 0;
  virtual HRESULT QueryCodecApi(CodecApiPtr* out) = 0;
};
using TransformPtr = std::shared_ptr<Transform>;

// An activation object: its attribute store describes the transform it makes.
class Activate : public virtual Attributes {
 public:
  virtual HRESULT ActivateObject(TransformPtr* out) = 0;
  virtual HRESULT ShutdownObject() = 0;
};
using ActivatePtr = std::shared_ptr<Activate>;

// The type filter of an enumeration.
struct RegisterTypeInfo {
  Guid major;
  Guid subtype;
};

// ---- the free functions -----------------------------------------------------------

class Api {
 public:
  virtual ~Api() = default;
  // Global enumeration. The array may hold null entries.
  virtual HRESULT MFTEnumEx(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                            const RegisterTypeInfo* output, std::vector<ActivatePtr>* out) = 0;
  // Enumeration with an attribute store (MFT_ENUM_ADAPTER_LUID scopes it to one adapter).
  virtual HRESULT MFTEnum2(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                           const RegisterTypeInfo* output, const AttributesPtr& attributes,
                           std::vector<ActivatePtr>* out) = 0;
  virtual HRESULT MFCreateAttributes(AttributesPtr* out, uint32_t initial_size) = 0;
  virtual HRESULT MFCreateMediaType(MediaTypePtr* out) = 0;
  virtual HRESULT MFCreateDXGIDeviceManager(uint32_t* reset_token, DxgiDeviceManagerPtr* out) = 0;
  virtual HRESULT MFCreateDXGISurfaceBuffer(const SurfacePtr& texture, uint32_t subresource, bool bottom_up,
                                            MediaBufferPtr* out) = 0;
  virtual HRESULT MFCreateSample(SamplePtr* out) = 0;
};

// A plain implementation of the object factories, shared by both backends.
class BasicFactories : public Api {
 public:
  HRESULT MFCreateAttributes(AttributesPtr* out, uint32_t initial_size) override;
  HRESULT MFCreateMediaType(MediaTypePtr* out) override;
  HRESULT MFCreateDXGIDeviceManager(uint32_t* reset_token, DxgiDeviceManagerPtr* out) override;
  HRESULT MFCreateDXGISurfaceBuffer(const SurfacePtr& texture, uint32_t subresource, bool bottom_up,
                                    MediaBufferPtr* out) override;
  HRESULT MFCreateSample(SamplePtr* out) override;
};

// The 64-bit adapter LUID the Linux encoders report (low part, high part).
struct AdapterLuid {
  uint32_t low = 0;
  int32_t high = 0;
  uint64_t value() const { return (uint64_t(uint32_t(high)) << 32) | low; }
};

// The Linux backend: an x264 transform ("x264 H.264 Encoder MFT") and an
// OpenH264 transform ("OpenH264 H.264 Encoder MFT"), both on `adapter`, x264
// first in sorted and unsorted lists alike.
std::shared_ptr<Api> linux_api(AdapterLuid adapter);
// The same, on the adapter the graphics layer's Linux backend reports.
std::shared_ptr<Api> linux_api();
AdapterLuid linux_encoder_adapter_luid();

// Which encoding library backs a Linux transform.
enum class Backend { X264, OpenH264 };
// A Linux transform made directly (for tests and benchmarks).
TransformPtr make_linux_transform(Backend backend);
// The Linux backend listing only one of its transforms (for benchmarks).
std::shared_ptr<Api> linux_api_with(Backend only);

}  // namespace platform::mft
