// Opening the audio thread's sound source.

#include <string>

#include "platform/process.h"
#include "tamarin/src/encode/mft.h"
#include "tamarin/src/sound/audio_capture.h"

namespace tamarin::media {

namespace {

namespace au = platform::audio;
using platform::Hr;

constexpr int64_t kBufferDuration = 2'000'000;  // 200 ms in 100-ns units

// Signals the activation's event when the activation completes.
class CompletionHandler final : public au::ActivateCompletionHandler {
 public:
  explicit CompletionHandler(std::shared_ptr<au::Event> e) : e_(std::move(e)) {}
  void activate_completed() override { e_->set(); }

 private:
  // Shared, so a completion that arrives after start_game() has stopped waiting still finds a live
  // event to set.
  std::shared_ptr<au::Event> e_;
};

// Initialize for loopback in 16-bit PCM or 32-bit float, and the event.
base::Result<std::shared_ptr<au::Event>> init_loopback_client(au::AudioClient& client, bool use_float) {
  // Both formats are 48,000 Hz stereo, which start_game() repeats in the capture's `rate` and
  // `channels`; the two places must agree.
  au::WaveFormat f = use_float ? au::float32_format(48'000, 2) : au::pcm16_format(48'000, 2);
  auto event = au::Event::create();
  Hr st =
      client.initialize(au::ShareMode::Shared, au::AUDCLNT_STREAMFLAGS_LOOPBACK | au::AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                        kBufferDuration, 0, f);
  if (!st.is_ok()) return base::Error(error_text(st));
  // The client was initialised for event callbacks, so it gets its event here, before the caller
  // starts it.
  st = client.set_event_handle(event);
  if (!st.is_ok()) return base::Error(error_text(st));
  return event;
}

}  // namespace

// The name goes into the status and the summary, the label and the sentence into the log line, and
// the sentence also into the snapshot.
const char* scope_name(AudioScope s) {
  return s == AudioScope::GameProcessTree ? "GameProcessTree" : "CaptureEndpoint";
}
const char* scope_label(AudioScope s) {
  return s == AudioScope::GameProcessTree ? "the game only" : "the capture card's sound input";
}
const char* scope_sentence(AudioScope s) {
  return s == AudioScope::GameProcessTree ? kGameScopeSentence : kCardScopeSentence;
}
const char* clock_name(AudioClock c) {
  return c == AudioClock::Device ? "Device" : c == AudioClock::Counted ? "Counted" : "Undecided";
}

// Checks that the process exists, activates loopback on its tree, settles a format and starts the
// client last. A returned capture is therefore already running, and the caller has to stop it; a
// failing step returns its error text instead.
Started start_game(uint32_t pid, const AudioThreadInput& in, au::AudioSystem& system) {
  bool running = in.process_is_running ? in.process_is_running(pid) : platform::process_is_running(pid);
  if (!running) return StartFailure{"there is no process " + std::to_string(pid) + " to capture audio from"};
  au::ActivationParams params;
  params.activation_type = au::AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.target_process_id = pid;
  params.loopback_mode = au::PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  // The activation finishes through the handler, which sets this event. The wait lasts at most
  // `activation_wait`, and its outcome is ignored because the result fetched afterwards decides
  // success.
  auto done = au::Event::create();
  auto handler = std::make_shared<CompletionHandler>(done);
  auto op = system.activate_audio_interface_async(au::kProcessLoopbackPath, params, handler);
  if (!op.ok() || !op.value)
    return StartFailure{"ActivateAudioInterfaceAsync(process loopback): " + error_text(op.status)};
  (void)done->wait(in.activation_wait);
  done.reset();
  au::ActivateResult r = op.value->get_activate_result();
  // Three separate checks follow: fetching the result, the activation itself, and whether a client
  // came back.
  if (!r.call.is_ok()) return StartFailure{error_text(r.call)};
  if (!r.activate.is_ok())
    return StartFailure{"the process loopback activation itself failed: " + error_text(r.activate)};
  if (!r.client) return StartFailure{"activation succeeded and handed back nothing"};

  AudioCapture cap;
  cap.target = pid;
  cap.client = r.client;
  // 16-bit PCM is tried first, then float on the same client. `is_float` has to follow that
  // choice, since it tells drain() whether to convert samples or copy them. If both fail, the
  // second error is the one reported.
  auto event = init_loopback_client(*cap.client, false);
  if (!event.ok()) {
    cap.is_float = true;
    event = init_loopback_client(*cap.client, true);
    if (!event.ok()) return StartFailure{event.error().message};
  }
  cap.event = *event;
  auto service = cap.client->get_capture_client();
  if (!service.ok() || !service.value) return StartFailure{error_text(service.status)};
  cap.capture = service.value;
  if (Hr st = cap.client->start(); !st.is_ok()) return StartFailure{error_text(st)};
  cap.scope = AudioScope::GameProcessTree;
  cap.rate = 48'000;
  cap.channels = 2;
  return cap;
}

Started start_input(const std::string& id, au::AudioSystem& system) {
  auto fail = [](const Hr& st) { return StartFailure{error_text(st)}; };
  auto enumerator = system.create_device_enumerator();
  if (!enumerator.ok() || !enumerator.value) return fail(enumerator.status);
  auto device = enumerator.value->get_device(id);
  if (!device.ok() || !device.value) return fail(device.status);
  auto client = device.value->activate();
  if (!client.ok() || !client.value) return fail(client.status);
  AudioCapture cap;
  cap.client = client.value;
  auto mix = cap.client->get_mix_format();
  if (!mix.ok()) return fail(mix.status);
  // Decides how buffer_samples() reads the data: four bytes a sample when set, two otherwise.
  // Either a 32-bit width or the float tag is enough.
  cap.is_float = mix.value.bits_per_sample == 32 || mix.value.format_tag == au::WAVE_FORMAT_IEEE_FLOAT;
  // Rate and channels come from the device here, so they need not be the 48,000 and 2 of the game
  // path.
  cap.rate = mix.value.samples_per_sec;
  cap.channels = mix.value.channels;
  cap.event = au::Event::create();
  Hr st = cap.client->initialize(au::ShareMode::Shared, au::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0,
                                 mix.value);
  if (!st.is_ok()) return fail(st);
  if (st = cap.client->set_event_handle(cap.event); !st.is_ok()) return fail(st);
  auto service = cap.client->get_capture_client();
  if (!service.ok() || !service.value) return fail(service.status);
  cap.capture = service.value;
  // Started last, once the format, the event and the capture service are in place, so no earlier
  // failure leaves a running client behind.
  if (st = cap.client->start(); !st.is_ok()) return fail(st);
  cap.scope = AudioScope::CaptureEndpoint;
  return cap;
}

}  // namespace tamarin::media
