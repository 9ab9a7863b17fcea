// What the encoder transforms' three parts share: error texts, the GOP and frame
// duration for a rate, and the media types an encoder is set up with.

#include "tamarin/src/encode/mft.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace tamarin::media {

using platform::E_POINTER;
using platform::failed;
using platform::Hr;

// ---- errors ----

std::string error_text(const Hr& s) {
  if (s.message.empty()) return s.code_text();
  return s.text();
}

Hr mf_error(HRESULT hr) { return mft::status_of(hr); }

// The label is joined to the system text with nothing between them, so callers write the colon and
// space into it, as in "SetInputType: ".
Hr step_error(const char* label, HRESULT hr) { return Hr(hr, std::string(label) + mft::message_for(hr)); }

std::string hex_lower(uint32_t v) { return base::format("0x%08x", v); }

// ---- sizes and times ----

uint32_t gop_for(uint32_t fps) {
  // Doubling in 64 bits keeps the top of the range from wrapping: 0xFFFFFFFF fps gives
  // 0x1FFFFFFFE, which the next step caps at 0xFFFFFFFF.
  const uint64_t two_seconds = 2ull * std::max<uint32_t>(fps, 1);
  const uint32_t gop = two_seconds > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                          : static_cast<uint32_t>(two_seconds);
  // The product is even, so 15 fps lands on 30 by the fallback and 16 fps passes as 32. A rate of
  // 0 counts as 1 and also ends at 30.
  return gop >= 31 ? gop : 30;
}

// The division truncates: 60 fps gives 166,666, so sixty durations add up to 9,999,960, 40 units
// short of a second.
int64_t frame_duration_100ns(uint32_t fps) { return 10'000'000 / std::max<int64_t>(fps, 1); }

// ---- media types ----

namespace {

// A call that succeeds but yields no object becomes E_POINTER, so a caller that has checked ok()
// may dereference the value.
Outcome<mft::MediaTypePtr> new_media_type(mft::Api& api) {
  Outcome<mft::MediaTypePtr> r;
  HRESULT hr = api.MFCreateMediaType(&r.value);
  if (failed(hr))
    r.status = mf_error(hr);
  else if (!r.value)
    r.status = Hr(E_POINTER, "MFCreateMediaType returned nothing");
  return r;
}

// Works only where a local result named r is in scope, because it returns r from the enclosing
// function. The half-filled type is dropped first, so a failed result carries no object.
#define BT_SET(call)            \
  do {                          \
    HRESULT hr_ = (call);       \
    if (failed(hr_)) {          \
      r.value.reset();          \
      r.status = mf_error(hr_); \
      return r;                 \
    }                           \
  } while (0)

}  // namespace

Outcome<mft::MediaTypePtr> h264_output_type(mft::Api& api, uint32_t width, uint32_t height, uint32_t fps,
                                            uint32_t bitrate) {
  auto r = new_media_type(api);
  if (!r.ok()) return r;
  mft::MediaType& t = *r.value;
  BT_SET(t.SetGUID(mft::MF_MT_MAJOR_TYPE, mft::MFMediaType_Video));
  BT_SET(t.SetGUID(mft::MF_MT_SUBTYPE, mft::MFVideoFormat_H264));
  BT_SET(t.SetUINT32(mft::MF_MT_AVG_BITRATE, bitrate));
  BT_SET(t.SetUINT64(mft::MF_MT_FRAME_SIZE, mft::pack_2x32(width, height)));
  BT_SET(t.SetUINT64(mft::MF_MT_FRAME_RATE, mft::pack_2x32(fps, 1)));
  BT_SET(t.SetUINT32(mft::MF_MT_INTERLACE_MODE, mft::MFVideoInterlace_Progressive));
  BT_SET(t.SetUINT64(mft::MF_MT_PIXEL_ASPECT_RATIO, mft::pack_2x32(1, 1)));
  // Constrained Baseline has no B-frames, which agrees with the B-picture count of 0 that
  // open_encoder asks for.
  BT_SET(t.SetUINT32(mft::MF_MT_MPEG2_PROFILE, mft::eAVEncH264VProfile_ConstrainedBase));
  return r;
}

// Size and rate have to agree with the output type, so callers build both from the same numbers.
// Bitrate and profile describe the compressed side and are not set here.
Outcome<mft::MediaTypePtr> nv12_input_type(mft::Api& api, uint32_t width, uint32_t height, uint32_t fps) {
  auto r = new_media_type(api);
  if (!r.ok()) return r;
  mft::MediaType& t = *r.value;
  BT_SET(t.SetGUID(mft::MF_MT_MAJOR_TYPE, mft::MFMediaType_Video));
  BT_SET(t.SetGUID(mft::MF_MT_SUBTYPE, mft::MFVideoFormat_NV12));
  BT_SET(t.SetUINT64(mft::MF_MT_FRAME_SIZE, mft::pack_2x32(width, height)));
  BT_SET(t.SetUINT64(mft::MF_MT_FRAME_RATE, mft::pack_2x32(fps, 1)));
  BT_SET(t.SetUINT32(mft::MF_MT_INTERLACE_MODE, mft::MFVideoInterlace_Progressive));
  BT_SET(t.SetUINT64(mft::MF_MT_PIXEL_ASPECT_RATIO, mft::pack_2x32(1, 1)));
  return r;
}
#undef BT_SET

}  // namespace tamarin::media
