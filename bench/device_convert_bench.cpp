// What the V4L2 capture reader spends on each picture before the engine sees
// it: converting the device's format to BGRX rows (YUYV, NV12, MJPEG) at
// 1280x720 and 1920x1080.
//
//   build/default/bench/device_convert_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/v4l2_convert.h"

namespace {

namespace v4l2 = platform::mf::v4l2;

std::vector<uint8_t> synthetic(uint32_t format, uint32_t w, uint32_t h) {
  std::vector<uint8_t> src(v4l2::min_picture_bytes(format, 0, w, h));
  // The product alone repeats every 256 bytes; the shifted part changes every 512, so rows are not
  // all alike. Byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 7) ^ (i >> 9));
  return src;
}

// A JPEG of a gradient made by ImageMagick; empty when it is not installed.
std::vector<uint8_t> jpeg(uint32_t w, uint32_t h) {
  // The size is in the name, so the two picture sizes use different files.
  const std::string path = "/tmp/device_convert_bench_" + std::to_string(w) + "x" + std::to_string(h) + ".jpg";
  const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                          " gradient:red-blue -quality 85 " + path + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bytes are in memory by now, so the temporary file need not stay behind.
  std::remove(path.c_str());
  return bytes;
}

void convert(benchmark::State& state, uint32_t format) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  // MJPEG needs a picture that really decodes, so it cannot use the made-up bytes. Either source
  // is ready before the loop and is not timed.
  std::vector<uint8_t> src = format == V4L2_PIX_FMT_MJPEG ? jpeg(w, h) : synthetic(format, w, h);
  if (src.empty()) {
    state.SkipWithError("no JPEG (ImageMagick missing)");
    return;
  }
  // Four bytes a pixel, with the product taken in size_t: 1280x720 needs 3,686,400 bytes.
  std::vector<uint8_t> dst(size_t(w) * h * 4);
  for (auto _ : state) {
    if (!v4l2::convert_to_bgrx(format, src.data(), src.size(), 0, w, h, dst.data(), w * 4)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  // Throughput counts the BGRX bytes written, not the source bytes, so the formats compare
  // directly although YUYV takes 2 bytes a pixel and NV12 takes 1.5.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void BM_Yuyv(benchmark::State& s) { convert(s, V4L2_PIX_FMT_YUYV); }
void BM_Nv12(benchmark::State& s) { convert(s, V4L2_PIX_FMT_NV12); }
void BM_Mjpeg(benchmark::State& s) { convert(s, V4L2_PIX_FMT_MJPEG); }

BENCHMARK(BM_Yuyv)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mjpeg)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
