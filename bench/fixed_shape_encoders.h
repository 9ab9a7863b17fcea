/*
 * Puts a shape check in front of an encoder through three nested wrappers that mirror how an
 * encoder is obtained. The API wrapper replaces the activation objects that an enumeration
 * returns, an activation wrapper replaces the transform it creates, and the transform wrapper
 * compares proposed media types with the held shape. Width, height and frame rate are handed down
 * unchanged from layer to layer, so the values given to the outermost object decide what the
 * innermost one accepts. Other calls are forwarded to the wrapped object.
 */
#pragma once
// The Linux encoders held at one picture shape, for benchmarks that compare
// the engine with other encoders at the same picture: the engine opens its
// encoder at the window's size, and every other shape the stream's tuner asks
// for later is refused as a picture the encoder will not take, so the stream
// stays at the shape it opened with (its bitrate still moves). Only the
// benchmarks build this; the program's own encoders take every shape.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/mf.h"

namespace bench {

class FixedShapeTransform final : public platform::mft::Transform {
 public:
  FixedShapeTransform(platform::mft::TransformPtr inner, uint32_t w, uint32_t h, uint32_t fps)
      : inner_(std::move(inner)), w_(w), h_(h), fps_(fps) {}
  platform::HRESULT GetAttributes(platform::mft::AttributesPtr* out) override { return inner_->GetAttributes(out); }
  // The check runs before the inner encoder is called, so a refused type leaves its current output
  // type as it was. A null type skips the check and is forwarded, because Media Foundation uses
  // null to clear a type.
  platform::HRESULT SetOutputType(uint32_t stream, const platform::mft::MediaTypePtr& type, uint32_t flags) override {
    if (type && !holds_shape(*type)) return platform::mft::MF_E_INVALIDMEDIATYPE;
    return inner_->SetOutputType(stream, type, flags);
  }
  // Input types meet the same test as output types, so one that lacks a frame size or frame rate
  // is refused here too.
  platform::HRESULT SetInputType(uint32_t stream, const platform::mft::MediaTypePtr& type, uint32_t flags) override {
    if (type && !holds_shape(*type)) return platform::mft::MF_E_INVALIDMEDIATYPE;
    return inner_->SetInputType(stream, type, flags);
  }
  platform::HRESULT ProcessMessage(uint32_t message, const platform::mft::DxgiDeviceManagerPtr& param) override {
    return inner_->ProcessMessage(message, param);
  }
  platform::HRESULT ProcessInput(uint32_t stream, const platform::mft::SamplePtr& sample, uint32_t flags) override {
    return inner_->ProcessInput(stream, sample, flags);
  }
  platform::HRESULT ProcessOutput(uint32_t flags, platform::mft::OutputDataBuffer* buffers, uint32_t count,
                                  uint32_t* status) override {
    return inner_->ProcessOutput(flags, buffers, count, status);
  }
  platform::HRESULT QueryEventGenerator(platform::mft::MediaEventGeneratorPtr* out) override {
    return inner_->QueryEventGenerator(out);
  }
  // The caller gets the inner encoder's own codec interface, so settings made through it do not
  // pass through this wrapper or its shape check.
  platform::HRESULT QueryCodecApi(platform::mft::CodecApiPtr* out) override { return inner_->QueryCodecApi(out); }

