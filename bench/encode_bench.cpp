// Encode cost per frame for both Linux encoders at the stream's settings, once
// through the encoder transform layer (types, events, samples, output copy: the
// path the stream takes) and once calling the same encoder core the layer
// drives, opened as the layer opens it, on the same NV12 frames, so the layer's
// own overhead shows as the difference.
//
//   build/default/bench/encode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "tamarin/src/encode/mft.h"
#include "platform/linux/mf_encoder_core.h"
#include "platform/mf.h"

namespace mft = platform::mft;
namespace lb = platform::mft::linux_backend;
using namespace tamarin::media;

namespace {

// CPU time of the whole process (the encoders' worker threads included), in
// microseconds. Unlike wall time it does not grow when the machine is busy.
double process_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

constexpr uint32_t kFps = 60;
constexpr int kFrames = 16;  // distinct frames, cycled

uint32_t bitrate_for(uint32_t height) { return height >= 1080 ? 8'000'000 : 4'000'000; }

// Moving gradients with some texture, so the encoders have real work.
std::vector<std::shared_ptr<mft::MemoryNv12Surface>> make_frames(uint32_t w, uint32_t h) {
  std::vector<std::shared_ptr<mft::MemoryNv12Surface>> frames;
  for (int f = 0; f < kFrames; ++f) {
    auto s = std::make_shared<mft::MemoryNv12Surface>(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        s->y()[y * w + x] = uint8_t(((x + f * 6) ^ (y + f * 3)) * 3 + 40 * std::sin((x + y + f * 9) * 0.02));
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < w / 2; ++x) {
        s->uv()[y * w + 2 * x] = uint8_t(128 + 50 * std::sin((x + f * 4) * 0.03));
        s->uv()[y * w + 2 * x + 1] = uint8_t(128 + 50 * std::cos((y + f * 2) * 0.03));
      }
    frames.push_back(std::move(s));
  }
  return frames;
}

// ---- the layer as one object, for the paired measurement ----

class LayerEncoder {
 public:
  LayerEncoder(mft::Backend backend, uint32_t w, uint32_t h) : api_(mft::linux_api()), t_(mft::make_linux_transform(backend)) {
    mft::AttributesPtr attrs;
    t_->GetAttributes(&attrs);
    attrs->SetUINT32(mft::MF_TRANSFORM_ASYNC_UNLOCK, 1);
    mft::CodecApiPtr codec;
    t_->QueryCodecApi(&codec);
    codec->SetValue(mft::CODECAPI_AVLowLatencyMode, mft::Variant::boolean(true));
    codec->SetValue(mft::CODECAPI_AVEncMPVDefaultBPictureCount, mft::Variant::ui4(0));
    codec->SetValue(mft::CODECAPI_AVEncMPVGOPSize, mft::Variant::ui4(gop_for(kFps)));
    ok_ = set_encoder_types(*api_, *t_, w, h, kFps, bitrate_for(h)).is_ok();
    begin_streaming(*t_);
    t_->QueryEventGenerator(&events_);
  }
  bool ok() const { return ok_; }
  size_t encode(const mft::SurfacePtr& frame, int64_t time) {
    for (;;) {
      auto ev = poll_encoder_event(*events_);
      if (!ev.ok() || !ev.value) return 0;
      if (ev.value->type == mft::METransformNeedInput) {
        if (!submit_frame(*api_, *t_, kFps, frame, time)) return 0;
      } else if (ev.value->type == mft::METransformHaveOutput) {
        auto out = pull_encoder_output(*t_);
        return out.ok() && out.value ? out.value->bytes.size() : 0;
      }
    }
  }

