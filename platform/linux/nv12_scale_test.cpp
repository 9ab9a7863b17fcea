// The bilinear reduction against libyuv's planar scaler, which the video
// processor used before, plane by plane and for a whole scaled conversion.

#include "platform/linux/nv12_scale.h"

#include <libyuv.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bgra_nv12.h"

namespace platform::gpu::detail {
namespace {

// Repeatable pseudo-random bytes: the same seed gives the same picture, so a mismatch can be
// reproduced.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // Xorshift stays at zero once there, so the + 1 gives seed 0 a usable state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  return v;
}

// The largest difference and where it is.
int worst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t pitch, size_t cols, size_t rows,
          std::string* where) {
  int w = 0;
  // Only the first cols bytes of a row are compared; the padding up to pitch is ignored.
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      int d = std::abs(int(a[r * pitch + c]) - int(b[r * pitch + c]));
      // Strictly greater, so the first of several equal differences is reported, and where is left
      // untouched when the planes match.
      if (d > w) {
        w = d;
        *where = "row " + std::to_string(r) + " byte " + std::to_string(c) + ": want " +
                 std::to_string(a[r * pitch + c]) + ", got " + std::to_string(b[r * pitch + c]);
      }
    }
  return w;
}

// Source width and height, then destination width and height, in pixels.
struct Size {
  uint32_t sw, sh, dw, dh;
};

// The reductions the video processor meets (window to picture size), odd ones,
// and some near the edges of the supported range.
const Size kSizes[] = {{1920, 1080, 1280, 720}, {1920, 1080, 1600, 900}, {1920, 1200, 1280, 720},
                       {1600, 900, 1280, 720},  {1281, 721, 1280, 720},  {1001, 777, 640, 360},
                       {2559, 1439, 1280, 720}, {37, 29, 19, 15},        {3, 3, 2, 2},
                       {17, 5, 9, 4},           {960, 540, 640, 360},    {1919, 1079, 1600, 900}};

TEST(Nv12Scale, EachPlaneEqualsLibyuvsBilinearReduction) {
  // This size passes all the ratio checks, so a refusal here means the processor lacks AVX2 or is
  // not x86.
  if (!bilinear_down_supported(1920, 1080, 1280, 720)) GTEST_SKIP() << "this processor takes libyuv's own path";
  // Shared by all sizes and both channel counts: each call rebuilds the column tables, so
  // leftovers from a larger picture must not show in the next result.
  BilinearWork work;
  for (const Size& z : kSizes) {
    if (!bilinear_down_supported(z.sw, z.sh, z.dw, z.dh)) continue;
    SCOPED_TRACE(testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh);
    // Luma: one sample per pixel, rows with spare bytes.
    const size_t sp = z.sw + 13, dp = z.dw + 7;
    // The 13 spare bytes of each row hold noise as well, so using them as pixels would be likely
    // to change the output.
    auto src = noise(sp * z.sh, z.sw);
    std::vector<uint8_t> want(dp * z.dh, 0), got(dp * z.dh, 0);
    libyuv::ScalePlane(src.data(), int(sp), int(z.sw), int(z.sh), want.data(), int(dp), int(z.dw), int(z.dh),
                       libyuv::kFilterBilinear);
    // Widths of 1280 and 1600 fill whole vector steps of 32 samples. A width of 19 has only two
    // whole groups of 8, fewer than the four a step takes, so its luma goes through column_sample
    // alone.
    ASSERT_TRUE(bilinear_down(src.data(), sp, z.sw, z.sh, got.data(), dp, z.dw, z.dh, 1, work));
    std::string where;
    EXPECT_EQ(worst(want, got, dp, z.dw, z.dh, &where), 0) << "luma " << where;

    // Chroma: U and V interleaved, against each scaled on its own and merged.
    auto u = noise(size_t(z.sw) * z.sh, z.sh), v = noise(size_t(z.sw) * z.sh, z.sh + 1);
    const size_t isp = 2 * size_t(z.sw) + 6, odp = 2 * size_t(z.dw) + 4;
    std::vector<uint8_t> uv(isp * z.sh);
    // U and V come from different seeds, so exchanging them would show as a difference.
    libyuv::MergeUVPlane(u.data(), int(z.sw), v.data(), int(z.sw), uv.data(), int(isp), int(z.sw), int(z.sh));
    std::vector<uint8_t> su(size_t(z.dw) * z.dh), sv(size_t(z.dw) * z.dh), want_uv(odp * z.dh, 0),
        got_uv(odp * z.dh, 0);
    libyuv::ScalePlane(u.data(), int(z.sw), int(z.sw), int(z.sh), su.data(), int(z.dw), int(z.dw), int(z.dh),
                       libyuv::kFilterBilinear);
    libyuv::ScalePlane(v.data(), int(z.sw), int(z.sw), int(z.sh), sv.data(), int(z.dw), int(z.dw), int(z.dh),
                       libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(su.data(), int(z.dw), sv.data(), int(z.dw), want_uv.data(), int(odp), int(z.dw), int(z.dh));
    // With two channels a width of 19 gives 38 samples: 32 from one vector step and 6 from
    // column_sample, so both ways meet within one row.
    ASSERT_TRUE(bilinear_down(uv.data(), isp, z.sw, z.sh, got_uv.data(), odp, z.dw, z.dh, 2, work));
    // A row is compared in bytes, two for each chroma pixel.
    EXPECT_EQ(worst(want_uv, got_uv, odp, 2 * z.dw, z.dh, &where), 0) << "chroma " << where;
  }
}

// libyuv's other reductions (halving, 3/4, 3/8, by 3 in height, one axis,
// enlargement, more than 2:1 across) stay with libyuv.
TEST(Nv12Scale, LeavesLibyuvsOtherPathsToIt) {
  // The 3/4 case is within the width limit and is refused by its own ratio test: 4 * 1920 = 3 *
  // 2560 = 7680. Halving and 3/8 already fail the limit, since 2560 is not below 2 * 1280 or 2 *
  // 960.
  const Size others[] = {{2560, 1440, 1920, 1080}, {2560, 1080, 1280, 540}, {2560, 1440, 960, 540},
                         {1920, 2160, 1280, 720},  {1920, 1080, 1920, 720}, {1920, 1080, 1280, 1080},
                         {1280, 720, 1920, 1080},  {3840, 2160, 1280, 720}, {1, 4, 1, 2}};
  BilinearWork work;
  // No skip is needed here: without AVX2 the answer is false for every size as well.
  for (const Size& z : others) {
    SCOPED_TRACE(testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh);
    EXPECT_FALSE(bilinear_down_supported(z.sw, z.sh, z.dw, z.dh));
    // Source and destination are filled with different values, so a stray write of source pixels
    // would turn a 7 into a 1.
    std::vector<uint8_t> src(size_t(z.sw) * z.sh, 1), dst(size_t(z.dw) * z.dh, 7);
    EXPECT_FALSE(bilinear_down(src.data(), z.sw, z.sw, z.sh, dst.data(), z.dw, z.dw, z.dh, 1, work));
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 7)) << "nothing written";
  }
}

