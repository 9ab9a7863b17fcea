#pragma once
// Bilinear reduction of one NV12 plane with libyuv's x86 arithmetic, so that
// the pictures equal libyuv::I420Scale(kFilterBilinear) followed by merging
// the chroma planes, where libyuv takes its general bilinear reduction:
//   rows:    y = dy / 2 - 0.5 (16.16), each output row blends source rows
//            y >> 16 and the next with the weight (y >> 8) & 255, rounded;
//   columns: x = dx / 2 - 0.5, each sample blends x >> 16 and the next with
//            the 7-bit weight (x >> 9) & 127, rounded.
// The chroma plane is scaled with its U and V interleaved, each on its own.
// Other reductions (by exactly 2, 3/4, 3/8, one axis only) and processors
// without AVX2 are left to libyuv: the functions say so by returning false.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::gpu::detail {

// What a reduction keeps between calls: a blended row and the column tables.
struct BilinearWork {
  std::vector<uint8_t> row;
  std::vector<int32_t> base;           // per group of 8 samples: its first source byte
  std::vector<uint8_t> pick, weights;  // per group: 8 (a, b) offsets from it and 8 (128 - f, f)
};

// Whether libyuv reduces a plane of this size by its general bilinear path
// and this code does the same on this processor.
bool bilinear_down_supported(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// Scales a plane of `channels` interleaved samples per pixel (1: luma, 2: UV)
// from src_w x src_h pixels to dst_w x dst_h.
// False (and nothing written) where bilinear_down_supported says no.
bool bilinear_down(const uint8_t* src, size_t src_pitch, uint32_t src_w, uint32_t src_h, uint8_t* dst, size_t dst_pitch,
                   uint32_t dst_w, uint32_t dst_h, uint32_t channels, BilinearWork& work);

}  // namespace platform::gpu::detail
