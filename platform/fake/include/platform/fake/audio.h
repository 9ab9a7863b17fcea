#pragma once
// Scripted sound capture for tests: the activation, each client call and the
// endpoint list can be made to fail with a chosen code; the test pushes
// packets, which the capture client hands out in order (each push signals the
// client's event, as the system does when a packet is ready).

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace platform::fake {

struct FakeAudioPacket {
  std::vector<uint8_t> bytes;  // interleaved samples in the initialised format; empty: no data pointer
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;
  std::optional<uint64_t> qpc_position;
};

struct FakeEndpoint {
  std::string id;
  std::optional<std::string> name;  // no value: a name that cannot be converted to text
  HRESULT item_error = S_OK;
  HRESULT id_error = S_OK;
  HRESULT name_error = S_OK;  // the property store or the property cannot be read
  HRESULT activate_error = S_OK;
};

struct AudioScript {
  // Activation.
  HRESULT activate_call_error = S_OK;  // ActivateAudioInterfaceAsync itself
  bool complete_activation = true;     // false: the handler is never called
  HRESULT result_call_error = S_OK;    // GetActivateResult itself
  HRESULT activate_result_error = S_OK;
  bool hand_back_nothing = false;
  // The audio client.
  HRESULT pcm_init_error = S_OK;    // Initialize with a 16-bit PCM format
  HRESULT float_init_error = S_OK;  // Initialize with a float format
  HRESULT event_error = S_OK;
  HRESULT mix_format_error = S_OK;
  HRESULT service_error = S_OK;
  HRESULT start_error = S_OK;
  audio::WaveFormat mix_format = audio::float32_format(48'000, 2);
  // Endpoints.
  HRESULT enumerator_error = S_OK;
  HRESULT enum_error = S_OK;
  HRESULT get_device_error = S_OK;
  std::vector<FakeEndpoint> endpoints;

  // What the fake saw.
  std::string path;
  audio::ActivationParams params;
  std::vector<audio::WaveFormat> init_formats;
  uint32_t init_flags = 0;
  int64_t init_duration = 0;
  std::string activated_endpoint;
  bool started = false;
  bool stopped = false;
};

// Made with std::make_shared: its objects keep it alive.
class FakeAudioSystem final : public audio::AudioSystem, public std::enable_shared_from_this<FakeAudioSystem> {
 public:
  explicit FakeAudioSystem(AudioScript script = {}) : script_(std::move(script)) {}

  Outcome<std::shared_ptr<audio::ActivateOperation>> activate_audio_interface_async(
      const std::string& device_path, const audio::ActivationParams& params,
      std::shared_ptr<audio::ActivateCompletionHandler> handler) override;
  Outcome<std::shared_ptr<audio::DeviceEnumerator>> create_device_enumerator() override;

  // Queues a packet for the capture client and signals its event.
  void push(FakeAudioPacket packet);
  // `count` 16-bit packets of `frames` frames each of one sample value on every
  // channel, with device and counter positions that continue without holes
  // (`ticks_per_frame` performance-counter ticks a frame; 0: no counter position).
  void push_run(int count, uint32_t frames, uint16_t channels, int16_t value, uint64_t first_position,
                uint64_t first_qpc, uint64_t ticks_per_frame);
  // After `after` more calls that succeed, the next `n` GetNextPacketSize calls
  // (or GetBuffer calls) fail with `code`.
  void fail_next_packet_size(int n, HRESULT code, int after = 0);
  void fail_get_buffer(int n, HRESULT code, int after = 0);
  // Whether every failure asked for has happened.
  bool failures_done() const;
  size_t pending() const;
  // Whether the capture has been started and not yet stopped.
  bool capturing() const;

  AudioScript script() const;
  AudioScript& edit() { return script_; }  // before the capture starts

  // For the fake's own objects.
  std::mutex& mutex() const { return m_; }
  AudioScript& locked_script() { return script_; }
  std::deque<FakeAudioPacket>& queue() { return queue_; }
  std::shared_ptr<audio::Event>& event() { return event_; }
  // With the mutex held: whether this GetNextPacketSize (GetBuffer) call fails, and how.
  std::optional<HRESULT> next_size_fault();
  std::optional<HRESULT> buffer_fault();
  std::shared_ptr<audio::AudioClient> make_client(std::string endpoint);

 private:
  mutable std::mutex m_;
  AudioScript script_;
  std::deque<FakeAudioPacket> queue_;
  std::shared_ptr<audio::Event> event_;
  struct Fault {
    int after = 0, n = 0;
    HRESULT code = S_OK;
    std::optional<HRESULT> take() {
      if (n <= 0) return std::nullopt;
      if (after > 0) {
        --after;
        return std::nullopt;
      }
      --n;
      return code;
    }
  };
  Fault next_size_fault_, buffer_fault_;
};

}  // namespace platform::fake
