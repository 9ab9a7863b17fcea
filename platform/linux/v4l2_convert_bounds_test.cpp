// The picture conversions never read past what the driver handed over: each
// picture is placed so that its last byte sits against a page that cannot be
// read, so any over-read ends the test with a fault instead of passing quietly.

#include <linux/videodev2.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/v4l2_convert.h"
#include "testsupport/guarded_bytes.h"

namespace platform::mf {
namespace {

using GuardedPicture = testsupport::GuardedBytes;

bool convert(uint32_t format, const GuardedPicture& p, uint32_t bpl, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * 4 * h);
  return v4l2::convert_to_bgrx(format, p.data(), p.size(), bpl, w, h, out.data(), w * 4);
}

TEST(V4l2ConvertBounds, PicturesThatDriversGotWrongAreRefused) {
  struct Case {
    const char* name;
    uint32_t format, width, height, bytes_per_line;
    size_t size;
    bool converts;
  };
  const Case cases[] = {
      // Rows shorter than one row of the picture.
      {"YUYV 4x2, 4-byte rows", V4L2_PIX_FMT_YUYV, 4, 2, 4, 8, false},
      {"XRGB32 2x2, 4-byte rows", V4L2_PIX_FMT_XRGB32, 2, 2, 4, 8, false},
      {"XRGB32 2x2, 4-byte rows, room for whole rows", V4L2_PIX_FMT_XRGB32, 2, 2, 4, 16, false},
      {"RGB24 3x2, 8-byte rows", V4L2_PIX_FMT_RGB24, 3, 2, 8, 16, false},
      {"I420 4x2, 3-byte rows", V4L2_PIX_FMT_YUV420, 4, 2, 3, 64, false},
      // Odd widths: the last pixel pair (YUYV, UYVY) or chroma pair (NV12) is whole.
      {"YUYV 3x1 packed, 6 bytes", V4L2_PIX_FMT_YUYV, 3, 1, 0, 6, false},
      {"YUYV 3x1 packed, 8 bytes", V4L2_PIX_FMT_YUYV, 3, 1, 0, 8, true},
      {"UYVY 3x1 packed, 6 bytes", V4L2_PIX_FMT_UYVY, 3, 1, 0, 6, false},
      {"UYVY 3x1 packed, 8 bytes", V4L2_PIX_FMT_UYVY, 3, 1, 0, 8, true},
      {"YUYV 3x1, 6-byte rows", V4L2_PIX_FMT_YUYV, 3, 1, 6, 64, false},
      {"NV12 3x2 packed, 9 bytes", V4L2_PIX_FMT_NV12, 3, 2, 0, 9, false},
      {"NV12 3x2 packed, 12 bytes", V4L2_PIX_FMT_NV12, 3, 2, 0, 12, true},
      {"NV12 3x2, 3-byte rows", V4L2_PIX_FMT_NV12, 3, 2, 3, 9, false},
      {"NV12 3x2, 3-byte rows, room to spare", V4L2_PIX_FMT_NV12, 3, 2, 3, 64, false},
      {"NV12 3x2, 4-byte rows", V4L2_PIX_FMT_NV12, 3, 2, 4, 12, true},
      {"I420 3x3 packed", V4L2_PIX_FMT_YUV420, 3, 3, 0, 9 + 2 * 4, true},
      // Row steps no picture has.
      {"YUYV 2x2, rows of 4 GiB", V4L2_PIX_FMT_YUYV, 2, 2, 0xFFFFFFFFu, 64, false},
  };
  for (const Case& c : cases) {
    GuardedPicture p(c.size);
    EXPECT_EQ(convert(c.format, p, c.bytes_per_line, c.width, c.height), c.converts) << c.name;
  }
}

// Every format, small odd and even sizes, packed rows and several row steps:
// a picture of exactly the size the conversion asks for converts without
// reading past it, and one byte less is refused.
TEST(V4l2ConvertBounds, TheLeastSizeIsEnoughAndNeverTooLittle) {
  const uint32_t formats[] = {V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,
                              V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_BGR24,
                              V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_XRGB32, V4L2_PIX_FMT_ABGR32};
  for (uint32_t f : formats) {
    for (uint32_t w = 1; w <= 7; ++w) {
      for (uint32_t h = 1; h <= 4; ++h) {
        for (uint32_t bpl : {0u, w, w * 2, w * 2 + 1, w * 3, w * 4, w * 4 + 5, 64u}) {
          SCOPED_TRACE(testing::Message() << "format " << f << " " << w << "x" << h << " bpl " << bpl);
          const size_t need = v4l2::min_picture_bytes(f, bpl, w, h);
          GuardedPicture whole(need);
          const bool ok = convert(f, whole, bpl, w, h);
          if (bpl == 0) {
            EXPECT_TRUE(ok) << "packed rows of the least size";
          }
          if (ok && need > 1) {
            GuardedPicture short_one(need - 1);
            EXPECT_FALSE(convert(f, short_one, bpl, w, h));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::mf
