#pragma once
// The H.264 encoder transforms of platform/mf.h, enumerated as the adapter's
// hardware encoders (on Linux: software x264 and OpenH264 standing in for them):
// finding them (global list, list scoped to one adapter, counts for reports;
// mft_discovery.cpp) and driving one once chosen: opening it on an encoder
// thread of its own with its reply channel (mft_open.cpp), handing it NV12
// frames, polling its events, pulling encoded access units, setting new types
// and restarting it (mft_drive.cpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mf.h"
#include "platform/status.h"

namespace tamarin::media {

namespace mft = platform::mft;
using platform::HRESULT;
using platform::Outcome;

// ---- errors ----

// An error as the report shows it: "message (0x80004005)", or the code alone
// when the message is empty.
std::string error_text(const platform::Hr& s);
// A failing platform call: the code with the system's message for it.
platform::Hr mf_error(HRESULT hr);
// "label: " + the underlying message, keeping the code.
platform::Hr step_error(const char* label, HRESULT hr);
// "0x" and eight lower-case hex digits.
std::string hex_lower(uint32_t v);

// ---- the encoding device ----

// The graphics adapter of a device: its description and LUID.
struct AdapterIdentity {
  std::string description;
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
};

// The Direct3D device an encoder works on, as the encoder needs it: the
// reference the device manager holds, the adapter it belongs to, and NV12
// render-target textures made on it.
class EncodeDevice {
 public:
  virtual ~EncodeDevice() = default;
  virtual mft::DeviceRef device_ref() const = 0;
  virtual Outcome<AdapterIdentity> device_adapter() const = 0;
  virtual Outcome<mft::SurfacePtr> new_nv12_texture(uint32_t width, uint32_t height) const = 0;
};
using EncodeDevicePtr = std::shared_ptr<const EncodeDevice>;

// ---- discovery ----

struct EncoderCandidate {
  std::string name;
  std::optional<uint32_t> adapter_luid;
  std::optional<mft::Guid> clsid;
  uint32_t index = 0;
  mft::ActivatePtr activate;  // one reference, dropped with the candidate
};

struct EncoderInfo {
  std::string name;
  std::optional<uint32_t> adapter_luid;
  std::optional<mft::Guid> clsid;
  uint32_t index = 0;
};

EncoderCandidate candidate_from_activate(const mft::ActivatePtr& activate, uint32_t index);
std::vector<EncoderCandidate> collect_candidates(const std::vector<mft::ActivatePtr>& array);

// The global, sorted list of hardware H.264 encoders. A candidate's name is the
// transform's friendly name in UTF-8 (platform::narrow), or "encoder <n>".
Outcome<std::vector<EncoderCandidate>> list_h264_encoders(mft::Api& api);
// The hardware H.264 encoders of one adapter (unsorted).
Outcome<std::vector<EncoderCandidate>> list_adapter_h264_encoders(mft::Api& api, uint32_t luid_low, int32_t luid_high);
// Hardware encoders for any output subtype, without their activation objects.
Outcome<std::vector<EncoderInfo>> list_hardware_encoders(mft::Api& api, const mft::Guid& subtype);

// ---- the opened encoder ----

struct OpenedEncoder {
  mft::TransformPtr transform;
  mft::MediaEventGeneratorPtr events;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_bps = 0;
  bool device_manager_accepted = false;
  bool preset_control = false;
  bool peak_control = false;
  // The layer the transform came from (builds its media types and samples).
  std::shared_ptr<mft::Api> api;
};

struct EncodedOutput {
  std::vector<uint8_t> bytes;
  int64_t sample_time = 0;
  bool clean_point = false;
};

struct EncoderEvent {
  uint32_t type = 0;
  HRESULT status = 0;
};

// Two seconds of frames, at least 30: 15 fps gives 30, 16 gives 32, 60 gives 120.
uint32_t gop_for(uint32_t fps);
// 10,000,000 / max(fps, 1).
int64_t frame_duration_100ns(uint32_t fps);

// ---- the one-shot answer channel ----

// Carries exactly one answer from the encoder thread. Whichever side goes last
// releases what is left: an answer that arrives after the receiver gave up is
// dropped at once, which releases its transform.
class OpenReply {
 public:
  using Answer = Outcome<OpenedEncoder>;
  enum class Wait { Answered, Closed, TimedOut };

  void send(Answer a);
  void sender_gone();
  void receiver_gone();
  // Waits until `deadline` for the answer.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, Answer* out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

// The sending end: dropping it without sending closes the channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<OpenReply> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() {
    if (ch_) ch_->sender_gone();
  }
  void send(OpenReply::Answer a) {
    if (ch_) ch_->send(std::move(a));
    ch_.reset();
  }

 private:
  std::shared_ptr<OpenReply> ch_;
};

struct EncoderOpenRequest {
  ReplySender reply;
  mft::ActivatePtr activate;
  mft::DeviceRef device;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_bps = 0;
  std::shared_ptr<mft::Api> api;
};

// The body of the encoder thread: opens the transform, sends one answer,
// releases everything it was given.
void run_encoder(EncoderOpenRequest request);
// Starts run_encoder on a detached thread. False when no thread could be made
// (the request is dropped, which closes the channel).
bool encoder_thread_main(EncoderOpenRequest request);

Outcome<mft::MediaTypePtr> h264_output_type(mft::Api& api, uint32_t width, uint32_t height, uint32_t fps,
                                            uint32_t bitrate);
Outcome<mft::MediaTypePtr> nv12_input_type(mft::Api& api, uint32_t width, uint32_t height, uint32_t fps);

platform::Hr set_encoder_types(mft::Api& api, mft::Transform& transform, uint32_t width, uint32_t height, uint32_t fps,
                               uint32_t bitrate);
void begin_streaming(mft::Transform& transform);
platform::Hr submit_frame(mft::Api& api, mft::Transform& transform, uint32_t fps, const mft::SurfacePtr& texture,
                          int64_t sample_time);
// Nothing pending, an event, or the error.
Outcome<std::optional<EncoderEvent>> poll_encoder_event(mft::MediaEventGenerator& events);
// Nothing, one access unit, or the error of reading a produced sample. The copy
// of the bytes is made into `reuse` (its capacity kept), so a caller that hands
// back the previous output's vector allocates nothing for the next one.
Outcome<std::optional<EncodedOutput>> pull_encoder_output(mft::Transform& transform, std::vector<uint8_t> reuse = {});
platform::Hr restart_encoder(OpenedEncoder& encoder);

}  // namespace tamarin::media
