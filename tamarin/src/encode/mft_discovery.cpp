// Finding the H.264 encoder transforms: the global list, the list scoped to one
// adapter, and the list without activation objects the reports count.

#include "tamarin/src/encode/mft.h"

#include "platform/wide.h"

namespace tamarin::media {

using platform::E_FAIL;
using platform::failed;
using platform::Hr;
using platform::succeeded;

// Turns the platform's enumeration of hardware video encoders into plain records. The global and
// the adapter-scoped query both hand their raw array to collect_candidates, which builds a record
// from each non-null entry; the entry is dereferenced unchecked, so it must not be null. A missing
// attribute leaves its field unset or gives a fallback name, while a failed query returns its
// status with an empty list. Candidates hold a reference to their activation object, which opening
// needs later; list_hardware_encoders copies the other fields and lets the references go.
EncoderCandidate candidate_from_activate(const mft::ActivatePtr& activate, uint32_t index) {
  EncoderCandidate c;
  c.activate = activate;
  std::u16string wide;
  if (succeeded(activate->GetAllocatedString(mft::MFT_FRIENDLY_NAME_Attribute, &wide)))
    c.name = platform::narrow(wide);
  else
    c.name = "encoder " + std::to_string(index);
  while (!c.name.empty() && c.name.back() == '\0') c.name.pop_back();
  uint64_t luid = 0;
  // The cast keeps the low 32 bits of the LUID: 0x0000000100000007 is recorded as 7.
  if (succeeded(activate->GetUINT64(mft::MFT_ENUM_ADAPTER_LUID, &luid))) c.adapter_luid = static_cast<uint32_t>(luid);
  mft::Guid clsid;
  if (succeeded(activate->GetGUID(mft::MFT_TRANSFORM_CLSID_Attribute, &clsid))) c.clsid = clsid;
  c.index = index;
  return c;
}

std::vector<EncoderCandidate> collect_candidates(const std::vector<mft::ActivatePtr>& array) {
  std::vector<EncoderCandidate> out;
  uint32_t position = 0;
  for (const auto& entry : array) {
    if (entry) out.push_back(candidate_from_activate(entry, position));
    // Null entries advance the position too, so an index refers to the platform's array: with a
    // null second entry, the third becomes index 2 and "encoder 2" if it has no name.
    ++position;
  }
  return out;
}

namespace {

const mft::RegisterTypeInfo kH264Output{mft::MFMediaType_Video, mft::MFVideoFormat_H264};

Outcome<std::vector<EncoderCandidate>> enum_global(mft::Api& api, const mft::Guid& subtype) {
  Outcome<std::vector<EncoderCandidate>> r;
  const mft::RegisterTypeInfo output{mft::MFMediaType_Video, subtype};
  std::vector<mft::ActivatePtr> array;
  // The null input type places no limit on what the encoder accepts; the output subtype alone
  // selects.
  HRESULT hr = api.MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER,
                             mft::MFT_ENUM_FLAG_HARDWARE | mft::MFT_ENUM_FLAG_SORTANDFILTER, nullptr, &output, &array);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  r.value = collect_candidates(array);
  return r;
}

}  // namespace

Outcome<std::vector<EncoderCandidate>> list_h264_encoders(mft::Api& api) {
  return enum_global(api, mft::MFVideoFormat_H264);
}

Outcome<std::vector<EncoderCandidate>> list_adapter_h264_encoders(mft::Api& api, uint32_t luid_low, int32_t luid_high) {
  Outcome<std::vector<EncoderCandidate>> r;
  mft::AttributesPtr attributes;
  HRESULT hr = api.MFCreateAttributes(&attributes, 1);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  if (!attributes) {
    r.status = Hr(E_FAIL, "MFCreateAttributes returned nothing");
    return r;
  }
  // The conversion keeps the bit pattern, so -2 becomes 0xFFFFFFFE and shifts as an unsigned
  // number.
  const uint32_t high = static_cast<uint32_t>(luid_high);
  // Low half first, each half least significant byte first. Building it by shifts gives the same
  // bytes whatever the host's byte order.
  const uint8_t blob[8] = {uint8_t(luid_low), uint8_t(luid_low >> 8), uint8_t(luid_low >> 16), uint8_t(luid_low >> 24),
                           uint8_t(high),     uint8_t(high >> 8),     uint8_t(high >> 16),     uint8_t(high >> 24)};
  hr = attributes->SetBlob(mft::MFT_ENUM_ADAPTER_LUID, blob, sizeof blob);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  std::vector<mft::ActivatePtr> array;
  hr = api.MFTEnum2(mft::MFT_CATEGORY_VIDEO_ENCODER, mft::MFT_ENUM_FLAG_HARDWARE, nullptr, &kH264Output, attributes,
                    &array);
  // The filter is needed only for the query, so it is released here, ahead of both the error and
  // the success return.
  attributes.reset();
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  r.value = collect_candidates(array);
  return r;
}

Outcome<std::vector<EncoderInfo>> list_hardware_encoders(mft::Api& api, const mft::Guid& subtype) {
  Outcome<std::vector<EncoderInfo>> r;
  auto found = enum_global(api, subtype);
  // After a failed query found.value is empty, so the loop adds nothing and the status travels
  // alone.
  r.status = found.status;
  for (auto& c : found.value) r.value.push_back(EncoderInfo{c.name, c.adapter_luid, c.clsid, c.index});
  return r;  // the candidates, and with them their activation objects, go here
}

}  // namespace tamarin::media
