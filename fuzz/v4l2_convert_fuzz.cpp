// Pictures a capture driver hands over, with the row step and size it claims:
// converting never reads past the picture.
//
// Input: byte 0 the format (an index into the convertible formats), bytes 1
// and 2 the width and height (1..256), bytes 3..4 the driver's bytes per line
// (little endian, 0 for packed rows), the rest the picture, copied into a
// block of exactly its size.

#include <linux/videodev2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/v4l2_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kFormats[] = {
      V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_YUV420,
      V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_BGR24,  V4L2_PIX_FMT_XBGR32,
      V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_XRGB32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_H264,
  };
  if (size < 5) return 0;
  const uint32_t format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
  const uint32_t w = uint32_t(data[1]) + 1, h = uint32_t(data[2]) + 1;
  const uint32_t bpl = uint32_t(data[3]) | uint32_t(data[4]) << 8;
  const size_t n = size - 5;
  auto picture = std::make_unique<uint8_t[]>(n ? n : 1);
  if (n) std::memcpy(picture.get(), data + 5, n);
  std::vector<uint8_t> out(size_t(w) * 4 * h);
  platform::mf::v4l2::subtype_for(format);
  platform::mf::v4l2::min_picture_bytes(format, bpl, w, h);
  platform::mf::v4l2::convert_to_bgrx(format, picture.get(), n, bpl, w, h, out.data(), w * 4);
  return 0;
}