// BGRA to a smaller NV12 picture: our conversion and reduction against
// ARGBToI420, I420Scale and MergeUVPlane (the processor's former steps).
TEST(Nv12Scale, AScaledConversionEqualsLibyuvsSteps) {
  // Without this skip the assertions on support below would fail on a processor without AVX2.
  if (!bilinear_down_supported(1920, 1080, 1280, 720)) GTEST_SKIP() << "this processor takes libyuv's own path";
  BilinearWork work;
  for (const Size& z : {Size{1920, 1080, 1280, 720}, Size{1001, 777, 640, 360}, Size{1919, 1079, 1600, 900}}) {
    SCOPED_TRACE(testing::Message() << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh);
    // Chroma of an odd-sized source rounds up: 1001x777 gives 501x389. The destination sizes are
    // even, so plain halving is exact.
    const uint32_t icw = (z.sw + 1) / 2, ich = (z.sh + 1) / 2, dcw = z.dw / 2, dch = z.dh / 2;
    // Chroma is reduced as a plane of its own size, so its ratio needs its own check: 501 to 320
    // is still below 2:1.
    ASSERT_TRUE(bilinear_down_supported(icw, ich, dcw, dch));
    auto bgra = noise(size_t(z.sw) * 4 * z.sh, 99);
    // libyuv's steps.
    std::vector<uint8_t> y(size_t(z.sw) * z.sh), u(size_t(icw) * ich), v(size_t(icw) * ich);
    libyuv::ARGBToI420(bgra.data(), int(z.sw * 4), y.data(), int(z.sw), u.data(), int(icw), v.data(), int(icw),
                       int(z.sw), int(z.sh));
    std::vector<uint8_t> want_y(size_t(z.dw) * z.dh), su(size_t(dcw) * dch), sv(size_t(dcw) * dch),
        want_uv(size_t(z.dw) * dch);
    libyuv::I420Scale(y.data(), int(z.sw), u.data(), int(icw), v.data(), int(icw), int(z.sw), int(z.sh), want_y.data(),
                      int(z.dw), su.data(), int(dcw), sv.data(), int(dcw), int(z.dw), int(z.dh),
                      libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(su.data(), int(dcw), sv.data(), int(dcw), want_uv.data(), int(z.dw), int(dcw), int(dch));
    // Ours.
    std::vector<uint8_t> fy(size_t(z.sw) * z.sh), fuv(size_t(icw) * 2 * ich), got_y(want_y.size()),
        got_uv(want_uv.size());
    // The conversion runs at full size and the reduction follows. The chroma pitch comes from icw,
    // not the width: 1001 pixels need 2 * 501 = 1002 bytes.
    bgra_to_nv12(bgra.data(), size_t(z.sw) * 4, fy.data(), z.sw, fuv.data(), 2 * size_t(icw), z.sw, z.sh);
    ASSERT_TRUE(bilinear_down(fy.data(), z.sw, z.sw, z.sh, got_y.data(), z.dw, z.dw, z.dh, 1, work));
    // Widths are passed in UV pairs and pitches in bytes, so dcw pairs fill exactly z.dw bytes of
    // a row.
    ASSERT_TRUE(bilinear_down(fuv.data(), 2 * size_t(icw), icw, ich, got_uv.data(), z.dw, dcw, dch, 2, work));
    std::string where;
    // No tolerance is allowed, so a rounding difference in either the conversion or the reduction
    // can fail the test.
    EXPECT_EQ(worst(want_y, got_y, z.dw, z.dw, z.dh, &where), 0) << "luma " << where;
    EXPECT_EQ(worst(want_uv, got_uv, z.dw, z.dw, dch, &where), 0) << "chroma " << where;
  }
}

}  // namespace
}  // namespace platform::gpu::detail
