/*
 * Lists the sound capture endpoints as id and name pairs, through the caller's audio system or a
 * PulseAudio one made for the call. Failing to reach the list or its count returns an error, while
 * a single endpoint that can't be fetched or gives no id is left out.
 */
#include "platform/audio.h"
#include "tamarin/src/encode/mft.h"
#include "tamarin/stream_thread.h"

namespace tamarin {

base::Result<std::vector<SoundEndpoint>> list_sound_inputs(platform::audio::AudioSystem* system) {
  std::shared_ptr<platform::audio::AudioSystem> own;
  if (!system) {
    own = platform::audio::pulse_audio_system();
    system = own.get();
  }
  auto enumerator = system->create_device_enumerator();
  if (!enumerator.ok() || !enumerator.value) return base::Error(media::error_text(enumerator.status));
  auto endpoints = enumerator.value->enum_capture_endpoints();
  if (!endpoints.ok() || !endpoints.value) return base::Error(media::error_text(endpoints.status));
  auto count = endpoints.value->count();
  if (!count.ok()) return base::Error(media::error_text(count.status));
  std::vector<SoundEndpoint> out;
  for (uint32_t i = 0; i < count.value; ++i) {
    auto endpoint = endpoints.value->item(i);
    if (!endpoint.ok() || !endpoint.value) continue;
    auto id = endpoint.value->get_id();
    if (!id.ok()) continue;
    auto name = endpoint.value->friendly_name();
    SoundEndpoint e;
    e.id = id.value;
    // The number is the endpoint's place in the full list, skipped ones included: index 1 gives
    // "sound input 2". A successful call without a name leaves it empty.
    if (!name.ok())
      e.name = "sound input " + std::to_string(i + 1);
    else
      e.name = name.value.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tamarin
