#include "platform/linux/v4l2_convert.h"

#include <linux/videodev2.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include "platform/mf_reader.h"

namespace platform::mf::v4l2 {

namespace {

// Bytes per pixel of the packed formats' rows; 0 for planar and compressed ones.
uint32_t packed_bytes(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return 3;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB32:
      return 4;
    default:
      return 0;
  }
}

// Bytes one row of the picture occupies at least: YUYV and UYVY carry two
// pixels in four bytes, so an odd width still needs the whole last pair; the
// chroma rows of NV12 hold (width + 1) / 2 pairs of bytes, so that format's
// rows are as long as the width rounded up to even.
uint64_t least_row_bytes(uint32_t f, uint32_t width) {
  const uint64_t w = width;
  switch (f) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return (w + 1) / 2 * 4;
    case V4L2_PIX_FMT_NV12:
      return (w + 1) / 2 * 2;
    default:
      if (uint32_t b = packed_bytes(f)) return w * b;
      return w;  // the luma rows of I420
  }
}

// The step between rows: the driver's when it gave one, else packed rows.
uint64_t row_stride(uint32_t f, uint32_t bytes_per_line, uint32_t width) {
  return bytes_per_line ? bytes_per_line : least_row_bytes(f, width);
}

// A driver's row step longer than this is not believed (and would not fit
// libyuv's int strides).
constexpr uint64_t kMaxStride = uint64_t(1) << 20;

}  // namespace

uint32_t subtype_for(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_YUYV:
      return MFVideoFormat_YUY2;
    case V4L2_PIX_FMT_UYVY:
      return MFVideoFormat_UYVY;
    case V4L2_PIX_FMT_NV12:
      return MFVideoFormat_NV12;
    case V4L2_PIX_FMT_YUV420:
      return MFVideoFormat_I420;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return MFVideoFormat_MJPG;
    case V4L2_PIX_FMT_BGR24:
      return MFVideoFormat_RGB24;
    case V4L2_PIX_FMT_RGB24:
      return fourcc('R', 'G', 'B', '3');
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_BGR32:
      return MFVideoFormat_RGB32;
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB32:
      return fourcc('B', 'X', '2', '4');
    default:
      return 0;
  }
}

size_t min_picture_bytes(uint32_t f, uint32_t bytes_per_line, uint32_t width, uint32_t height) {
  const uint64_t row = row_stride(f, bytes_per_line, width);
  const uint64_t h = height, ch = (uint64_t(height) + 1) / 2;
  switch (f) {
    case V4L2_PIX_FMT_NV12:
      return size_t(row * h + row * ch);
    case V4L2_PIX_FMT_YUV420:
      return size_t(row * h + 2 * ((row + 1) / 2) * ch);
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return 1;
    default:
      return size_t(row * h);
  }
}

bool convert_to_bgrx(uint32_t f, const uint8_t* src, size_t size, uint32_t bytes_per_line, uint32_t width,
                     uint32_t height, uint8_t* dst, uint32_t dst_stride) {
  if (!src || !dst || width == 0 || height == 0 || subtype_for(f) == 0) return false;
  if (width > 16384 || height > 16384 || dst_stride < width * 4) return false;
  // A driver may report any row step: one shorter than a row of the picture
  // would make every row read into the next and the last one past the buffer.
  // (A compressed picture's row step means nothing.)
  const bool compressed = f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG;
  const uint64_t stride = row_stride(f, bytes_per_line, width);
  if (!compressed && (stride > kMaxStride || stride < least_row_bytes(f, width))) return false;
  if (size < min_picture_bytes(f, bytes_per_line, width, height)) return false;
  const int row = int(stride);
  const int w = int(width), h = int(height), ds = int(dst_stride);
  int rc = -1;
  switch (f) {
    case V4L2_PIX_FMT_YUYV:
      rc = libyuv::YUY2ToARGB(src, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_UYVY:
      rc = libyuv::UYVYToARGB(src, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_NV12:
      rc = libyuv::NV12ToARGB(src, row, src + size_t(row) * h, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_YUV420: {
      const int crow = (row + 1) / 2;
      const uint8_t* u = src + size_t(row) * h;
      const uint8_t* v = u + size_t(crow) * ((h + 1) / 2);
      rc = libyuv::I420ToARGB(src, row, u, crow, v, crow, dst, ds, w, h);
      break;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: {
      int jw = 0, jh = 0;
      if (libyuv::MJPGSize(src, size, &jw, &jh) != 0 || jw != w || jh != h) return false;
      rc = libyuv::MJPGToARGB(src, size, dst, ds, w, h, w, h);
      break;
    }
    case V4L2_PIX_FMT_BGR24:
      rc = libyuv::RGB24ToARGB(src, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_RGB24:
      rc = libyuv::RAWToARGB(src, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_BGR32:
      rc = libyuv::ARGBCopy(src, row, dst, ds, w, h);
      break;
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB32:
      rc = libyuv::BGRAToARGB(src, row, dst, ds, w, h);
      break;
    default:
      return false;
  }
  return rc == 0;
}

}  // namespace platform::mf::v4l2
