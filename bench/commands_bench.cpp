// Costs of the page commands the page polls: the stream status, the process
// figures and the diagnostics report with a full log ring and six viewers.

#include <benchmark/benchmark.h>

#include "commands/app_state.h"
#include "commands/diagnostics.h"
#include "commands/stream_status.h"
#include "platform/process.h"

namespace {

void BM_StreamStatusJson(benchmark::State& st) {
  commands::StreamController stream;
  // Filled once before the loop, with two refusals, so each pass writes out the same populated
  // status.
  stream.status.write([](tamarin::Snapshot& s) {
    s.phase = tamarin::Phase::live;
    s.operating = tamarin::Point{1920, 1080, 60, 6'000'000};
    s.refusals = {"bitrate 9000000 refused", "fps 120 refused"};
    s.capture_fps = 59.9;
  });
  for (auto _ : st) {
    // Building the status, turning it into JSON and printing the text are timed together.
    auto text = base::json::compact(commands::to_json(commands::build_stream_status(stream)));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StreamStatusJson);

void BM_MeasureProcess(benchmark::State& st) {
  // Made outside the loop, so only the measuring is timed.
  auto p = platform::system_process();
  for (auto _ : st) {
    auto f = commands::measure_process(*p);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_MeasureProcess);

void BM_MediaDiagnostics(benchmark::State& st) {
  auto state = std::make_shared<commands::AppState>(
      "https://brighttarn.app", commands::SettingsFolder{"/nonexistent", false}, commands::Settings{});
  for (int i = 0; i < 4000; ++i) state->stream.log.push("  encoder : report line " + std::to_string(i));
  for (auto _ : st) {
    // The viewers are rebuilt off the clock on each pass, so received_at_ms stays current instead
    // of ageing as the run goes on.
    st.PauseTiming();
    {
      // The guard ends with this block, so the lock is released before the report is built from
      // the same state.
      auto g = state->stream.receivers.lock();
      // Without this the list would grow by six each pass, and later passes would cost more.
      g->clear();
      for (int v = 0; v < 6; ++v) {
        tamarin::Held h;
        h.reading.viewer_id = "viewer-" + std::to_string(v);
        h.reading.decoded_fps = 59.94;
        h.reading.codec = "H264";
        h.received_at_ms = state->now_unix_ms();
        g->push_back(h);
      }
    }
    st.ResumeTiming();
    auto text = base::json::compact(commands::to_json(commands::desktop_get_media_diagnostics(*state)));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MediaDiagnostics);

}  // namespace

BENCHMARK_MAIN();
