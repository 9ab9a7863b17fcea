// BGRA to NV12 conversion of one picture through the converter (video
// processor on the CPU-memory textures), beside a plain memcpy of the same
// BGRA bytes as the bound it is held to (within 1.2x at 1080p). The bare
// conversion on each of its code paths and libyuv's ARGBToNV12, which the
// video processor used before, run beside them for comparison.
//
//   build/default/bench/nv12_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tamarin/src/convert/converter.h"
#include "tamarin/src/capture/frames.h"
#include "platform/linux/bgra_nv12.h"
#include "platform/gpu.h"
#include "tamarin/media/adapters.h"

namespace {

using namespace tamarin::media;

// Times the conversion of one picture at three depths: a raw copy of its bytes, the bare pixel
// routines on plain vectors, and convert_frame on textures. The texture runs go through
// convert_bench, which builds a Setup once per run and then converts the same input into the same
// output on each iteration. Buffers are made and filled before the timed loop. Throughput is
// counted in BGRA bytes read, whatever the output size, so the figures can be set beside the
// copy's.
struct Setup {
  std::shared_ptr<gpu::Device> device;
  Nv12Converter converter;
  std::shared_ptr<gpu::Texture2D> input, output;
  platform::Hr made;  // the output texture's

  Setup(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
    device = create_d3d_device(std::nullopt).value.device;
    converter = new_converter(device, iw, ih, ow, oh).value;
    input = new_bgra_texture(*device, iw, ih).value;
    // Takes bits 24 to 31 of the product as the byte, which gives repeatable noise without a
    // random generator: i = 1 gives 0x9E and i = 2 gives 0x3C.
    for (size_t i = 0; i < input->size_bytes(); ++i) input->data()[i] = uint8_t(i * 2654435761u >> 24);
    gpu::TextureDesc d;
    d.width = ow;
    d.height = oh;
    d.format = gpu::Format::NV12;
    d.bind_flags = gpu::BIND_RENDER_TARGET;
    made = device->create_texture_2d(d, nullptr, &output);
  }
};


void BM_MemcpyBgra1080p(benchmark::State& state) {
  const size_t bytes = size_t(1920) * 1080 * 4;
  // Filling both vectors touches their memory before timing starts, so first-use page faults stay
  // out of the loop.
  std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Together with ClobberMemory this makes the compiler treat the output as read, so it cannot
    // drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The bare conversion into separate planes, by libyuv or on one of our paths.
struct Planes {
  // NV12 halves the chroma in both directions but stores two bytes per sample, so a UV row is 960
  // * 2 = 1920 bytes. That is why w serves as the stride of both planes and uv holds w * h / 2 =
  // 1036800 bytes.
  static constexpr uint32_t w = 1920, h = 1080;
  std::vector<uint8_t> src = std::vector<uint8_t>(size_t(w) * h * 4), y = std::vector<uint8_t>(size_t(w) * h),
                       uv = std::vector<uint8_t>(size_t(w) * h / 2);
  Planes() {
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 2654435761u >> 24);
  }
};

void BM_LibyuvArgbToNv12_1080p(benchmark::State& state) {
  Planes p;
  for (auto _ : state) {
    libyuv::ARGBToNV12(p.src.data(), int(p.w * 4), p.y.data(), int(p.w), p.uv.data(), int(p.w), int(p.w), int(p.h));
    benchmark::DoNotOptimize(p.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.src.size()));
}

void BM_BgraToNv12_1080p(benchmark::State& state) {
  using platform::gpu::detail::Nv12Path;
  const auto path = Nv12Path(state.range(0));
  // The comparison relies on the paths being ordered from least to most demanding; names below
  // follows that same order.
  if (path > platform::gpu::detail::best_nv12_path()) {
    state.SkipWithError("this processor does not run that path");
    return;
  }
  const char* const names[] = {"scalar", "ssse3", "avx2", "avx512"};
  state.SetLabel(names[int(path)]);
  Planes p;
  for (auto _ : state) {
    platform::gpu::detail::bgra_to_nv12(path, p.src.data(), p.w * 4, p.y.data(), p.w, p.uv.data(), p.w, p.w, p.h);
    benchmark::DoNotOptimize(p.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.src.size()));
}

void convert_bench(benchmark::State& state, uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
  Setup s(iw, ih, ow, oh);
  // A failed output texture ends the run before the loop, as there would be nothing to convert
  // into.
  if (!s.made) return state.SkipWithError(s.made.text().c_str());
  for (auto _ : state) {
    auto st = convert_frame(s.converter, s.input, s.output);
    if (!st) state.SkipWithError(st.text().c_str());
    benchmark::DoNotOptimize(s.output->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size_t(iw) * ih * 4));
}

void BM_ConvertNv12_1080p(benchmark::State& state) { convert_bench(state, 1920, 1080, 1920, 1080); }
void BM_ConvertNv12_1440pTo1080p(benchmark::State& state) { convert_bench(state, 2560, 1440, 1920, 1080); }
void BM_ConvertNv12_1080pTo720p(benchmark::State& state) { convert_bench(state, 1920, 1080, 1280, 720); }
// The width shrinks to 1/2 but the height to 2/3, so unlike in the two runs above the input and
// output shapes differ.
void BM_ConvertNv12_Ultrawide1080pTo720p(benchmark::State& state) { convert_bench(state, 2560, 1080, 1280, 720); }

BENCHMARK(BM_MemcpyBgra1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertNv12_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvArgbToNv12_1080p)->Unit(benchmark::kMillisecond);
// The arguments 0 to 3 become Nv12Path values and index names, so a new path needs both changed.
BENCHMARK(BM_BgraToNv12_1080p)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertNv12_1440pTo1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertNv12_1080pTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertNv12_Ultrawide1080pTo720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
