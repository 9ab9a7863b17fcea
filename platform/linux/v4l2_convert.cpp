#include "linux/v4l2_convert.h"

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

uint32_t row_bytes(uint32_t f, uint32_t bytes_per_line, uint32_t width) {
  if (bytes_per_line) return bytes_per_line;
  if (uint32_t b = packed_bytes(f)) return width * b;
  return width;  // the luma rows of NV12 and I420
}

}  // namespace

uint32_t subtype_for(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_YUYV: return MFVideoFormat_YUY2;
    case V4L2_PIX_FMT_UYVY: return MFVideoFormat_UYVY;
    case V4L2_PIX_FMT_NV12: return MFVideoFormat_NV12;
    case V4L2_PIX_FMT_YUV420: return MFVideoFormat_I420;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return MFVideoFormat_MJPG;
    case V4L2_PIX_FMT_BGR24: return MFVideoFormat_RGB24;
    case V4L2_PIX_FMT_RGB24: return fourcc('R', 'G', 'B', '3');
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_BGR32: return MFVideoFormat_RGB32;
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB32: return fourcc('B', 'X', '2', '4');
    default: return 0;
  }
}

size_t min_picture_bytes(uint32_t f, uint32_t bytes_per_line, uint32_t width, uint32_t height) {
  const size_t row = row_bytes(f, bytes_per_line, width);
  const size_t h = height, ch = (size_t(height) + 1) / 2;
  switch (f) {
    case V4L2_PIX_FMT_NV12: return row * h + row * ch;
    case V4L2_PIX_FMT_YUV420: return row * h + 2 * ((row + 1) / 2) * ch;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return 1;
    default: return row * h;
  }
}

bool convert_to_bgrx(uint32_t f, const uint8_t* src, size_t size, uint32_t bytes_per_line, uint32_t width,
                     uint32_t height, uint8_t* dst, uint32_t dst_stride) {
  if (!src || !dst || width == 0 || height == 0 || subtype_for(f) == 0) return false;
  if (width > 16384 || height > 16384 || dst_stride < width * 4) return false;
  if (size < min_picture_bytes(f, bytes_per_line, width, height)) return false;
  const int row = int(row_bytes(f, bytes_per_line, width));
  const int w = int(width), h = int(height), ds = int(dst_stride);
  int rc = -1;
  switch (f) {
    case V4L2_PIX_FMT_YUYV: rc = libyuv::YUY2ToARGB(src, row, dst, ds, w, h); break;
    case V4L2_PIX_FMT_UYVY: rc = libyuv::UYVYToARGB(src, row, dst, ds, w, h); break;
    case V4L2_PIX_FMT_NV12: rc = libyuv::NV12ToARGB(src, row, src + size_t(row) * h, row, dst, ds, w, h); break;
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
    case V4L2_PIX_FMT_BGR24: rc = libyuv::RGB24ToARGB(src, row, dst, ds, w, h); break;
    case V4L2_PIX_FMT_RGB24: rc = libyuv::RAWToARGB(src, row, dst, ds, w, h); break;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_BGR32: rc = libyuv::ARGBCopy(src, row, dst, ds, w, h); break;
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB32: rc = libyuv::BGRAToARGB(src, row, dst, ds, w, h); break;
    default: return false;
  }
  return rc == 0;
}

}  // namespace platform::mf::v4l2
