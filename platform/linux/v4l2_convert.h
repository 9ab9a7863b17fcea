#pragma once
// Converting a V4L2 device's pictures to BGRX rows (B, G, R, X bytes), the
// output the capture reader hands out.

#include <cstddef>
#include <cstdint>

namespace platform::mf::v4l2 {

// The media subtype the reader reports for a device pixel format; 0 when the
// reader cannot convert that format (the device's modes in it are not listed).
uint32_t subtype_for(uint32_t pixel_format);

// Bytes a picture of this format needs at least (MJPEG: none known, 1).
size_t min_picture_bytes(uint32_t pixel_format, uint32_t bytes_per_line, uint32_t width, uint32_t height);

// Converts one picture (`size` bytes, rows of `bytes_per_line`; 0 for the
// format's packed rows) into `dst`, rows of `dst_stride` bytes. False when the
// format is not convertible, the data is too short or does not decode.
bool convert_to_bgrx(uint32_t pixel_format, const uint8_t* src, size_t size, uint32_t bytes_per_line, uint32_t width,
                     uint32_t height, uint8_t* dst, uint32_t dst_stride);

}  // namespace platform::mf::v4l2
