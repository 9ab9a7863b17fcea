// The one-pass BGRA to NV12 conversion against libyuv's ARGBToNV12, which the
// video processor used before: every code path on a table of pictures and
// sizes (odd ones, sizes around the vector steps, row steps with spare bytes).

#include "platform/linux/bgra_nv12.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/guarded_bytes.h"

namespace platform::gpu::detail {
namespace {

struct Picture {
  uint32_t width, height;
  size_t pitch;
  std::vector<uint8_t> bgra;
};

using Painter = std::function<void(uint32_t x, uint32_t y, uint8_t* px)>;

Picture paint(uint32_t w, uint32_t h, size_t spare, const Painter& painter) {
  Picture p{w, h, size_t(w) * 4 + spare, {}};
  p.bgra.assign(p.pitch * h, 0xA5);  // the spare bytes must not matter
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) painter(x, y, &p.bgra[y * p.pitch + x * 4]);
  return p;
}

struct Nv12 {
  size_t y_pitch, uv_pitch;
  std::vector<uint8_t> y, uv;
};

Nv12 blank_nv12(uint32_t w, uint32_t h) {
  Nv12 n{w + 7u, ((w + 1u) & ~1u) + 5u, {}, {}};
  n.y.assign(n.y_pitch * h, 0);
  n.uv.assign(n.uv_pitch * ((h + 1) / 2), 0);
  return n;
}

Nv12 by_libyuv(const Picture& p) {
  Nv12 n = blank_nv12(p.width, p.height);
  EXPECT_EQ(libyuv::ARGBToNV12(p.bgra.data(), int(p.pitch), n.y.data(), int(n.y_pitch), n.uv.data(), int(n.uv_pitch),
                               int(p.width), int(p.height)),
            0);
  return n;
}

Nv12 by_us(Nv12Path path, const Picture& p) {
  Nv12 n = blank_nv12(p.width, p.height);
  bgra_to_nv12(path, p.bgra.data(), p.pitch, n.y.data(), n.y_pitch, n.uv.data(), n.uv_pitch, p.width, p.height);
  return n;
}

// The largest difference over the picture's own bytes, and where it is.
std::string compare(const Nv12& want, const Nv12& got, uint32_t w, uint32_t h, int* worst) {
  *worst = 0;
  std::string where;
  auto look = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t pitch, uint32_t cols,
                  uint32_t rows, const char* plane) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) {
        int d = std::abs(int(a[r * pitch + c]) - int(b[r * pitch + c]));
        if (d > *worst) {
          *worst = d;
          where = std::string(plane) + " row " + std::to_string(r) + " byte " + std::to_string(c) + ": want " +
                  std::to_string(a[r * pitch + c]) + ", got " + std::to_string(b[r * pitch + c]);
        }
      }
  };
  look(want.y, got.y, want.y_pitch, w, h, "Y");
  look(want.uv, got.uv, want.uv_pitch, 2 * ((w + 1) / 2), (h + 1) / 2, "UV");
  return where;
}

struct Kind {
  const char* name;
  Painter painter;
};

std::vector<Kind> kinds() {
  std::vector<Kind> k;
  k.push_back({"noise", [](uint32_t x, uint32_t y, uint8_t* px) {
                 uint32_t v = (x * 2654435761u) ^ (y * 40503u + 0x9E3779B9u);
                 v ^= v >> 13;
                 v *= 0x5bd1e995u;
                 v ^= v >> 15;
                 std::memcpy(px, &v, 4);
               }});
  struct Colour {
    const char* name;
    uint8_t b, g, r;
  };
  static const Colour colours[] = {{"black", 0, 0, 0},    {"white", 255, 255, 255}, {"red", 0, 0, 255},
                                   {"green", 0, 255, 0},  {"blue", 255, 0, 0},      {"yellow", 0, 255, 255},
                                   {"cyan", 255, 255, 0}, {"magenta", 255, 0, 255}, {"grey", 128, 128, 128}};
  for (const Colour& c : colours)
    k.push_back({c.name, [c](uint32_t x, uint32_t, uint8_t* px) {
                   px[0] = c.b;
                   px[1] = c.g;
                   px[2] = c.r;
                   px[3] = uint8_t(x * 37);  // the fourth byte is whatever the source keeps there
                 }});
  // Every 2x2 block holds white and black: each averaging step rounds.
  k.push_back(
      {"checkerboard", [](uint32_t x, uint32_t y, uint8_t* px) { std::memset(px, ((x ^ y) & 1) ? 255 : 0, 4); }});
  // Neighbouring pixels one step apart through every value of each channel.
  k.push_back({"ramps", [](uint32_t x, uint32_t y, uint8_t* px) {
                 px[0] = uint8_t(x + y);
                 px[1] = uint8_t(255 - x);
                 px[2] = uint8_t(x * 3 + y * 7);
                 px[3] = 0;
               }});
  return k;
}

