// A whole session through the real encoders and the real WebRTC stack to a far
// end of our own stack on 127.0.0.1 that runs in a child process (so only the
// engine is measured; the site is answered in-process). The source is the test
// pattern (its mode is fixed at 1280x720 at 60 frames a second) or an X window
// of the benchmark's own on a private X server, painted 60 times a second by a
// child process, at the size given. Arguments: seconds streamed, source (0
// pattern, 1 window), window height (720 or 1080). Reported per run:
//   latency_p50_ms / latency_p95_ms  capture time to the last RTP packet of the unit
//                                    written (the capture origin is taken as the
//                                    moment the RTCP task starts, within microseconds
//                                    of the session's own reading)
//   cpu_ms_per_frame                 the process's CPU from going live to the stop / frames sent
//   start_to_live_ms                 run_session entered to the started callback
//   frames                           access units sent

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "far_end.h"
#include "platform/fake/net.h"
#include "platform/fake/x11_client.h"
#include "platform/net.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish_stack.h"
#include "tamarin/session.h"
#include "testsupport/support.h"
#include "timed_stack.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void BM_Session(benchmark::State& state) {
  const bool window = state.range(1) != 0;
  const int height = state.range(2) == 1080 ? 1080 : 720;
  const int width = height == 1080 ? 1920 : 1280;
  std::unique_ptr<testsupport::Xvfb> xvfb;
  bench::Proc painter;
  int64_t window_id = 0;
  if (window) {
    xvfb = std::make_unique<testsupport::Xvfb>("1920x1080x24");
    if (!xvfb->ok()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    painter =
        bench::spawn({bench::self_exe(), "--paint", std::to_string(width), std::to_string(height)}, xvfb->display());
    window_id = std::atoll(bench::read_line(painter.out).c_str());
  }
  for (auto _ : state) {
    rtc::Settings settings;
    settings.addresses = platform::net::loopback_addresses();
    bench::FarEnd far;
    auto answer = [&](const std::string& offer) { return far.answer(offer); };

    std::vector<double> latencies;
    std::mutex mu;
    tamarin::SessionServices sv;
    sv.rtc_settings = settings;
    sv.publishing = [&] {
      return std::make_unique<bench::TimedStack>(tamarin::session::webrtc_publish_stack(settings), &latencies, &mu);
    };
    sv.post = [&](tamarin::SignalClient&, const Json& body) -> base::Result<Json> {
      std::string op = body.value("op", "");
      if (op == "redeem") return Json{{"lease", "l"}, {"publishId", "p"}, {"roomId", "r"}};
      if (op == "create" || op == "publish")
        return Json{{"answer", {{"sdp", answer(body["offer"]["sdp"].get<std::string>())}}}};
      return Json::object();
    };
    sv.heartbeat = [](tamarin::HeartbeatJob job, tamarin::HeartbeatWaker w, std::chrono::milliseconds) {
      while (job.heartbeat_running->load()) w.sleep_for(100ms);
    };

    tamarin::SessionRequest req;
    req.source_label = window ? "the benchmark's window" : "the test pattern";
    req.pass = std::string(43, 'b');
    req.site_origin = "https://127.0.0.1:9";
    if (window) {
      tamarin::WindowInfo info;
      info.exe_path = "/proc/" + std::to_string(painter.pid) + "/exe";
      info.hwnd = static_cast<platform::windows::HWND>(window_id);
      info.pid = uint32_t(painter.pid);
      info.width = width;
      info.height = height;
      req.source = info;
    } else {
      req.source = tamarin::TestPattern{};
    }
    req.audio_source = tamarin::NoSoundInput{};
    auto running = std::make_shared<std::atomic<bool>>(true);
    tamarin::StatusCell status;
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<double> live_ms{0}, cpu_at_live{0};
    std::atomic<double> cpu_at_stop{0};
    std::atomic<uint64_t> frames_at_stop{0};
    std::thread stopper([&] {
      while (live_ms.load() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
      cpu_at_stop = cpu_ms();  // the teardown is not the stream's
      frames_at_stop = tamarin::status_snapshot(status).sent_frames;
      running->store(false);
    });
    tamarin::LastLineSink log{tamarin::LogSink([](std::string) {})};
    tamarin::run_session(
        std::move(req), log, running, status,
        [&] {
          cpu_at_live = cpu_ms();
          live_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        },
        sv);
    stopper.join();
    double cpu = cpu_at_stop.load() - cpu_at_live.load();
    double frames = static_cast<double>(frames_at_stop.load());
    state.counters["frames"] = frames;
    state.counters["latency_p50_ms"] = bench::percentile(latencies, 0.5);
    state.counters["latency_p95_ms"] = bench::percentile(latencies, 0.95);
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu / frames : 0;
    state.counters["start_to_live_ms"] = live_ms.load();
  }
  if (window) bench::finish(painter);
}

BENCHMARK(BM_Session)
    ->Args({10'000, 0, 720})
    ->Args({10'000, 1, 720})
    ->Args({10'000, 1, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--far") return bench::run_far_end();
  if (argc >= 4 && std::string(argv[1]) == "--paint") return bench::run_painter(std::atoi(argv[2]), std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