 private:
  std::shared_ptr<mft::Api> api_;
  mft::TransformPtr t_;
  mft::MediaEventGeneratorPtr events_;
  bool ok_ = false;
};

// ---- the same core directly, opened as the layer opens it ----

// The engine's own encoder core (the one behind the layer), with the
// configuration the layer gives it for the settings above: so both paths run
// one encoder at one set of settings, and only the layer differs.
class CoreEncoder {
 public:
  CoreEncoder(mft::Backend backend, uint32_t w, uint32_t h)
      : core_(backend == mft::Backend::OpenH264 ? lb::make_openh264_core() : lb::make_x264_core()), w_(w), h_(h) {
    lb::CoreConfig c;
    c.width = w;
    c.height = h;
    c.fps = kFps;
    c.bitrate_bps = bitrate_for(h);
    c.gop = gop_for(kFps);
    ok_ = core_->open(c).is_ok();
  }
  ~CoreEncoder() { core_->close(); }
  bool ok() const { return ok_; }
  size_t encode(mft::MemoryNv12Surface& f, int64_t time) {
    const mft::Nv12Planes planes{f.y(), w_, f.uv(), w_, w_, h_};
    if (!core_->encode(planes, time, false, &out_).is_ok()) return 0;
    return out_.bytes.size();
  }

 private:
  std::unique_ptr<lb::EncoderCore> core_;
  uint32_t w_, h_;
  lb::CoreOutput out_;
  bool ok_ = false;
};

// Encode cost per frame through the layer.
void BM_Layer(benchmark::State& state, mft::Backend backend) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto frames = make_frames(w, h);
  LayerEncoder enc(backend, w, h);
  if (!enc.ok()) return state.SkipWithError("types refused");
  int64_t frame = 0;
  size_t bytes = 0;
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    bytes += enc.encode(frames[size_t(frame % kFrames)], frame * frame_duration_100ns(kFps));
    ++frame;
  }
  state.counters["cpu_ms/frame"] = (process_cpu_us() - cpu0) / 1000 / double(state.iterations());
  state.counters["kbit/frame"] = double(bytes) * 8 / 1000 / double(state.iterations());
}

// Encode cost per frame calling the core directly.
void BM_Core(benchmark::State& state, mft::Backend backend) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto frames = make_frames(w, h);
  CoreEncoder enc(backend, w, h);
  if (!enc.ok()) return state.SkipWithError("the core did not open");
  int64_t frame = 0;
  size_t bytes = 0;
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    bytes += enc.encode(*frames[size_t(frame % kFrames)], frame * frame_duration_100ns(kFps));
    ++frame;
  }
  state.counters["cpu_ms/frame"] = (process_cpu_us() - cpu0) / 1000 / double(state.iterations());
  state.counters["kbit/frame"] = double(bytes) * 8 / 1000 / double(state.iterations());
}

// The layer's overhead: the same frame through both paths, back to back and in
// alternating order, so that whatever else the machine does falls on both
// alike. Measured in process CPU time (all encoder threads); reports the CPU
// per frame of each path and the relative difference.
void BM_Overhead(benchmark::State& state, mft::Backend backend) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto frames = make_frames(w, h);
  LayerEncoder layer(backend, w, h);
  CoreEncoder direct(backend, w, h);
  if (!layer.ok() || !direct.ok()) return state.SkipWithError("an encoder did not open");
  double layer_us = 0, direct_us = 0;
  int64_t frame = 0;
  for (auto _ : state) {
    auto& f = frames[size_t(frame % kFrames)];
    const int64_t t = frame * frame_duration_100ns(kFps);
    for (int pass = 0; pass < 2; ++pass) {
      const bool layer_turn = (pass == 0) == (frame % 2 == 0);
      const double a = process_cpu_us();
      if (layer_turn)
        benchmark::DoNotOptimize(layer.encode(f, t));
      else
        benchmark::DoNotOptimize(direct.encode(*f, t));
      (layer_turn ? layer_us : direct_us) += process_cpu_us() - a;
    }
    ++frame;
  }
  const double n = double(state.iterations());
  state.counters["layer_cpu_ms"] = layer_us / 1000 / n;
  state.counters["direct_cpu_ms"] = direct_us / 1000 / n;
  state.counters["overhead_%"] = (layer_us - direct_us) / direct_us * 100;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Layer, x264, mft::Backend::X264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Core, x264, mft::Backend::X264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Layer, openh264, mft::Backend::OpenH264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Core, openh264, mft::Backend::OpenH264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Overhead, x264, mft::Backend::X264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Overhead, openh264, mft::Backend::OpenH264)->Apply(sizes);

BENCHMARK_MAIN();
