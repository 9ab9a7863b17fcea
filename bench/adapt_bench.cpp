// The stream's adaptation: the cost of one periodic pass (readings, bandwidth
// probe, autotune and the tune decision, on the scriptable encoder so only our
// own work is timed), and the stall a change causes on the frame loop with the
// real x264 transform: the time from the decision to the next encoded frame,
// for a bitrate change in place and for a change of picture size (new types,
// the frame pool rebuilt, the next picture converted and encoded), next to a
// frame with no change as the baseline.
//
//   build/default/bench/adapt_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/fake/mf.h"
#include "platform/mf.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/adapt/apply.h"
#include "tamarin/src/adapt/pass.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/convert/framepool.h"
#include "tamarin/src/encode/encode_gpu.h"
#include "tamarin/src/encode/mft.h"

namespace mft = platform::mft;
using namespace tamarin;

namespace {

media::OpenedEncoder fake_encoder(std::shared_ptr<mft::fake::FakeApi> api) {
  api->set_global({std::make_shared<mft::fake::EncoderScript>()});
  std::vector<mft::ActivatePtr> list;
  mft::RegisterTypeInfo h264{mft::MFMediaType_Video, mft::MFVideoFormat_H264};
  api->MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER, 0, nullptr, &h264, &list);
  media::OpenedEncoder e;
  list.at(0)->ActivateObject(&e.transform);
  e.transform->QueryEventGenerator(&e.events);
  e.api = api;
  e.width = 1920;
  e.height = 1080;
  e.fps = 60;
  e.bitrate_bps = 8'000'000;
  e.preset_control = true;
  return e;
}

void BM_PeriodicPass(benchmark::State& state) {
  auto api = std::make_shared<mft::fake::FakeApi>();
  media::OpenedEncoder enc = fake_encoder(api);
  session::Adaptation tuner(Point{1920, 1080, 60, 8'000'000}, 0);
  tune::TuneHooks hooks;
  hooks.resize_pool = [](uint32_t, uint32_t, uint32_t) { return platform::Hr::ok(); };
  rtc::StatsReport stats;
  stats.candidate_pairs.resize(1);
  stats.candidate_pairs[0].nominated = true;
  stats.outbound_rtp.resize(2);
  stats.outbound_rtp[0].kind = "audio";
  stats.outbound_rtp[1].kind = "video";
  session::PeriodicInputs in;
  in.stats = &stats;
  in.capture_width = 1920;
  in.capture_height = 1080;
  int64_t now = 0;
  auto step = [&] {
    now += 500;
    stats.outbound_rtp[1].bytes_sent += 250'000;
    in.reports = ReceiverReportSnapshot{20.0, in.reports.reports + 1, in.reports.last_sequence + 200, 0};
    in.frames_arrived += 30;
    in.frames_submitted += 30;
    in.encoded_bytes += 250'000;
    in.now_ms = now;
    in.now_100ns = now * 10'000;
    for (int i = 0; i < 30; ++i) tuner.window().push(3.0 + i % 5, now);  // what the output path adds in 500 ms
    return tuner.pass(in, &enc, hooks, nullptr);
  };
  for (int i = 0; i < 20; ++i) step();  // past the start
  for (auto _ : state) benchmark::DoNotOptimize(step());
}
BENCHMARK(BM_PeriodicPass);

// The real x264 transform streaming at a size, fed from a real frame pool.
struct Stream {
  std::shared_ptr<mft::Api> api = mft::linux_api();
  media::OpenedEncoder enc;
  std::shared_ptr<platform::gpu::Device> device;
  media::FramePool pool;
  std::shared_ptr<platform::gpu::Texture2D> source;
  int64_t time = 0;

  Stream(uint32_t w, uint32_t h) {
    device = media::create_d3d_device(std::nullopt).value.device;
    pool = media::new_frame_pool(device, 1920, 1080, w, h).value;
    source = media::new_bgra_texture(*device, 1920, 1080).value;
    for (size_t i = 0; i < source->size_bytes(); ++i) source->data()[i] = uint8_t(i * 2654435761u >> 24);
    enc.transform = mft::make_linux_transform(mft::Backend::X264);
    mft::AttributesPtr attrs;
    enc.transform->GetAttributes(&attrs);
    attrs->SetUINT32(mft::MF_TRANSFORM_ASYNC_UNLOCK, 1);
    enc.transform->QueryEventGenerator(&enc.events);
    enc.api = api;
    enc.width = w;
    enc.height = h;
    enc.fps = 60;
    enc.bitrate_bps = 8'000'000;
    // A refused type shows as the first frame missing, which every benchmark here checks.
    (void)media::set_encoder_types(*api, *enc.transform, w, h, 60, 8'000'000);
    media::begin_streaming(*enc.transform);
    for (int i = 0; i < 10; ++i) next_frame();
  }

  // Converts the source into a slot, hands it over and waits for the output.
  bool next_frame() {
    auto& slot = pool.slot_textures[0];
    if (!media::convert_frame(pool.converter, source, slot)) return false;
    for (int spins = 0; spins < 1000; ++spins) {
      auto ev = media::poll_encoder_event(*enc.events);
      if (!ev.ok()) return false;
      if (!ev.value) continue;
      if (ev.value->type == mft::METransformNeedInput) {
        time += 166'666;
        if (!media::submit_frame(*api, *enc.transform, enc.fps, media::nv12_surface(slot), time).is_ok()) return false;
      } else if (ev.value->type == mft::METransformHaveOutput) {
        auto out = media::pull_encoder_output(*enc.transform);
        return out.ok() && out.value;
      }
    }
    return false;
  }
};

using Clock = std::chrono::steady_clock;

void BM_NoChange(benchmark::State& state) {
  Stream s(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!s.next_frame()) state.SkipWithError("no frame");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_BitrateInPlace(benchmark::State& state) {
  Stream s(uint32_t(state.range(0)), uint32_t(state.range(1)));
  bool low = false;
  for (auto _ : state) {
    low = !low;
    auto t0 = Clock::now();
    if (!tune::set_mean_bitrate(s.enc, low ? 4'000'000 : 8'000'000) || !s.next_frame()) state.SkipWithError("refused");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// Into the size given, from the other of 1280x720 and 1920x1080; the way back is not timed.
void BM_SizeChange(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const uint32_t ow = w == 1920 ? 1280 : 1920, oh = w == 1920 ? 720 : 1080;
  Stream s(ow, oh);
  auto change = [&](uint32_t cw, uint32_t ch) {
    auto o = tune::apply_shape(s.enc, cw, ch, 60, 6'000'000);
    return o.kind == tune::ShapeOutcome::applied && media::rebuild_frame_pool(s.pool, cw, ch).is_ok() && s.next_frame();
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!change(w, h)) state.SkipWithError("the change failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!change(ow, oh)) state.SkipWithError("the way back failed");
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_NoChange)->Apply(sizes);
BENCHMARK(BM_BitrateInPlace)->Apply(sizes);
BENCHMARK(BM_SizeChange)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
