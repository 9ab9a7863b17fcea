/*
 * Finds hardware video encoders through Media Foundation, opens one on a thread of its own and
 * then runs it. Enumeration yields candidates that hold an activation object; an open request
 * carries one to encoder_thread_main(), and open_encoder() turns it into a configured, streaming
 * transform. The result travels back through OpenReply, whose mutex guards the answer and the two
 * flags that say which end is still there. After that, frames go in with submit_frame(), events
 * are polled, and encoded bytes are pulled out. Failures are passed along as Status or Outcome
 * values.
 */
#include "src/media/mft.h"

#include <limits>

#include "base/text.h"
#include "base/thread.h"

namespace tamarin::media {

using platform::E_FAIL;
using platform::E_POINTER;
using platform::S_OK;
using platform::Status;
using platform::failed;
using platform::succeeded;

// ---- errors ----

std::string error_text(const Status& s) {
  if (s.message.empty()) return s.code_text();
  return s.text();
}

Status mf_error(HRESULT hr) { return mft::status_of(hr); }

// The label goes in front of the system's text, so a failed open names the step that broke, while
// the code itself is kept for comparison.
Status step_error(const char* label, HRESULT hr) { return Status(hr, std::string(label) + mft::message_for(hr)); }

// Padded to eight digits: 0x1F comes out as 0x0000001f.
std::string hex_lower(uint32_t v) { return base::format("0x%08x", v); }

// ---- discovery ----

std::string utf16_to_utf8(const std::u16string& s) {
  std::string out;
  // A lower bound: a code unit outside ASCII needs two or three bytes, and the string grows for
  // those.
  out.reserve(s.size());
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t c = s[i];
    // A high surrogate counts as half of a pair just when a low one follows. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate has no valid UTF-8 form, so it becomes the replacement character. The
      // index moves by one unit, and what follows is still decoded on its own.
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

// No attribute is required: a candidate without a readable name is called after its index, and a
// failed read of the adapter or class id leaves that field as EncoderCandidate initialises it.
EncoderCandidate candidate_from_activate(const mft::ActivatePtr& activate, uint32_t index) {
  EncoderCandidate c;
  c.activate = activate;
  std::u16string wide;
  if (succeeded(activate->GetAllocatedString(mft::MFT_FRIENDLY_NAME_Attribute, &wide)))
    c.name = utf16_to_utf8(wide);
  else
    c.name = "encoder " + std::to_string(index);
  while (!c.name.empty() && c.name.back() == '\0') c.name.pop_back();
  uint64_t luid = 0;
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
    // Empty entries are skipped but still counted, so index stays the position in the enumerated
    // array: {A, null, B} gives 0 and 2.
    if (entry) out.push_back(candidate_from_activate(entry, position));
    ++position;
  }
  return out;
}

namespace {

const mft::RegisterTypeInfo kH264Output{mft::MFMediaType_Video, mft::MFVideoFormat_H264};

// The null input type leaves the input format open; the filter is on hardware encoders and the
// output subtype. On failure the value stays empty and the status tells why.
Outcome<std::vector<EncoderCandidate>> enum_global(mft::Api& api, const mft::Guid& subtype) {
  Outcome<std::vector<EncoderCandidate>> r;
  const mft::RegisterTypeInfo output{mft::MFMediaType_Video, subtype};
  std::vector<mft::ActivatePtr> array;
  HRESULT hr = api.MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER, mft::MFT_ENUM_FLAG_HARDWARE | mft::MFT_ENUM_FLAG_SORTANDFILTER,
                             nullptr, &output, &array);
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

// Narrows the search to one graphics adapter, named by its LUID, which MFTEnum2 takes from an
// attribute store rather than as an argument.
Outcome<std::vector<EncoderCandidate>> list_adapter_h264_encoders(mft::Api& api, uint32_t luid_low, int32_t luid_high) {
  Outcome<std::vector<EncoderCandidate>> r;
  mft::AttributesPtr attributes;
  HRESULT hr = api.MFCreateAttributes(&attributes, 1);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  if (!attributes) {
    r.status = Status(E_FAIL, "MFCreateAttributes returned nothing");
    return r;
  }
  const uint32_t high = static_cast<uint32_t>(luid_high);
  // Low half first and low byte first, the layout of a LUID in little-endian memory: low
  // 0x00012345 with high 0 becomes 45 23 01 00 00 00 00 00.
  const uint8_t blob[8] = {uint8_t(luid_low),  uint8_t(luid_low >> 8),  uint8_t(luid_low >> 16),  uint8_t(luid_low >> 24),
                           uint8_t(high),      uint8_t(high >> 8),      uint8_t(high >> 16),      uint8_t(high >> 24)};
  hr = attributes->SetBlob(mft::MFT_ENUM_ADAPTER_LUID, blob, sizeof blob);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  std::vector<mft::ActivatePtr> array;
  hr = api.MFTEnum2(mft::MFT_CATEGORY_VIDEO_ENCODER, mft::MFT_ENUM_FLAG_HARDWARE, nullptr, &kH264Output, attributes, &array);
  attributes.reset();
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  r.value = collect_candidates(array);
  return r;
}

// For callers that want descriptions without holding encoders. A failed enumeration has no
// candidates, so the loop adds nothing and the copied status is the whole result.
Outcome<std::vector<EncoderInfo>> list_hardware_encoders(mft::Api& api, const mft::Guid& subtype) {
  Outcome<std::vector<EncoderInfo>> r;
  auto found = enum_global(api, subtype);
  r.status = found.status;
  for (auto& c : found.value) r.value.push_back(EncoderInfo{c.name, c.adapter_luid, c.clsid, c.index});
  return r;  // the candidates, and with them their activation objects, go here
}

// ---- sizes and times ----

uint32_t gop_for(uint32_t fps) {
  // Worked out in 64 bits because doubling a large fps would wrap in 32; a rate of 0 counts as 1.
  const uint64_t two_seconds = 2ull * std::max<uint32_t>(fps, 1);
  const uint32_t gop = two_seconds > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                            : static_cast<uint32_t>(two_seconds);
  // Two seconds of frames, but at least 30: 60 fps gives 120, 16 fps gives 32, and 10 fps gives 30
  // rather than 20.
  return gop >= 31 ? gop : 30;
}

// Integer division drops the remainder, so 30 fps gives 333333. A rate of 0 counts as 1, which
// keeps the divisor above zero.
int64_t frame_duration_100ns(uint32_t fps) { return 10'000'000 / std::max<int64_t>(fps, 1); }

// ---- the answer channel ----

void OpenReply::send(Answer a) {
  // The flag is checked under the same lock that receiver_gone() takes, so an answer is either
  // stored while someone can still collect it or dropped here.
  std::unique_lock<std::mutex> g(mu_);
  if (!receiver_alive_) {
    g.unlock();
    return;  // `a` goes out of scope here: the late transform is released
  }
  answer_ = std::move(a);
  // One answer is all a sender gives. wait_until() looks at answer_ before this flag, so the
  // stored answer is still delivered, and a further wait reports Closed.
  sender_alive_ = false;
  g.unlock();
  cv_.notify_all();
}

// Ends a wait early with Closed when no answer will come, instead of letting the receiver sit out
// its deadline.
void OpenReply::sender_gone() {
  {
    std::lock_guard<std::mutex> g(mu_);
    sender_alive_ = false;
  }
  cv_.notify_all();
}

void OpenReply::receiver_gone() {
  // Declared outside the locked block so that an uncollected answer, and the transform in it, is
  // destroyed after the mutex is free.
  std::optional<Answer> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    receiver_alive_ = false;
    dropped = std::move(answer_);
    // Moving from an optional leaves it engaged, so it has to be emptied by hand.
    answer_.reset();
  }
}

OpenReply::Wait OpenReply::wait_until(std::chrono::steady_clock::time_point deadline, Answer* out) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate covers spurious wake-ups as well as an answer sent before the wait began, which
  // returns at once.
  cv_.wait_until(g, deadline, [&] { return answer_.has_value() || !sender_alive_; });
  if (answer_) {
    *out = std::move(*answer_);
    answer_.reset();
    return Wait::Answered;
  }
  // TimedOut leaves the channel open: the sender may still answer, and the receiver may wait again
  // or call receiver_gone().
  return sender_alive_ ? Wait::TimedOut : Wait::Closed;
}

