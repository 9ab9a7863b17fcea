// Encode cost per frame for both Linux encoders at the stream's settings, once
// through the encoder transform layer (types, events, samples, output copy: the
// path the stream takes) and once calling the library directly on the same
// NV12 frames, so the layer's own overhead shows as the difference.
//
//   build/default/bench/encode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdint.h>
#include <x264.h>

#include <cstdbool>
#include <cstring>
// The two libraries' headers both name NAL unit kinds at file scope; OpenH264's
// go into a namespace of their own (its functions are C functions, so linking
// is not affected).
namespace oh {
#include <wels/codec_api.h>
}  // namespace oh
using namespace oh;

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

// ---- the libraries directly, with the same settings ----

class DirectX264 {
 public:
  DirectX264(uint32_t w, uint32_t h) : w_(w) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_width = int(w);
    p.i_height = int(h);
    p.i_csp = X264_CSP_NV12;
    // The threads the stream's encoder is run with, one slice each.
    p.i_threads = int(mft::linux_backend::encoder_threads_for(w, h, mft::linux_backend::usable_cpus()));
    p.b_sliced_threads = 1;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 10'000'000;
    p.b_vfr_input = 0;
    p.i_keyint_max = int(gop_for(kFps));
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.i_bframe = 0;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.i_log_level = X264_LOG_NONE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = int(bitrate_for(h) / 1000);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate / 2;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    x264_picture_init(&pic_);
    pic_.img.i_csp = X264_CSP_NV12;
    pic_.img.i_plane = 2;
  }
  ~DirectX264() { x264_encoder_close(enc_); }
  size_t encode(mft::MemoryNv12Surface& f, int64_t time) {
    pic_.img.plane[0] = f.y();
    pic_.img.i_stride[0] = int(w_);
    pic_.img.plane[1] = f.uv();
    pic_.img.i_stride[1] = int(w_);
    pic_.i_pts = time;
    x264_nal_t* nals;
    int n;
    x264_picture_t out;
    int size = x264_encoder_encode(enc_, &nals, &n, &pic_, &out);
    if (size <= 0) return 0;
    copy_.assign(nals[0].p_payload, nals[0].p_payload + size);  // a caller keeps the bytes too
    return copy_.size();
  }

 private:
  uint32_t w_;
  x264_t* enc_ = nullptr;
  x264_picture_t pic_;
  std::vector<uint8_t> copy_;
};

class DirectOpenH264 {
 public:
  DirectOpenH264(uint32_t w, uint32_t h) : w_(w), h_(h), i420_(size_t(w) * h + 2 * size_t(w / 2) * (h / 2)) {
    WelsCreateSVCEncoder(&enc_);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = int(w);
    p.iPicHeight = int(h);
    p.iTargetBitrate = int(bitrate_for(h));
    p.iMaxBitrate = int(bitrate_for(h));
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = kFps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = gop_for(kFps);
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    const uint32_t threads = mft::linux_backend::encoder_threads_for(w, h, mft::linux_backend::usable_cpus());
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = false;
    auto& l = p.sSpatialLayers[0];
    l.iVideoWidth = int(w);
    l.iVideoHeight = int(h);
    l.fFrameRate = kFps;
    l.iSpatialBitrate = p.iTargetBitrate;
    l.iMaxSpatialBitrate = p.iMaxBitrate;
    l.uiProfileIdc = PRO_BASELINE;
    l.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = threads > 1 ? threads : 1;
    enc_->InitializeExt(&p);
  }
  ~DirectOpenH264() {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  size_t encode(mft::MemoryNv12Surface& f, int64_t time) {
    const int cw = int(w_ / 2), ch = int(h_ / 2);
    uint8_t* Y = i420_.data();
    uint8_t* U = Y + size_t(w_) * h_;
    uint8_t* V = U + size_t(cw) * ch;
    libyuv::NV12ToI420(f.y(), int(w_), f.uv(), int(w_), Y, int(w_), U, cw, V, cw, int(w_), int(h_));
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = int(w_);
    pic.iPicHeight = int(h_);
    pic.iStride[0] = int(w_);
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = Y;
    pic.pData[1] = U;
    pic.pData[2] = V;
    pic.uiTimeStamp = time / 10'000;
    SFrameBSInfo info{};
    enc_->EncodeFrame(&pic, &info);
    copy_.clear();
    for (int i = 0; i < info.iLayerNum; ++i) {
      size_t len = 0;
      for (int n = 0; n < info.sLayerInfo[i].iNalCount; ++n) len += size_t(info.sLayerInfo[i].pNalLengthInByte[n]);
      copy_.insert(copy_.end(), info.sLayerInfo[i].pBsBuf, info.sLayerInfo[i].pBsBuf + len);
    }
    return copy_.size();
  }

 private:
  uint32_t w_, h_;
  ISVCEncoder* enc_ = nullptr;
  std::vector<uint8_t> i420_;
  std::vector<uint8_t> copy_;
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

// Encode cost per frame calling the library directly.
template <class Direct>
void BM_Direct(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto frames = make_frames(w, h);
  Direct enc(w, h);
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
template <class Direct>
void BM_Overhead(benchmark::State& state, mft::Backend backend) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto frames = make_frames(w, h);
  LayerEncoder layer(backend, w, h);
  Direct direct(w, h);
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
BENCHMARK_TEMPLATE(BM_Direct, DirectX264)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Layer, openh264, mft::Backend::OpenH264)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Direct, DirectOpenH264)->Apply(sizes);
void BM_Overhead_x264(benchmark::State& s) { BM_Overhead<DirectX264>(s, mft::Backend::X264); }
void BM_Overhead_openh264(benchmark::State& s) { BM_Overhead<DirectOpenH264>(s, mft::Backend::OpenH264); }
BENCHMARK(BM_Overhead_x264)->Apply(sizes);
BENCHMARK(BM_Overhead_openh264)->Apply(sizes);

BENCHMARK_MAIN();
