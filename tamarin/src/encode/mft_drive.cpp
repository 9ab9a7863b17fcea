// Driving an opened encoder: new types, frames in, events and access units out,
// and the restart.

#include "tamarin/src/encode/mft.h"

namespace tamarin::media {

using platform::E_POINTER;
using platform::failed;
using platform::Hr;
using platform::succeeded;

// Runs an encoder that is already open. The caller polls events to learn when the transform wants
// a frame or has output, then calls submit_frame or pull_encoder_output to match. A restart stops
// the stream, empties the event queue, and goes through set_encoder_types and begin_streaming
// again. Setting types stops at the first failure, which can leave a new output type without its
// input type; a refused GOP length is ignored.
Hr set_encoder_types(mft::Api& api, mft::Transform& transform, uint32_t width, uint32_t height, uint32_t fps,
                     uint32_t bitrate) {
  auto out_type = h264_output_type(api, width, height, fps, bitrate);
  if (!out_type.ok()) return out_type.status;
  // The output type goes first because H.264 encoder transforms work out which input types they
  // accept from it.
  HRESULT hr = transform.SetOutputType(0, out_type.value, 0);
  if (failed(hr)) return mf_error(hr);
  auto in_type = nv12_input_type(api, width, height, fps);
  if (!in_type.ok()) return in_type.status;
  hr = transform.SetInputType(0, in_type.value, 0);
  if (failed(hr)) return mf_error(hr);
  mft::CodecApiPtr codec;
  if (succeeded(transform.QueryCodecApi(&codec)) && codec)
    codec->SetValue(mft::CODECAPI_AVEncMPVGOPSize, mft::Variant::ui4(gop_for(fps)));
  return Hr::ok();
}

// Replies to both messages are ignored here, whereas open_encoder treats a failure of either as
// fatal.
void begin_streaming(mft::Transform& transform) {
  transform.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
  transform.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
}

Hr submit_frame(mft::Api& api, mft::Transform& transform, uint32_t fps, const mft::SurfacePtr& texture,
                int64_t sample_time) {
  mft::MediaBufferPtr buffer;
  // The buffer refers to the texture instead of copying its pixels, so the texture must stay
  // unchanged until the encoder has finished with it.
  HRESULT hr = api.MFCreateDXGISurfaceBuffer(texture, 0, false, &buffer);
  if (failed(hr)) return mf_error(hr);
  if (!buffer) return Hr(E_POINTER, "MFCreateDXGISurfaceBuffer returned nothing");
  mft::SamplePtr sample;
  hr = api.MFCreateSample(&sample);
  if (failed(hr)) return mf_error(hr);
  if (!sample) return Hr(E_POINTER, "MFCreateSample returned nothing");
  if (failed(hr = sample->AddBuffer(buffer))) return mf_error(hr);
  if (failed(hr = sample->SetSampleTime(sample_time))) return mf_error(hr);
  if (failed(hr = sample->SetSampleDuration(frame_duration_100ns(fps)))) return mf_error(hr);
  if (failed(hr = transform.ProcessInput(0, sample, 0))) return mf_error(hr);
  return Hr::ok();
}

Outcome<std::optional<EncoderEvent>> poll_encoder_event(mft::MediaEventGenerator& events) {
  Outcome<std::optional<EncoderEvent>> r;
  mft::MediaEventPtr event;
  HRESULT hr = events.GetEvent(mft::MF_EVENT_FLAG_NO_WAIT, &event);
  // An empty queue is success with no value, so callers must test both the status and the
  // optional.
  if (hr == mft::MF_E_NO_EVENTS_AVAILABLE) return r;
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  if (!event) {
    r.status = Hr(E_POINTER, "GetEvent returned nothing");
    return r;
  }
  EncoderEvent e;
  hr = event->GetType(&e.type);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  // This is the status the event itself carries, apart from r.status: a failed event arrives as a
  // successful poll with e.status set. An unreadable one counts as 0.
  if (failed(event->GetStatus(&e.status))) e.status = 0;
  r.value = e;
  return r;
}

Outcome<std::optional<EncodedOutput>> pull_encoder_output(mft::Transform& transform, std::vector<uint8_t> reuse) {
  Outcome<std::optional<EncodedOutput>> r;
  mft::OutputDataBuffer buffer;
  uint32_t status = 0;
  HRESULT hr = transform.ProcessOutput(0, &buffer, 1, &status);
  // A ProcessOutput failure of whatever kind reads as "nothing yet"; errors are reported only once
  // a sample exists. `reuse` has not been taken at this point, so its storage is freed on return.
  if (failed(hr) || !buffer.sample) return r;
  mft::SamplePtr sample = std::move(buffer.sample);
  EncodedOutput out;
  out.bytes = std::move(reuse);
  if (failed(sample->GetSampleTime(&out.sample_time))) out.sample_time = 0;
  uint32_t clean = 0;
  out.clean_point = succeeded(sample->GetUINT32(mft::MFSampleExtension_CleanPoint, &clean)) && clean != 0;
  mft::MediaBufferPtr contiguous;
  // A sample may hold several buffers; joining them lets one Lock cover the whole access unit.
  hr = sample->ConvertToContiguousBuffer(&contiguous);
  if (failed(hr) || !contiguous) {
    r.status = failed(hr) ? mf_error(hr) : Hr(E_POINTER, "ConvertToContiguousBuffer returned nothing");
    return r;
  }
  uint8_t* data = nullptr;
  size_t length = 0;
  hr = contiguous->Lock(&data, nullptr, &length);
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  // The copy has to be finished before Unlock, after which `data` is no longer valid.
  out.bytes.assign(data, data + length);
  hr = contiguous->Unlock();
  contiguous.reset();
  sample.reset();  // the transform may hand its sample out again
  if (failed(hr)) {
    r.status = mf_error(hr);
    return r;
  }
  r.value = std::move(out);
  return r;
}

Hr restart_encoder(OpenedEncoder& e) {
  mft::Transform& t = *e.transform;
  t.ProcessMessage(mft::MFT_MESSAGE_COMMAND_FLUSH, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  // Bounded so that an event source that never runs dry cannot hold the thread.
  for (int i = 0; i < 100000; ++i) {
    // Events left from the old stream would otherwise be taken for requests of the new one. An
    // error ends the draining and is not reported.
    auto ev = poll_encoder_event(*e.events);
    if (!ev.ok() || !ev.value) break;
  }
  // The status is held back until streaming has begun again, so refused types are reported on an
  // encoder that has still received both start messages.
  Hr s = set_encoder_types(*e.api, t, e.width, e.height, e.fps, e.bitrate_bps);
  begin_streaming(t);
  return s;
}

}  // namespace tamarin::media