// ---- media types ----

namespace {

// A success code with a null object is turned into an error, so callers may dereference the value
// once ok() holds.
Outcome<mft::MediaTypePtr> new_media_type(mft::Api& api) {
  Outcome<mft::MediaTypePtr> r;
  HRESULT hr = api.MFCreateMediaType(&r.value);
  if (failed(hr)) r.status = mf_error(hr);
  else if (!r.value) r.status = Status(E_POINTER, "MFCreateMediaType returned nothing");
  return r;
}

// Returns from the enclosing function on failure and expects a local Outcome named r there. The
// half-built type is released first, so an error does not come with a usable-looking value.
#define BT_SET(call)                       \
  do {                                     \
    HRESULT hr_ = (call);                  \
    if (failed(hr_)) {                     \
      r.value.reset();                     \
      r.status = mf_error(hr_);            \
      return r;                            \
    }                                      \
  } while (0)

}  // namespace

Outcome<mft::MediaTypePtr> h264_output_type(mft::Api& api, uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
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
  // Constrained baseline has no B pictures, which agrees with the B-picture count of 0 that
  // open_encoder() asks for.
  BT_SET(t.SetUINT32(mft::MF_MT_MPEG2_PROFILE, mft::eAVEncH264VProfile_ConstrainedBase));
  return r;
}

