// A capture card paired with its sound input on a private PulseAudio server:
// a null source stands in for the card's input. The stream thread lists the
// server's inputs (monitors are not inputs), pairs the card by its name, and
// the audio thread records that input.

#include <gtest/gtest.h>

#include <thread>

#include "tamarin/src/sound/audio.h"
#include "tamarin/stream_thread.h"
#include "testsupport/pulse.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

TEST(SoundPairing, ACaptureCardGetsItsSoundInputAndTheAudioThreadRecordsIt) {
  testsupport::PulseServer pulse({"test_out", "card_in", "Elgato Game Capture Sound"});
  if (!pulse.ready()) GTEST_SKIP() << pulse.why_not();

  auto inputs = list_sound_inputs();
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].id, "card_in");
  EXPECT_EQ((*inputs)[0].name, "Elgato Game Capture Sound");

  // The stream thread, as the shipped program wires it.
  LogRing ring;
  StatusCell status;
  StreamThreadServices services;
  services.list_sound_inputs = [] { return list_sound_inputs(); };
  std::optional<AudioSource> chosen;
  services.run_session = [&](SessionRequest req, LastLineSink, RunningFlag, StatusCell, StartedCallback) {
    chosen = req.audio_source;
    return false;
  };
  StreamThreadInput in;
  in.pass = std::string(43, 'p');
  in.site_origin = "https://site.test";
  in.tarn_id = "tarn1";
  in.resolver = [] { return base::Result<CaptureSource>(CaptureSource(DeviceInfo{"Elgato HD60 S+", "", nullptr})); };
  in.log = new_log_sink(ring);
  in.status = status;
  in.running = std::make_shared<std::atomic<bool>>(true);
  (void)run_stream_thread(std::move(in), services);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, AudioSource(SoundInput{"card_in"}));

  // The audio thread on that input: 20 ms packets from the input's own clock.
  auto shared = std::make_shared<media::AudioShared>();
  std::mutex m;
  std::vector<int64_t> times;
  media::AudioThreadInput audio;
  audio.source = *chosen;
  audio.shared = shared;
  audio.status = status;
  audio.log = new_log_sink(ring);
  const int64_t origin = base::system_clock().perf_100ns();
  audio.origin_start = [origin] { return std::optional<int64_t>(origin); };
  audio.write = [&](std::span<const uint8_t>, int64_t us) -> base::Status {
    std::lock_guard lock(m);
    times.push_back(us);
    return {};
  };
  std::thread t([audio] { media::run_audio(audio); });
  bool enough = testsupport::eventually(
      [&] {
        std::lock_guard lock(m);
        return times.size() >= 20;
      },
      20s);
  shared->running.store(false);
  t.join();
  ASSERT_TRUE(enough) << *shared->audio_status.lock();
  // 20 ms apart, but for at most one step forward where the input's times were
  // set anew against the clock (a loaded machine hands the first data over late).
  int jumps = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] != 20'000) ++jumps;
    EXPECT_GE(times[i] - times[i - 1], 20'000) << i;
  }
  EXPECT_LE(jumps, 1);
  EXPECT_EQ(status_snapshot(status).audio,
            "the capture card only (Sending the sound coming in through your capture card.)");
  EXPECT_EQ(shared->audio_status.lock()->rfind("CaptureEndpoint on the Device clock: ", 0), 0u)
      << *shared->audio_status.lock();
}

}  // namespace
}  // namespace tamarin
