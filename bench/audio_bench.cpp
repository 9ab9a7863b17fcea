// The audio thread's cost per second of sound: a private sound server
// (PulseAudio, then PipeWire), a "game" whose process tree plays one or three
// steady tones (one sink input each) to a stereo sink, or one to a 5.1 sink,
// and the real audio thread capturing the tree (the recordings folded and
// mixed on the backend's main loop), encoding Opus and packetising it through
// a real audio track writer whose packets are dropped. Reported per run:
//   thread_cpu_ms_per_s   the audio thread's own CPU per second of sound
//   process_cpu_ms_per_s  the whole process's CPU per second of sound (the
//                         audio thread plus the PulseAudio client's main loop,
//                         which does the recording and the mixing)
//   packets               Opus packets written (50 a second of sound)
// and, alone, the fold of a 5.1 recording into stereo:
//   downmix_cpu_ms_per_s  CPU per second of 5.1 sound
//
//   audio_bench [SECONDS]   (default 10)

#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/audio_pulse_downmix.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/src/sound/audio.h"
#include "testsupport/pulse.h"

namespace {

using namespace std::chrono_literals;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

int run(testsupport::PulseServer& pulse, int inputs, double seconds, const std::string& sink) {
  // One shell whose children play `inputs` tones at once.
  std::string line;
  for (int i = 0; i < inputs; ++i)
    line +=
        "(" +
        testsupport::PulseServer::player_line(pulse.write_tone(300 + 200 * i, 6000, "t" + std::to_string(i)), sink) +
        ") & ";
  line += "wait";
  testsupport::Child::Options opts;
  opts.env = pulse.env();
  testsupport::Child game({"sh", "-c", line}, opts);
  std::this_thread::sleep_for(1s);  // the players connect

  auto counters = tamarin::make_publish_counters();
  auto writer = std::make_shared<tamarin::RtpTrackWriter>(tamarin::make_audio_writer(
      std::make_shared<rtc::StaticRtpTrack>(tamarin::opus_capability(), tamarin::kAudioTrackId, tamarin::kStreamId),
      0x12345678, counters));
  writer->outlet = [](rtc::RtpBatch& batch) { return rtc::RtpBatchWrite{batch.size(), {}}; };

  auto shared = std::make_shared<tamarin::media::AudioShared>();
  tamarin::media::AudioThreadInput in;
  in.source = tamarin::GameProcess{static_cast<uint32_t>(game.pid())};
  in.shared = shared;
  const int64_t origin = base::system_clock().perf_100ns();
  in.origin_start = [origin] { return std::optional<int64_t>(origin); };
  in.write = [writer](std::span<const uint8_t> b, int64_t us) { return write_audio_frame_now(*writer, b, us); };
  in.log = tamarin::LogSink([](std::string) {});

  double thread_ms = 0;
  double before = process_cpu_ms();
  std::thread t([&] {
    double start = thread_cpu_ms();
    tamarin::media::run_audio(in);
    thread_ms = thread_cpu_ms() - start;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared->running.store(false);
  t.join();
  double process_ms = process_cpu_ms() - before;
  std::string status = *shared->audio_status.lock();
  uint64_t packets = counters->audio_packets.load();
  double sound_seconds = double(packets) * 0.020;
  if (packets == 0) {
    std::fprintf(stderr, "no packets: %s\n", status.c_str());
    return 1;
  }
  std::printf("  sink=%s sink_inputs=%d thread_cpu_ms_per_s=%.3f process_cpu_ms_per_s=%.3f packets=%llu\n    %s\n",
              sink.c_str(), inputs, thread_ms / sound_seconds, process_ms / sound_seconds,
              static_cast<unsigned long long>(packets), status.c_str());
  return 0;
}

// The fold alone: 5.1 float frames (a true 5.1 stream, every channel kept) into stereo.
void downmix_alone() {
  pa_channel_map surround;
  pa_channel_map_parse(&surround, "front-left,front-right,rear-left,rear-right,front-center,lfe");
  platform::audio::pulse::Downmix d(surround, surround, 2, false);
  std::vector<float> in(480 * 6);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(double(i) * 0.01)) * 0.5f;
  std::vector<int16_t> out;
  out.reserve(480 * 2);
  const int fragments = 100 * 60;  // one minute of sound in 10 ms fragments
  double start = thread_cpu_ms();
  long long sum = 0;
  for (int f = 0; f < fragments; ++f) {
    out.clear();
    d.apply(in.data(), 480, out);
    sum += out[size_t(f) % out.size()];
  }
  double ms = thread_cpu_ms() - start;
  std::printf("downmix 5.1 -> stereo: downmix_cpu_ms_per_s=%.4f (checksum %lld)\n", ms / 60.0, sum);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  downmix_alone();
  int rc = 0;
  for (auto kind : {testsupport::PulseServer::Kind::PulseAudio, testsupport::PulseServer::Kind::PipeWire}) {
    const char* name = kind == testsupport::PulseServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
    testsupport::PulseServer::Options o;
    o.kind = kind;
    testsupport::PulseServer pulse(o);
    if (!pulse.ready() || !pulse.add_sink("surround", "front-left,front-right,rear-left,rear-right,front-center,lfe")) {
      std::fprintf(stderr, "%s: %s\n", name, pulse.why_not().c_str());
      rc = 1;
      continue;
    }
    std::printf("%s\n", name);
    for (int inputs : {1, 3}) rc |= run(pulse, inputs, seconds, "test_out");
    rc |= run(pulse, 1, seconds, "surround");
  }
  return rc;
}