// Size, rate, interlacing and pixel aspect repeat those of h264_output_type(). The encoder
// converts neither scale nor rate here, so change the two builders together.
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

// ---- opening ----

namespace {

// Required steps end the open through fail() with the step's label; tuning steps ignore their
// result, so an encoder lacking them still opens. The order matters: unlock, tuning, device,
// output type, input type, then the streaming messages.
Outcome<OpenedEncoder> open_encoder(const EncoderOpenRequest& q) {
  Outcome<OpenedEncoder> r;
  // Resets the value so that a failed open does not carry a partly filled encoder.
  auto fail = [&r](Status s) {
    r.status = std::move(s);
    r.value = OpenedEncoder{};
    return r;
  };
  mft::Api& api = *q.api;
  // Threads on this platform need no apartment set-up.
  q.activate->SetUINT32(mft::MF_TRANSFORM_ASYNC_UNLOCK, 1);

  mft::TransformPtr transform;
  HRESULT hr = q.activate->ActivateObject(&transform);
  if (failed(hr)) return fail(step_error("ActivateObject: ", hr));
  if (!transform) return fail(Status(E_POINTER, "ActivateObject: returned no transform"));

  mft::AttributesPtr attributes;
  hr = transform->GetAttributes(&attributes);
  if (failed(hr)) return fail(step_error("GetAttributes: ", hr));
  if (!attributes) return fail(Status(E_POINTER, "GetAttributes: returned no store"));
  // An asynchronous transform refuses most calls until its client unlocks it. This is the setting
  // that has to succeed; the one on the activation object above is best effort.
  hr = attributes->SetUINT32(mft::MF_TRANSFORM_ASYNC_UNLOCK, 1);
  if (failed(hr)) return fail(step_error("AsyncUnlock: ", hr));
  attributes->SetUINT32(mft::MF_LOW_LATENCY, 1);

  const uint32_t gop = gop_for(q.fps);
  mft::CodecApiPtr codec;
  // The codec interface is optional. No B pictures and low latency keep the encoder from holding
  // frames back for reordering.
  if (succeeded(transform->QueryCodecApi(&codec)) && codec) {
    mft::Variant low_latency = mft::Variant::boolean(true), bframes = mft::Variant::ui4(0), gop_v = mft::Variant::ui4(gop);
    codec->SetValue(mft::CODECAPI_AVLowLatencyMode, low_latency);
    codec->SetValue(mft::CODECAPI_AVEncMPVDefaultBPictureCount, bframes);
    codec->SetValue(mft::CODECAPI_AVEncMPVGOPSize, gop_v);
    low_latency.clear();
    bframes.clear();
    gop_v.clear();
    codec.reset();
  }

  uint32_t token = 0;
  mft::DxgiDeviceManagerPtr manager;
  hr = api.MFCreateDXGIDeviceManager(&token, &manager);
  if (failed(hr)) return fail(step_error("MFCreateDXGIDeviceManager: ", hr));
  if (!manager) return fail(Status(E_POINTER, "MFCreateDXGIDeviceManager gave nothing"));
  // The token from creation proves that the caller owns the manager; ResetDevice rejects any
  // other.
  hr = manager->ResetDevice(q.device, token);
  if (failed(hr)) return fail(step_error("ResetDevice: ", hr));
  // A refusal is recorded and not treated as an error, so the open goes on without the device
  // manager.
  const bool accepted = succeeded(transform->ProcessMessage(mft::MFT_MESSAGE_SET_D3D_MANAGER, manager));

  auto out_type = h264_output_type(api, q.width, q.height, q.fps, q.bitrate_bps);
  if (!out_type.ok()) return fail(Status(out_type.status.code, "build output type: " + out_type.status.message));
  // Output before input: Media Foundation encoders settle which input types they take from the
  // output type.
  hr = transform->SetOutputType(0, out_type.value, 0);
  if (failed(hr)) return fail(step_error("SetOutputType: ", hr));
  auto in_type = nv12_input_type(api, q.width, q.height, q.fps);
  if (!in_type.ok()) return fail(Status(in_type.status.code, "build input type: " + in_type.status.message));
  hr = transform->SetInputType(0, in_type.value, 0);
  if (failed(hr)) return fail(step_error("SetInputType: ", hr));

  mft::MediaEventGeneratorPtr events;
  hr = transform->QueryEventGenerator(&events);
  if (failed(hr)) return fail(step_error("cast to event generator: ", hr));
  if (!events) return fail(Status(E_POINTER, "cast to event generator: returned nothing"));

  hr = transform->ProcessMessage(mft::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
  if (failed(hr)) return fail(step_error("BEGIN_STREAMING: ", hr));
  hr = transform->ProcessMessage(mft::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
  if (failed(hr)) return fail(step_error("START_OF_STREAM: ", hr));

  // Only whether the reads succeed counts: that shows the encoder knows the property. The values
  // themselves are thrown away, and v is cleared before it is used again.
  bool preset = false, peak = false;
  if (succeeded(transform->QueryCodecApi(&codec)) && codec) {
    mft::Variant v;
    preset = succeeded(codec->GetValue(mft::CODECAPI_AVEncCommonQualityVsSpeed, &v));
    v.clear();
    peak = succeeded(codec->GetValue(mft::CODECAPI_AVEncCommonMaxBitRate, &v));
  }

  r.value.transform = std::move(transform);
  r.value.events = std::move(events);
  r.value.width = q.width;
  r.value.height = q.height;
  r.value.fps = q.fps;
  r.value.bitrate_bps = q.bitrate_bps;
  r.value.device_manager_accepted = accepted;
  r.value.preset_control = preset;
  r.value.peak_control = peak;
  r.value.api = q.api;
  return r;
}

}  // namespace

// Success and failure both go out through the one send(), so the waiting side learns the reason
// when an open fails.
void run_encoder(EncoderOpenRequest request) {
  auto answer = open_encoder(request);
  request.reply.send(std::move(answer));
  // The request (activation object, device, layer) goes when this returns; a
  // late answer was dropped by send().
}

bool encoder_thread_main(EncoderOpenRequest request) {
  // Behind a shared pointer the closure can be copied without copying the request.
  auto shared = std::make_shared<EncoderOpenRequest>(std::move(request));
  auto handle = base::spawn("", 0, [shared] {
    // Moved into a local so that the request's objects are released when the thread's work ends,
    // not when the last copy of the closure goes.
    EncoderOpenRequest q = std::move(*shared);
    run_encoder(std::move(q));
  });
  if (!handle.ok()) return false;
  // Nobody joins this thread, so a driver that hangs while opening does not block the caller. True
  // means that the thread started; whether the encoder opened comes through the reply.
  handle->detach();
  return true;
}

// ---- the running encoder ----

Status set_encoder_types(mft::Api& api, mft::Transform& transform, uint32_t width, uint32_t height, uint32_t fps,
                         uint32_t bitrate) {
  // Same order as in open_encoder(), output type first. An early return can leave the new output
  // type in place without a matching input type; a refused GOP size is ignored.
  auto out_type = h264_output_type(api, width, height, fps, bitrate);
  if (!out_type.ok()) return out_type.status;
  HRESULT hr = transform.SetOutputType(0, out_type.value, 0);
  if (failed(hr)) return mf_error(hr);
  auto in_type = nv12_input_type(api, width, height, fps);
  if (!in_type.ok()) return in_type.status;
  hr = transform.SetInputType(0, in_type.value, 0);
  if (failed(hr)) return mf_error(hr);
  mft::CodecApiPtr codec;
  if (succeeded(transform.QueryCodecApi(&codec)) && codec)
    codec->SetValue(mft::CODECAPI_AVEncMPVGOPSize, mft::Variant::ui4(gop_for(fps)));
  return Status::ok();
}

// The results are ignored here, whereas open_encoder() checks the same two messages and fails on
// them.
void begin_streaming(mft::Transform& transform) {
  transform.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
  transform.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
}

Status submit_frame(mft::Api& api, mft::Transform& transform, uint32_t fps, const mft::SurfacePtr& texture,
                    int64_t sample_time) {
  mft::MediaBufferPtr buffer;
  // The buffer wraps the texture rather than copying its pixels, so the texture must not be drawn
  // over while the encoder may still read it.
  HRESULT hr = api.MFCreateDXGISurfaceBuffer(texture, 0, false, &buffer);
  if (failed(hr)) return mf_error(hr);
  if (!buffer) return Status(E_POINTER, "MFCreateDXGISurfaceBuffer returned nothing");
  mft::SamplePtr sample;
  hr = api.MFCreateSample(&sample);
  if (failed(hr)) return mf_error(hr);
  if (!sample) return Status(E_POINTER, "MFCreateSample returned nothing");
  if (failed(hr = sample->AddBuffer(buffer))) return mf_error(hr);
  if (failed(hr = sample->SetSampleTime(sample_time))) return mf_error(hr);
  if (failed(hr = sample->SetSampleDuration(frame_duration_100ns(fps)))) return mf_error(hr);
  // An asynchronous transform accepts input after it has asked for it with an event, as read by
  // poll_encoder_event(). Input it has not asked for comes back as an error.
  if (failed(hr = transform.ProcessInput(0, sample, 0))) return mf_error(hr);
  return Status::ok();
}

// Three results: an error, ok without a value when the queue is empty, and ok with an event. The
// call does not block.
Outcome<std::optional<EncoderEvent>> poll_encoder_event(mft::MediaEventGenerator& events) {
  Outcome<std::optional<EncoderEvent>> r;
  mft::MediaEventPtr event;
  HRESULT hr = events.GetEvent(mft::MF_EVENT_FLAG_NO_WAIT, &event);
  if (hr == mft::MF_E_NO_EVENTS_AVAILABLE) return r;
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  if (!event) {
    r.status = Status(E_POINTER, "GetEvent returned nothing");
    return r;
  }
  EncoderEvent e;
  hr = event->GetType(&e.type);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  // An event whose own status cannot be read counts as successful.
  if (failed(event->GetStatus(&e.status))) e.status = 0;
  r.value = e;
  return r;
}

Outcome<std::optional<EncodedOutput>> pull_encoder_output(mft::Transform& transform, std::vector<uint8_t> reuse) {
  Outcome<std::optional<EncodedOutput>> r;
  mft::OutputDataBuffer buffer;
  uint32_t status = 0;
  HRESULT hr = transform.ProcessOutput(0, &buffer, 1, &status);
  // Both cases come back as ok without a value, and the storage passed in as reuse is freed.
  if (failed(hr) || !buffer.sample) return r;
  mft::SamplePtr sample = std::move(buffer.sample);
  EncodedOutput out;
  // Takes over the caller's old buffer; assign() below replaces its contents but can keep its
  // capacity, which saves an allocation per frame.
  out.bytes = std::move(reuse);
  if (failed(sample->GetSampleTime(&out.sample_time))) out.sample_time = 0;
  uint32_t clean = 0;
  // Marks a keyframe. A sample without the attribute counts as an ordinary frame.
  out.clean_point = succeeded(sample->GetUINT32(mft::MFSampleExtension_CleanPoint, &clean)) && clean != 0;
  mft::MediaBufferPtr contiguous;
  hr = sample->ConvertToContiguousBuffer(&contiguous);
  if (failed(hr) || !contiguous) {
    r.status = failed(hr) ? mf_error(hr) : Status(E_POINTER, "ConvertToContiguousBuffer returned nothing");
    return r;
  }
  uint8_t* data = nullptr;
  size_t length = 0;
  hr = contiguous->Lock(&data, nullptr, &length);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  // Copied before Unlock, since the pointer is valid only while the buffer is locked.
  out.bytes.assign(data, data + length);
  hr = contiguous->Unlock();
  // Buffer and sample are let go before the result of Unlock is looked at, so the error path
  // releases them just as early.
  contiguous.reset();
  sample.reset();  // the transform may hand its sample out again
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  r.value = std::move(out);
  return r;
}

// Stops the stream, empties the event queue, then sets the types again from the values stored in
// e. The status returned is that of the types; the start messages are sent in either case.
Status restart_encoder(OpenedEncoder& e) {
  mft::Transform& t = *e.transform;
  t.ProcessMessage(mft::MFT_MESSAGE_COMMAND_FLUSH, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  // Bounded so that an event source that never runs dry cannot hold the thread.
  for (int i = 0; i < 100000; ++i) {
    auto ev = poll_encoder_event(*e.events);
    // Events left from the old stream would be taken for requests of the new one. An empty queue
    // or an error ends the loop.
    if (!ev.ok() || !ev.value) break;
  }
  Status s = set_encoder_types(*e.api, t, e.width, e.height, e.fps, e.bitrate_bps);
  begin_streaming(t);
  return s;
}

}  // namespace tamarin::media
