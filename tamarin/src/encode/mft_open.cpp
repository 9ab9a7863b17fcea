// Opening a chosen encoder on a thread of its own, and the one-shot channel its
// answer comes back on.

#include "tamarin/src/encode/mft.h"

#include "base/thread.h"

namespace tamarin::media {

using platform::E_POINTER;
using platform::failed;
using platform::Hr;
using platform::succeeded;

// ---- the answer channel ----

void OpenReply::send(Answer a) {
  std::unique_lock<std::mutex> g(mu_);
  if (!receiver_alive_) {
    g.unlock();
    return;  // `a` goes out of scope here: the late transform is released
  }
  // The answer and the flag change under one lock, so a waiter cannot see the sender gone while
  // its answer is missing.
  answer_ = std::move(a);
  sender_alive_ = false;
  g.unlock();
  cv_.notify_all();
}

// Reached from ~ReplySender when nothing was sent; after a send the sender has already let go of
// the channel.
void OpenReply::sender_gone() {
  {
    std::lock_guard<std::mutex> g(mu_);
    sender_alive_ = false;
  }
  cv_.notify_all();
}

void OpenReply::receiver_gone() {
  // Declared outside the locked block so that an unclaimed answer, and the transform in it, is
  // destroyed after the mutex is released.
  std::optional<Answer> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    receiver_alive_ = false;
    dropped = std::move(answer_);
    answer_.reset();
  }
}

OpenReply::Wait OpenReply::wait_until(std::chrono::steady_clock::time_point deadline, Answer* out) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate is tested before sleeping, so an answer sent before this call is found at once,
  // and spurious wake-ups do not end the wait.
  cv_.wait_until(g, deadline, [&] { return answer_.has_value() || !sender_alive_; });
  // The answer is checked before the flag because send() also clears sender_alive_; the other
  // order would report a delivered answer as Closed. Taking it empties the slot, so a second wait
  // returns Closed.
  if (answer_) {
    *out = std::move(*answer_);
    answer_.reset();
    return Wait::Answered;
  }
  return sender_alive_ ? Wait::TimedOut : Wait::Closed;
}

// ---- opening ----

namespace {

Outcome<OpenedEncoder> open_encoder(const EncoderOpenRequest& q) {
  Outcome<OpenedEncoder> r;
  // Clears whatever the result already holds, so a failed opening hands out no half-built encoder.
  // The local references go as the function returns.
  auto fail = [&r](Hr s) {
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
  if (!transform) return fail(Hr(E_POINTER, "ActivateObject: returned no transform"));

  mft::AttributesPtr attributes;
  hr = transform->GetAttributes(&attributes);
  if (failed(hr)) return fail(step_error("GetAttributes: ", hr));
  if (!attributes) return fail(Hr(E_POINTER, "GetAttributes: returned no store"));
  // Hardware transforms are asynchronous and refuse most calls until unlocked, so a failure here
  // ends the opening. The low-latency hint after it may fail without consequence.
  hr = attributes->SetUINT32(mft::MF_TRANSFORM_ASYNC_UNLOCK, 1);
  if (failed(hr)) return fail(step_error("AsyncUnlock: ", hr));
  attributes->SetUINT32(mft::MF_LOW_LATENCY, 1);

  const uint32_t gop = gop_for(q.fps);
  mft::CodecApiPtr codec;
  // These settings are optional: without a codec interface, or when a value is refused, the
  // opening goes on.
  if (succeeded(transform->QueryCodecApi(&codec)) && codec) {
    mft::Variant low_latency = mft::Variant::boolean(true), bframes = mft::Variant::ui4(0),
                 gop_v = mft::Variant::ui4(gop);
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
  if (!manager) return fail(Hr(E_POINTER, "MFCreateDXGIDeviceManager gave nothing"));
  // The manager accepts a device only with the token it gave out when it was created.
  hr = manager->ResetDevice(q.device, token);
  if (failed(hr)) return fail(step_error("ResetDevice: ", hr));
  // A refusal is recorded and does not end the opening.
  const bool accepted = succeeded(transform->ProcessMessage(mft::MFT_MESSAGE_SET_D3D_MANAGER, manager));

  auto out_type = h264_output_type(api, q.width, q.height, q.fps, q.bitrate_bps);
  // The status already has its own message, such as "MFCreateMediaType returned nothing".
  // step_error would replace it with the system's text for the code, so the label is added by
  // hand.
  if (!out_type.ok()) return fail(Hr(out_type.status.code, "build output type: " + out_type.status.message));
  hr = transform->SetOutputType(0, out_type.value, 0);
  if (failed(hr)) return fail(step_error("SetOutputType: ", hr));
  auto in_type = nv12_input_type(api, q.width, q.height, q.fps);
  if (!in_type.ok()) return fail(Hr(in_type.status.code, "build input type: " + in_type.status.message));
  hr = transform->SetInputType(0, in_type.value, 0);
  if (failed(hr)) return fail(step_error("SetInputType: ", hr));

  mft::MediaEventGeneratorPtr events;
  hr = transform->QueryEventGenerator(&events);
  if (failed(hr)) return fail(step_error("cast to event generator: ", hr));
  if (!events) return fail(Hr(E_POINTER, "cast to event generator: returned nothing"));

  hr = transform->ProcessMessage(mft::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
  if (failed(hr)) return fail(step_error("BEGIN_STREAMING: ", hr));
  hr = transform->ProcessMessage(mft::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
  if (failed(hr)) return fail(step_error("START_OF_STREAM: ", hr));

  bool preset = false, peak = false;
  // Being able to read a value is taken as support for the control; the value itself is discarded.
  // Without a codec interface both flags stay false.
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

void run_encoder(EncoderOpenRequest request) {
  auto answer = open_encoder(request);
  request.reply.send(std::move(answer));
  // The request (activation object, device, layer) goes when this returns; a
  // late answer was dropped by send().
}

bool encoder_thread_main(EncoderOpenRequest request) {
  // The request is move-only because of its ReplySender; holding it through a shared pointer keeps
  // the lambda copyable.
  auto shared = std::make_shared<EncoderOpenRequest>(std::move(request));
  auto handle = base::spawn("", 0, [shared] {
    // Moving the request out ties its contents to run_encoder's lifetime; the closure is left with
    // an empty shell.
    EncoderOpenRequest q = std::move(*shared);
    run_encoder(std::move(q));
  });
  if (!handle.ok()) return false;
  // Nobody joins this thread, so an opening that hangs cannot block the caller; the reply channel
  // is the link that remains.
  handle->detach();
  return true;
}

}  // namespace tamarin::media
