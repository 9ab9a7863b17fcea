// The Linux H.264 encoder transforms: the asynchronous transform contract
// (unlock, media types, messages, NeedInput/HaveOutput events, codec settings)
// around an encoding library (x264 or OpenH264).
//
// Input and output are driven by events: after start-of-stream the transform
// asks for one frame (NeedInput); a frame it takes is encoded at once, and what
// comes out is announced with HaveOutput and handed over by ProcessOutput,
// after which it asks for the next frame.

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/gpu.h"
#include "platform/linux/mf_encoder_core.h"
#include "platform/mf.h"

namespace platform::mft {
namespace linux_backend {
namespace {

struct TypeValues {
  uint32_t width = 0, height = 0, fps_num = 0, fps_den = 1, bitrate = 0;
};

HRESULT read_video_type(MediaType& t, const Guid& want_subtype, TypeValues* v) {
  Guid major, sub;
  if (failed(t.GetGUID(MF_MT_MAJOR_TYPE, &major)) || !(major == MFMediaType_Video)) return MF_E_INVALIDMEDIATYPE;
  if (failed(t.GetGUID(MF_MT_SUBTYPE, &sub)) || !(sub == want_subtype)) return MF_E_INVALIDMEDIATYPE;
  uint64_t size = 0;
  if (failed(t.GetUINT64(MF_MT_FRAME_SIZE, &size))) return MF_E_INVALIDMEDIATYPE;
  v->width = static_cast<uint32_t>(size >> 32);
  v->height = static_cast<uint32_t>(size);
  // NV12 needs whole chroma samples; the libraries need a sane size.
  if (v->width < 16 || v->height < 16 || v->width > 8192 || v->height > 8192 || (v->width | v->height) & 1)
    return MF_E_INVALIDMEDIATYPE;
  uint64_t rate = 0;
  if (succeeded(t.GetUINT64(MF_MT_FRAME_RATE, &rate))) {
    v->fps_num = static_cast<uint32_t>(rate >> 32);
    v->fps_den = std::max<uint32_t>(static_cast<uint32_t>(rate), 1);
  }
  uint32_t interlace = MFVideoInterlace_Progressive;
  if (succeeded(t.GetUINT32(MF_MT_INTERLACE_MODE, &interlace)) && interlace != MFVideoInterlace_Progressive)
    return MF_E_INVALIDMEDIATYPE;
  return S_OK;
}

class EncoderTransform final : public Transform,
                               public MediaEventGenerator,
                               public CodecApi,
                               public std::enable_shared_from_this<EncoderTransform> {
 public:
  EncoderTransform(std::unique_ptr<EncoderCore> core, const Guid& clsid, std::u16string name)
      : core_(std::move(core)), attributes_(std::make_shared<AttributeStore>()) {
    attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    attributes_->SetGUID(MFT_TRANSFORM_CLSID_Attribute, clsid);
    attributes_->SetString(MFT_FRIENDLY_NAME_Attribute, name);
  }

  // ---- Transform ----
  HRESULT GetAttributes(AttributesPtr* out) override {
    if (!out) return E_POINTER;
    *out = attributes_;
    return S_OK;
  }

  HRESULT SetOutputType(uint32_t stream, const MediaTypePtr& type, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = check_unlocked(); failed(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) {
      output_set_ = false;
      return S_OK;
    }
    TypeValues v;
    if (HRESULT hr = read_video_type(*type, MFVideoFormat_H264, &v); failed(hr)) return hr;
    uint32_t profile = eAVEncH264VProfile_ConstrainedBase;
    if (succeeded(type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile)) && profile != eAVEncH264VProfile_ConstrainedBase &&
        profile != eAVEncH264VProfile_Base)
      return MF_E_INVALIDMEDIATYPE;
    if (failed(type->GetUINT32(MF_MT_AVG_BITRATE, &v.bitrate)) || v.bitrate == 0) return MF_E_INVALIDMEDIATYPE;
    const bool same_shape = output_set_ && v.width == out_.width && v.height == out_.height &&
                            v.fps_num == out_.fps_num && v.fps_den == out_.fps_den;
    if (same_shape && core_->is_open()) {
      Hr s = core_->set_bitrate(v.bitrate, max_bitrate_);
      if (!s) return s.code;
      mean_bitrate_ = v.bitrate;
      return S_OK;
    }
    // A new shape opens the library with it here, so that a shape the library
    // will not take is refused by the call that asks for it (the previous
    // type then stays set, with the library closed until it is opened again).
    if (Hr s = core_->open(config_for(v, v.bitrate)); !s) return s.code;
    force_key_ = true;
    reopen_ = false;
    // A new picture size needs a matching input type again.
    if (input_set_ && (in_.width != v.width || in_.height != v.height)) input_set_ = false;
    out_ = v;
    output_set_ = true;
    mean_bitrate_ = v.bitrate;
    return S_OK;
  }

