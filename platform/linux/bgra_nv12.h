#pragma once
// BGRA to NV12 (BT.601, video range) in one pass: each pair of source rows is
// read once and gives two luma rows and one interleaved chroma row.
//
// The arithmetic is libyuv's x86 one, so the pictures equal what
// libyuv::ARGBToNV12 makes there:
//   Y = (66 R + 129 G + 25 B + 0x1080) >> 8
//   chroma from the 2x2 average, rows first, each step rounding up at .5,
//   U = ((112 B - 74 G - 38 R) >> 8) + 128, V = ((112 R - 94 G - 18 B) >> 8) + 128
// An odd last column or row is paired with itself. The fourth byte is not read.

#include <cstddef>
#include <cstdint>

namespace platform::gpu::detail {

// Which code path the conversion takes on this processor.
enum class Nv12Path { Scalar, Ssse3, Avx2, Avx512 };

// The fastest path this processor runs.
Nv12Path best_nv12_path();

// Converts a width x height BGRA picture. `uv` receives (height + 1) / 2 rows
// of (width + 1) / 2 U,V pairs.
void bgra_to_nv12(const uint8_t* src, size_t src_pitch, uint8_t* y, size_t y_pitch, uint8_t* uv, size_t uv_pitch,
                  uint32_t width, uint32_t height);

// The same on a chosen path (for tests and benchmarks); a path this processor
// cannot run falls back to the best one it can.
void bgra_to_nv12(Nv12Path path, const uint8_t* src, size_t src_pitch, uint8_t* y, size_t y_pitch, uint8_t* uv,
                  size_t uv_pitch, uint32_t width, uint32_t height);

}  // namespace platform::gpu::detail