 private:
  // Both attributes pack two 32-bit values into 64 bits: width over height, and rate numerator
  // over denominator. The rate is compared after integer division, so 120/2 matches a held 60,
  // while 60000/1001 gives 59 and does not.
  bool holds_shape(platform::mft::MediaType& t) const {
    uint64_t size = 0, rate = 0;
    if (platform::failed(t.GetUINT64(platform::mft::MF_MT_FRAME_SIZE, &size))) return false;
    if (platform::failed(t.GetUINT64(platform::mft::MF_MT_FRAME_RATE, &rate))) return false;
    // The cast keeps the low half, the denominator. Raising 0 to 1 avoids a division by zero, so
    // 60/0 is read as 60.
    const uint32_t den = std::max<uint32_t>(uint32_t(rate), 1);
    return uint32_t(size >> 32) == w_ && uint32_t(size) == h_ && uint32_t(rate >> 32) / den == fps_;
  }
  platform::mft::TransformPtr inner_;
  uint32_t w_, h_, fps_;
};

// Carries its own attribute store, filled once in the constructor, so later changes to the inner
// object's attributes do not show up in it.
class FixedShapeActivate final : public platform::mft::Activate, public platform::mft::AttributeStore {
 public:
  FixedShapeActivate(platform::mft::ActivatePtr inner, uint32_t w, uint32_t h, uint32_t fps)
      : inner_(std::move(inner)), w_(w), h_(h), fps_(fps) {
    std::u16string name;
    platform::mft::Guid clsid;
    uint64_t luid = 0;
    // Each attribute is copied only if the inner object has it, so a missing one stays missing
    // instead of turning into an empty name or a zero id. The reads go through inner_ because the
    // parameter has already been moved from.
    if (platform::succeeded(inner_->GetAllocatedString(platform::mft::MFT_FRIENDLY_NAME_Attribute, &name)))
      AttributeStore::SetString(platform::mft::MFT_FRIENDLY_NAME_Attribute, name);
    if (platform::succeeded(inner_->GetGUID(platform::mft::MFT_TRANSFORM_CLSID_Attribute, &clsid)))
      AttributeStore::SetGUID(platform::mft::MFT_TRANSFORM_CLSID_Attribute, clsid);
    if (platform::succeeded(inner_->GetUINT64(platform::mft::MFT_ENUM_ADAPTER_LUID, &luid)))
      AttributeStore::SetUINT64(platform::mft::MFT_ENUM_ADAPTER_LUID, luid);
  }
  // The inner transform lands in a local first, so on failure *out keeps its old value. Each
  // successful call builds a new wrapper.
  platform::HRESULT ActivateObject(platform::mft::TransformPtr* out) override {
    if (!out) return platform::E_POINTER;
    platform::mft::TransformPtr t;
    if (platform::HRESULT hr = inner_->ActivateObject(&t); platform::failed(hr)) return hr;
    *out = std::make_shared<FixedShapeTransform>(std::move(t), w_, h_, fps_);
    return platform::S_OK;
  }
  platform::HRESULT ShutdownObject() override { return inner_->ShutdownObject(); }

 private:
  platform::mft::ActivatePtr inner_;
  uint32_t w_, h_, fps_;
};

// The encoders of `inner`, each held at width x height @ fps.
class FixedShapeApi final : public platform::mft::Api {
 public:
  FixedShapeApi(std::shared_ptr<platform::mft::Api> inner, uint32_t w, uint32_t h, uint32_t fps)
      : inner_(std::move(inner)), w_(w), h_(h), fps_(fps) {}
  platform::HRESULT MFTEnumEx(const platform::mft::Guid& category, uint32_t flags,
                              const platform::mft::RegisterTypeInfo* input,
                              const platform::mft::RegisterTypeInfo* output,
                              std::vector<platform::mft::ActivatePtr>* out) override {
    // The inner call is an argument, so it has finished filling the list by the time wrap goes
    // through it.
    return wrap(inner_->MFTEnumEx(category, flags, input, output, out), out);
  }
  platform::HRESULT MFTEnum2(const platform::mft::Guid& category, uint32_t flags,
                             const platform::mft::RegisterTypeInfo* input,
                             const platform::mft::RegisterTypeInfo* output,
                             const platform::mft::AttributesPtr& attributes,
                             std::vector<platform::mft::ActivatePtr>* out) override {
    // Both enumeration calls have to go through wrap; an encoder found by a route that skipped it
    // would accept other shapes.
    return wrap(inner_->MFTEnum2(category, flags, input, output, attributes, out), out);
  }
  platform::HRESULT MFCreateAttributes(platform::mft::AttributesPtr* out, uint32_t n) override {
    return inner_->MFCreateAttributes(out, n);
  }
  platform::HRESULT MFCreateMediaType(platform::mft::MediaTypePtr* out) override {
    return inner_->MFCreateMediaType(out);
  }
  platform::HRESULT MFCreateDXGIDeviceManager(uint32_t* token, platform::mft::DxgiDeviceManagerPtr* out) override {
    return inner_->MFCreateDXGIDeviceManager(token, out);
  }
  platform::HRESULT MFCreateDXGISurfaceBuffer(const platform::mft::SurfacePtr& texture, uint32_t subresource,
                                              bool bottom_up, platform::mft::MediaBufferPtr* out) override {
    return inner_->MFCreateDXGISurfaceBuffer(texture, subresource, bottom_up, out);
  }
  platform::HRESULT MFCreateSample(platform::mft::SamplePtr* out) override { return inner_->MFCreateSample(out); }

 private:
  // A failed enumeration or a null list is passed over untouched. Entries are replaced in place
  // and null ones stay null, so the list keeps its length and order.
  platform::HRESULT wrap(platform::HRESULT hr, std::vector<platform::mft::ActivatePtr>* out) {
    if (platform::succeeded(hr) && out)
      for (auto& a : *out)
        if (a) a = std::make_shared<FixedShapeActivate>(a, w_, h_, fps_);
    return hr;
  }
  std::shared_ptr<platform::mft::Api> inner_;
  uint32_t w_, h_, fps_;
};

}  // namespace bench