  HRESULT SetInputType(uint32_t stream, const MediaTypePtr& type, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = check_unlocked(); failed(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) {
      input_set_ = false;
      return S_OK;
    }
    if (!output_set_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    TypeValues v;
    if (HRESULT hr = read_video_type(*type, MFVideoFormat_NV12, &v); failed(hr)) return hr;
    if (v.width != out_.width || v.height != out_.height) return MF_E_INVALIDMEDIATYPE;
    in_ = v;
    input_set_ = true;
    return S_OK;
  }

  HRESULT ProcessMessage(uint32_t message, const DxgiDeviceManagerPtr& param) override {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = check_unlocked(); failed(hr)) return hr;
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER:
        if (param && !param->device()) return E_INVALIDARG;
        manager_ = param;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        return begin_streaming_locked();
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
        if (!streaming_) {
          if (HRESULT hr = begin_streaming_locked(); failed(hr)) return hr;
        }
        if (wanted_ == 0 && outputs_.empty()) ask_for_input_locked();
        return S_OK;
      }
      case MFT_MESSAGE_COMMAND_FLUSH:
        outputs_.clear();
        events_.clear();
        wanted_ = 0;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        events_.emplace_back(METransformDrainComplete, S_OK);
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
        streaming_ = false;
        wanted_ = 0;
        // The next stream starts a new group of pictures.
        force_key_ = true;
        return S_OK;
      default:
        return E_NOTIMPL;
    }
  }

