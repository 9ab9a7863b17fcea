#pragma once
// Sound capture: process loopback (the sound one process tree plays), capture
// endpoints (sound inputs) and the audio and capture clients that read them.
//
// The shape follows the calls a capture thread makes: an activation that
// completes asynchronously and hands back an audio client; Initialize with a
// wave format and stream flags; an auto-reset event the client signals when a
// packet is ready; a capture client that gives packets one at a time with
// their device position and their performance-counter position.
//
// The Linux backend is a PulseAudio client (it serves PipeWire desktops as
// well, through their PulseAudio server):
// - process loopback records the sink inputs whose process (the server's
//   `pipewire.sec.pid` where there is one and it is not the server's own
//   PulseAudio relay, else `application.process.id` of the sink input or of
//   its client) is the target process or one of its
//   descendants, each through its sink's monitor restricted to that sink
//   input, folded to the client's channels at the level it was played, and
//   mixes them; sink inputs that appear later are picked up and ones that go
//   away are dropped;
// - when the server goes away (or an input is unplugged) the calls fail until
//   it is back; the backend reconnects by itself and carries on with the same
//   client, the first packet after the gap flagged as a discontinuity;
// - the capture endpoints are the sources that are not monitors (id = the
//   source's name, friendly name = its description).
// Clients hand out 16-bit PCM at 48,000 Hz (the loopback records 32-bit float
// in each sink's own channel map and folds it). Performance-counter
// positions are in 100-ns units of the monotonic clock (frequency 10,000,000).
// platform/fake/audio.h is a scripted double.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/status.h"

namespace platform::audio {

// ---- codes ------------------------------------------------------------------

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014u);
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001u);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);

// ---- formats and flags ----------------------------------------------------------

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

struct WaveFormat {
  uint16_t format_tag = WAVE_FORMAT_PCM;
  uint16_t channels = 2;
  uint32_t samples_per_sec = 48'000;
  uint32_t avg_bytes_per_sec = 192'000;
  uint16_t block_align = 4;
  uint16_t bits_per_sample = 16;
  uint16_t cb_size = 0;
  bool operator==(const WaveFormat&) const = default;
};

// 16-bit PCM and 32-bit float formats with their derived fields filled in.
WaveFormat pcm16_format(uint32_t rate, uint16_t channels);
WaveFormat float32_format(uint32_t rate, uint16_t channels);

enum class ShareMode : uint8_t { Shared = 0, Exclusive = 1 };

constexpr uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;

constexpr uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// ---- the event ---------------------------------------------------------------------

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;

// An auto-reset event, not signalled at first: a wait that sees it signalled
// clears it.
class Event {
 public:
  static std::shared_ptr<Event> create() { return std::make_shared<Event>(); }
  void set();
  // WAIT_OBJECT_0 when it was signalled within `timeout`, else WAIT_TIMEOUT.
  uint32_t wait(std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// ---- clients ---------------------------------------------------------------------------

// One packet as GetBuffer hands it out. `data` stays valid until ReleaseBuffer.
struct CaptureBuffer {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;
  std::optional<uint64_t> qpc_position;  // performance-counter ticks of the first frame
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual Outcome<uint32_t> get_next_packet_size() = 0;
  // The next packet; zero frames (AUDCLNT_S_BUFFER_EMPTY) when none is waiting.
  virtual Outcome<CaptureBuffer> get_buffer() = 0;
  // Gives back the packet of the last GetBuffer: all of its frames, or 0.
  virtual Hr release_buffer(uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // `buffer_duration` and `periodicity` in 100-ns units.
  virtual Hr initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration, int64_t periodicity,
                        const WaveFormat& format) = 0;
  virtual Hr set_event_handle(std::shared_ptr<Event> event) = 0;
  // The format the engine mixes in (for an endpoint: what Initialize should be given).
  virtual Outcome<WaveFormat> get_mix_format() = 0;
  // GetService(IAudioCaptureClient).
  virtual Outcome<std::shared_ptr<CaptureClient>> get_capture_client() = 0;
  virtual Hr start() = 0;
  virtual Hr stop() = 0;
};

// ---- process loopback activation -------------------------------------------------------

constexpr const char* kProcessLoopbackPath = "VAD\\Process_Loopback";

constexpr uint32_t AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0;
constexpr uint32_t AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1;
constexpr uint32_t PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0;
constexpr uint32_t PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1;

struct ActivationParams {
  uint32_t activation_type = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  uint32_t target_process_id = 0;
  uint32_t loopback_mode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
};

class ActivateCompletionHandler {
 public:
  virtual ~ActivateCompletionHandler() = default;
  // Called once, on any thread, when the activation has finished.
  virtual void activate_completed() = 0;
};

// What GetActivateResult gives: the call's own status, the activation's result
// and the interface (null when none was handed back).
struct ActivateResult {
  Hr call;
  Hr activate;
  std::shared_ptr<AudioClient> client;
};

class ActivateOperation {
 public:
  virtual ~ActivateOperation() = default;
  // E_ILLEGAL_METHOD_CALL in `call` while the activation has not completed.
  virtual ActivateResult get_activate_result() = 0;
};

// ---- capture endpoints -----------------------------------------------------------------

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Outcome<std::string> get_id() = 0;
  // The friendly name through the property store: a failure when the store or
  // the property cannot be read; no value when it cannot be converted to text.
  virtual Outcome<std::optional<std::string>> friendly_name() = 0;
  virtual Outcome<std::shared_ptr<AudioClient>> activate() = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual Outcome<uint32_t> count() = 0;
  virtual Outcome<std::shared_ptr<Endpoint>> item(uint32_t index) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The active capture endpoints (EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE)).
  virtual Outcome<std::shared_ptr<EndpointCollection>> enum_capture_endpoints() = 0;
  // E_NOTFOUND for an id no endpoint has.
  virtual Outcome<std::shared_ptr<Endpoint>> get_device(const std::string& id) = 0;
};

// ---- the system ------------------------------------------------------------------------

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual Outcome<std::shared_ptr<ActivateOperation>> activate_audio_interface_async(
      const std::string& device_path, const ActivationParams& params,
      std::shared_ptr<ActivateCompletionHandler> handler) = 0;
  // CoCreateInstance(MMDeviceEnumerator).
  virtual Outcome<std::shared_ptr<DeviceEnumerator>> create_device_enumerator() = 0;
};

// The PulseAudio backend; `clock` gives the performance-counter positions
// (null: the system clock). The backend's lines about the server (lost,
// back) go to `notes` (null: to stderr, after "sound: ").
std::shared_ptr<AudioSystem> pulse_audio_system(std::shared_ptr<const base::Clock> clock = nullptr,
                                                std::function<void(const std::string&)> notes = nullptr);

}  // namespace platform::audio