TEST(BgraNv12, EveryPathGivesLibyuvsPicture) {
  // Around the 16- and 32-pixel steps, odd widths and heights, one row and one column.
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {1, 1},  {2, 2},  {3, 3},  {4, 1},  {1, 5},  {15, 7},  {16, 2},  {17, 3},  {31, 5},  {32, 4},   {33, 5},  {47, 3},
      {48, 2}, {63, 9}, {64, 8}, {65, 3}, {66, 4}, {130, 6}, {127, 3}, {128, 2}, {129, 5}, {1281, 5}, {1920, 6}};
  // The vector paths equal libyuv's own vector arithmetic; its C rows round
  // chroma differently by at most one step.
  const int allowed = libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) ? 0 : 1;
  for (Nv12Path path : {Nv12Path::Scalar, Nv12Path::Ssse3, Nv12Path::Avx2, Nv12Path::Avx512}) {
    for (const Kind& kind : kinds()) {
      for (auto [w, h] : sizes) {
        for (size_t spare : {size_t(0), size_t(36)}) {
          SCOPED_TRACE(testing::Message() << "path " << int(path) << ", " << kind.name << " " << w << "x" << h << ", "
                                          << spare << " spare bytes a row");
          Picture p = paint(w, h, spare, kind.painter);
          int worst = 0;
          std::string where = compare(by_libyuv(p), by_us(path, p), w, h, &worst);
          EXPECT_LE(worst, allowed) << where;
        }
      }
    }
  }
}

TEST(BgraNv12, AWholePictureOfNoiseEqualsLibyuvs) {
  std::mt19937 rng(17);
  Picture p = paint(1920, 1080, 0, [&](uint32_t, uint32_t, uint8_t* px) {
    uint32_t v = rng();
    std::memcpy(px, &v, 4);
  });
  const int allowed = libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) ? 0 : 1;
  int worst = 0;
  std::string where = compare(by_libyuv(p), by_us(best_nv12_path(), p), 1920, 1080, &worst);
  EXPECT_LE(worst, allowed) << where;
}

// The source and both planes end against a page that cannot be touched: the
// conversion reads and writes nothing past the picture on any path.
TEST(BgraNv12, NothingPastThePictureIsReadOrWritten) {
  for (Nv12Path path : {Nv12Path::Scalar, Nv12Path::Ssse3, Nv12Path::Avx2, Nv12Path::Avx512}) {
    for (uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 129u}) {
      for (uint32_t h : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "path " << int(path) << ", " << w << "x" << h);
        const uint32_t cw = 2 * ((w + 1) / 2);
        testsupport::GuardedBytes src(size_t(w) * 4 * h, 200), y(size_t(w) * h, 0), uv(size_t(cw) * ((h + 1) / 2), 0);
        bgra_to_nv12(path, src.data(), size_t(w) * 4, y.data(), w, uv.data(), cw, w, h);
        // Every pixel of the flat picture got its colour.
        const uint8_t want_y = uint8_t((66 * 200 + 129 * 200 + 25 * 200 + 0x1080) >> 8);
        for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y.data()[i], want_y) << i;
        for (size_t i = 0; i < uv.size(); ++i) ASSERT_EQ(uv.data()[i], 128) << i;
      }
    }
  }
}

}  // namespace
}  // namespace platform::gpu::detail