  HRESULT ProcessInput(uint32_t stream, const SamplePtr& sample, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = check_unlocked(); failed(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return E_POINTER;
    if (!input_set_ || !output_set_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!streaming_ || wanted_ == 0) return MF_E_NOTACCEPTING;
    if (HRESULT hr = ensure_open_locked(); failed(hr)) return hr;
    MediaBufferPtr buffer;
    if (HRESULT hr = sample->GetBufferByIndex(0, &buffer); failed(hr)) return hr;
    SurfacePtr surface = buffer->surface();
    if (!surface) return E_INVALIDARG;
    int64_t time = 0;
    if (failed(sample->GetSampleTime(&time))) time = 0;
    Nv12Planes planes;
    if (HRESULT hr = surface->LockNv12(&planes); failed(hr)) return hr;
    if (planes.width != in_.width || planes.height != in_.height) {
      surface->UnlockNv12();
      return MF_E_INVALIDMEDIATYPE;
    }
    CoreOutput o;
    o.bytes = take_spare_bytes_locked();
    const bool force = force_key_;
    Hr s = core_->encode(planes, time, force, &o);
    surface->UnlockNv12();
    if (!s) {
      give_back_bytes_locked(std::move(o.bytes));
      events_.emplace_back(MEError, s.code);
      return s.code;
    }
    force_key_ = false;
    wanted_ -= 1;
    if (!o.bytes.empty()) {
      outputs_.push_back(std::move(o));
      events_.emplace_back(METransformHaveOutput, S_OK);
    } else {
      give_back_bytes_locked(std::move(o.bytes));
    }
    if (outputs_.empty()) ask_for_input_locked();
    return S_OK;
  }

  HRESULT ProcessOutput(uint32_t, OutputDataBuffer* buffers, uint32_t count, uint32_t* status) override {
    std::lock_guard<std::mutex> g(mu_);
    if (HRESULT hr = check_unlocked(); failed(hr)) return hr;
    if (!buffers || count != 1) return E_INVALIDARG;
    if (status) *status = 0;
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    linux_backend::CoreOutput o = std::move(outputs_.front());
    outputs_.pop_front();
    OutputCarrier& c = free_carrier_locked();
    // The access unit moves into the sample; the vector the sample held before
    // goes back to the encoder for a later picture.
    c.buffer->bytes().swap(o.bytes);
    give_back_bytes_locked(std::move(o.bytes));
    c.sample->SetSampleTime(o.time);
    c.sample->SetUINT32(MFSampleExtension_CleanPoint, o.keyframe ? 1 : 0);
    buffers[0].sample = c.sample;
    buffers[0].status = 0;
    if (outputs_.empty() && streaming_ && wanted_ == 0) ask_for_input_locked();
    return S_OK;
  }

  HRESULT QueryEventGenerator(MediaEventGeneratorPtr* out) override {
    if (!out) return E_POINTER;
    *out = MediaEventGeneratorPtr(shared_from_this(), static_cast<MediaEventGenerator*>(this));
    return S_OK;
  }

  HRESULT QueryCodecApi(CodecApiPtr* out) override {
    if (!out) return E_POINTER;
    *out = CodecApiPtr(shared_from_this(), static_cast<CodecApi*>(this));
    return S_OK;
  }

  // ---- MediaEventGenerator ----
  HRESULT GetEvent(uint32_t flags, MediaEventPtr* out) override {
    if (!out) return E_POINTER;
    if (!(flags & MF_EVENT_FLAG_NO_WAIT)) return E_NOTIMPL;  // only polling is offered
    std::lock_guard<std::mutex> g(mu_);
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    auto [type, st] = events_.front();
    events_.pop_front();
    *out = event_object(type, st);
    return S_OK;
  }

  // ---- CodecApi ----
  HRESULT GetValue(const Guid& api, Variant* out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    if (api == CODECAPI_AVLowLatencyMode) *out = Variant::boolean(low_latency_);
    else if (api == CODECAPI_AVEncMPVDefaultBPictureCount) *out = Variant::ui4(0);
    else if (api == CODECAPI_AVEncMPVGOPSize) *out = Variant::ui4(gop_);
    else if (api == CODECAPI_AVEncCommonQualityVsSpeed && core_->has_quality_control()) *out = Variant::ui4(quality_);
    else if (api == CODECAPI_AVEncCommonMeanBitRate) *out = Variant::ui4(mean_bitrate_);
    else if (api == CODECAPI_AVEncCommonMaxBitRate) *out = Variant::ui4(max_bitrate_ ? max_bitrate_ : mean_bitrate_);
    else return E_NOTIMPL;
    return S_OK;
  }

  HRESULT SetValue(const Guid& api, const Variant& v) override {
    std::lock_guard<std::mutex> g(mu_);
    if (api == CODECAPI_AVLowLatencyMode) {
      if (v.vt != VarType::Bool) return E_INVALIDARG;
      low_latency_ = v.truthy();  // both libraries are run with no look-ahead either way
      return S_OK;
    }
    if (api == CODECAPI_AVEncMPVDefaultBPictureCount) {
      if (v.vt != VarType::UI4) return E_INVALIDARG;
      return v.value == 0 ? S_OK : E_INVALIDARG;  // baseline has no B-pictures
    }
    if (api == CODECAPI_AVEncMPVGOPSize) {
      if (v.vt != VarType::UI4 || v.value == 0) return E_INVALIDARG;
      const auto gop = static_cast<uint32_t>(v.value);
      // Taken when the encoder next opens, or when the stream next begins.
      if (gop != gop_ && core_->is_open()) reopen_ = true;
      gop_ = gop;
      return S_OK;
    }
    if (api == CODECAPI_AVEncCommonQualityVsSpeed && core_->has_quality_control()) {
      if (v.vt != VarType::UI4 || v.value > 100) return E_INVALIDARG;
      if (core_->is_open()) {
        Hr s = core_->set_quality(static_cast<uint32_t>(v.value));
        if (!s) return s.code;
      }
      quality_ = static_cast<uint32_t>(v.value);  // also taken when the encoder next opens
      return S_OK;
    }
    if (api == CODECAPI_AVEncCommonMeanBitRate || api == CODECAPI_AVEncCommonMaxBitRate) {
      if (v.vt != VarType::UI4 || v.value == 0) return E_INVALIDARG;
      uint32_t mean = mean_bitrate_, peak = max_bitrate_;
      (api == CODECAPI_AVEncCommonMeanBitRate ? mean : peak) = static_cast<uint32_t>(v.value);
      if (core_->is_open()) {
        Hr s = core_->set_bitrate(mean, peak);
        if (!s) return s.code;
      }
      mean_bitrate_ = mean;
      max_bitrate_ = peak;
      return S_OK;
    }
    if (api == CODECAPI_AVEncVideoForceKeyFrame) {
      if (v.vt != VarType::UI4) return E_INVALIDARG;
      if (v.value) force_key_ = true;
      return S_OK;
    }
    return E_NOTIMPL;
  }

 private:
  HRESULT check_unlocked() {
    uint32_t unlocked = 0;
    if (failed(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || !unlocked)
      return MF_E_TRANSFORM_ASYNC_LOCKED;
    return S_OK;
  }

  HRESULT begin_streaming_locked() {
    if (reopen_) core_->close();
    if (HRESULT hr = ensure_open_locked(); failed(hr)) return hr;
    streaming_ = true;
    return S_OK;
  }

  // Opens the library with the current types and settings when it is closed
  // (a failed opening at new types leaves it closed; the next frame or stream
  // start opens it again).
  HRESULT ensure_open_locked() {
    if (!output_set_ || !input_set_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!core_->is_open()) {
      Hr s = core_->open(config_for(out_, mean_bitrate_));
      if (!s) return s.code;
      force_key_ = true;
      reopen_ = false;
    }
    return S_OK;
  }

  CoreConfig config_for(const TypeValues& t, uint32_t bitrate) const {
    CoreConfig c;
    c.width = t.width;
    c.height = t.height;
    c.fps = t.fps_num / t.fps_den;
    if (c.fps == 0) c.fps = 30;  // no rate given: the libraries still need one for rate control
    c.bitrate_bps = bitrate;
    c.max_bitrate_bps = max_bitrate_;
    c.gop = gop_;
    c.quality_vs_speed = quality_;
    return c;
  }

  void ask_for_input_locked() {
    wanted_ += 1;
    events_.emplace_back(METransformNeedInput, S_OK);
  }

  // Events carry nothing that changes, so the two that every frame raises are
  // made once and shared.
  static MediaEventPtr event_object(uint32_t type, HRESULT status) {
    static const MediaEventPtr need = std::make_shared<PlainMediaEvent>(METransformNeedInput, S_OK);
    static const MediaEventPtr have = std::make_shared<PlainMediaEvent>(METransformHaveOutput, S_OK);
    if (status == S_OK && type == METransformNeedInput) return need;
    if (status == S_OK && type == METransformHaveOutput) return have;
    return std::make_shared<PlainMediaEvent>(type, status);
  }

  // Byte vectors of earlier access units, kept with their capacity so that a
  // running stream encodes into memory it already has.
  std::vector<uint8_t> take_spare_bytes_locked() {
    if (spare_bytes_.empty()) return {};
    std::vector<uint8_t> v = std::move(spare_bytes_.back());
    spare_bytes_.pop_back();
    return v;
  }

  void give_back_bytes_locked(std::vector<uint8_t> v) {
    if (v.capacity() == 0 || spare_bytes_.size() >= kSpareBytes) return;
    v.clear();
    spare_bytes_.push_back(std::move(v));
  }

  // An output sample with its one buffer. The transform hands out its own
  // samples again once nobody else holds them (the caller has read the bytes
  // and let go of the sample and its buffer); until then it makes new ones.
  struct OutputCarrier {
    SamplePtr sample;
    std::shared_ptr<MemoryBuffer> buffer;
  };

  static bool carrier_free(const OutputCarrier& c) {
    // Held here only: the sample by this record, the buffer by the record and the sample.
    if (!c.sample || c.sample.use_count() != 1 || c.buffer.use_count() != 2) return false;
    // The last holder's release of the sample comes before this reuse.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  OutputCarrier& free_carrier_locked() {
    for (auto& c : carriers_)
      if (carrier_free(c)) return c;
    OutputCarrier fresh;
    fresh.sample = std::make_shared<Sample>();
    fresh.buffer = std::make_shared<MemoryBuffer>(std::vector<uint8_t>{});
    fresh.sample->AddBuffer(fresh.buffer);
    for (auto& c : carriers_) {
      if (!c.sample || c.sample.use_count() == 1) {
        // Empty, or kept alive only through a buffer someone still holds: replace it.
        c = std::move(fresh);
        return c;
      }
    }
    // Every kept sample is still out: this one is the caller's alone.
    overflow_ = std::move(fresh);
    return overflow_;
  }

  static constexpr size_t kSpareBytes = 4;

  std::mutex mu_;
  std::unique_ptr<EncoderCore> core_;
  std::shared_ptr<AttributeStore> attributes_;
  DxgiDeviceManagerPtr manager_;
  TypeValues out_, in_;
  bool output_set_ = false, input_set_ = false, streaming_ = false;
  bool force_key_ = true;
  bool reopen_ = false;  // a setting taken only at opening changed while the library was open
  bool low_latency_ = false;
  uint32_t gop_ = 60, quality_ = 75, mean_bitrate_ = 0, max_bitrate_ = 0;
  uint32_t wanted_ = 0;  // NeedInput events not yet answered with a frame
  std::deque<std::pair<uint32_t, HRESULT>> events_;
  std::deque<CoreOutput> outputs_;
  std::vector<std::vector<uint8_t>> spare_bytes_;
  std::array<OutputCarrier, 3> carriers_;
  OutputCarrier overflow_;
};

struct Registration {
  Backend backend;
  Guid clsid;
  const char16_t* name;
  int merit;
};

// x264 comes first either way: it uses every core and gives the better picture
// per bit; OpenH264 is the fall-back.
const Registration kRegistrations[] = {
    {Backend::X264, CLSID_X264EncoderTransform, u"x264 H.264 Encoder MFT", 2},
    {Backend::OpenH264, CLSID_OpenH264EncoderTransform, u"OpenH264 H.264 Encoder MFT", 1},
};

class LinuxActivate final : public Activate, public AttributeStore {
 public:
  LinuxActivate(const Registration& r, AdapterLuid luid) : reg_(r) {
    // Qualified calls: no virtual dispatch while the object is being built.
    AttributeStore::SetString(MFT_FRIENDLY_NAME_Attribute, r.name);
    AttributeStore::SetGUID(MFT_TRANSFORM_CLSID_Attribute, r.clsid);
    AttributeStore::SetUINT64(MFT_ENUM_ADAPTER_LUID, luid.value());
  }
  HRESULT ActivateObject(TransformPtr* out) override {
    if (!out) return E_POINTER;
    *out = make_linux_transform(reg_.backend);
    return S_OK;
  }
  HRESULT ShutdownObject() override { return S_OK; }

 private:
  Registration reg_;
};

class LinuxApi final : public BasicFactories {
 public:
  LinuxApi(AdapterLuid luid, std::optional<Backend> only) : luid_(luid), only_(only) {}

  HRESULT MFTEnumEx(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, std::vector<ActivatePtr>* out) override {
    return enumerate(category, flags, input, output, nullptr, out);
  }

  HRESULT MFTEnum2(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                   const RegisterTypeInfo* output, const AttributesPtr& attributes,
                   std::vector<ActivatePtr>* out) override {
    std::vector<uint8_t> blob;
    if (attributes && succeeded(attributes->GetBlob(MFT_ENUM_ADAPTER_LUID, &blob))) {
      if (blob.size() != 8) return E_INVALIDARG;
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | blob[size_t(i)];
      return enumerate(category, flags, input, output, &v, out);
    }
    return enumerate(category, flags, input, output, nullptr, out);
  }

 private:
  HRESULT enumerate(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, const uint64_t* luid, std::vector<ActivatePtr>* out) {
    if (!out) return E_POINTER;
    out->clear();
    if (!(category == MFT_CATEGORY_VIDEO_ENCODER)) return S_OK;
    if (input && !(input->major == MFMediaType_Video && input->subtype == MFVideoFormat_NV12)) return S_OK;
    if (output && !(output->major == MFMediaType_Video && output->subtype == MFVideoFormat_H264)) return S_OK;
    if (luid && *luid != luid_.value()) return S_OK;
    // These transforms stand in for the adapter's own encoders, so they answer
    // a hardware enumeration (and an enumeration with no kind flags at all).
    const uint32_t kinds = flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE);
    if (kinds != 0 && !(kinds & (MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE))) return S_OK;
    std::vector<const Registration*> regs;
    for (auto& r : kRegistrations)
      if (!only_ || r.backend == *only_) regs.push_back(&r);
    if (flags & MFT_ENUM_FLAG_SORTANDFILTER)
      std::stable_sort(regs.begin(), regs.end(), [](auto* a, auto* b) { return a->merit > b->merit; });
    for (auto* r : regs) out->push_back(std::make_shared<LinuxActivate>(*r, luid_));
    return S_OK;
  }

  AdapterLuid luid_;
  std::optional<Backend> only_;
};

}  // namespace
}  // namespace linux_backend

TransformPtr make_linux_transform(Backend backend) {
  using namespace linux_backend;
  for (auto& r : kRegistrations) {
    if (r.backend != backend) continue;
    auto core = backend == Backend::X264 ? make_x264_core() : make_openh264_core();
    return std::make_shared<EncoderTransform>(std::move(core), r.clsid, r.name);
  }
  return nullptr;
}

std::shared_ptr<Api> linux_api(AdapterLuid adapter) {
  return std::make_shared<linux_backend::LinuxApi>(adapter, std::nullopt);
}

std::shared_ptr<Api> linux_api_with(Backend only) {
  return std::make_shared<linux_backend::LinuxApi>(linux_encoder_adapter_luid(), only);
}

AdapterLuid linux_encoder_adapter_luid() {
  // The encoders belong to the adapter the graphics layer reports: the CPU.
  static const AdapterLuid luid = [] {
    for (const auto& a : gpu::probe_linux_machine().adapters)
      if (!a.software) return AdapterLuid{a.luid.low, a.luid.high};
    return AdapterLuid{1, 0};
  }();
  return luid;
}

std::shared_ptr<Api> linux_api() { return linux_api(linux_encoder_adapter_luid()); }

}  // namespace platform::mft
