#include "platform/linux/nv12_scale.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/bgra_nv12.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BT_SCALE_X86 1
#endif

namespace platform::gpu::detail {

namespace {

// Output samples per column group: their sources lie within 16 bytes while
// the reduction is less than 2:1.
constexpr uint32_t kGroup = 8;

int32_t fixed_div(uint32_t num, uint32_t div) { return int32_t((int64_t(num) << 16) / div); }

// Row blend: (a (256 - f) + b f + 128) >> 8.
void blend_rows_scalar(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n, uint32_t f, size_t from) {
  for (size_t i = from; i < n; ++i) out[i] = uint8_t((a[i] * (256 - f) + b[i] * f + 128) >> 8);
}

uint8_t column_sample(const uint8_t* row, const BilinearWork& w, size_t s) {
  const size_t g = s / kGroup, k = s % kGroup;
  const uint8_t* p = row + w.base[g];
  const uint8_t* pick = &w.pick[g * 16 + k * 2];
  const uint8_t* wt = &w.weights[g * 16 + k * 2];
  return uint8_t((p[pick[0]] * wt[0] + p[pick[1]] * wt[1] + 64) >> 7);
}

#if BT_SCALE_X86

__attribute__((target("avx2"))) void blend_rows_avx2(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n,
                                                     uint32_t f) {
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i wt = _mm256_set1_epi16(int16_t((256 - f) | (f << 8)));
  const __m256i round = _mm256_set1_epi16(int16_t(0x8080));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Pixels less 128 (signed) against the unsigned weights; 0x8080 puts back
    // 128 * 256 and adds the rounding.
    __m256i lo = _mm256_maddubs_epi16(wt, _mm256_xor_si256(_mm256_unpacklo_epi8(x, y), flip));
    __m256i hi = _mm256_maddubs_epi16(wt, _mm256_xor_si256(_mm256_unpackhi_epi8(x, y), flip));
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  blend_rows_scalar(a, b, out, n, f, i);
}

// Two groups (16 samples): each group's 16 source bytes are loaded at its
// base, the (a, b) pairs picked, and weighted as libyuv's column filter does:
// (a (128 - f) + b f + 64) >> 7, in 16 bits.
__attribute__((target("avx2"), always_inline)) inline __m256i two_groups(const uint8_t* row, const BilinearWork& w,
                                                                         size_t g) {
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i round = _mm256_set1_epi16(0x4040);
  const __m256i src = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w.base[g]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w.base[g + 1])), 1);
  const __m256i pairs = _mm256_shuffle_epi8(src, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&w.pick[g * 16])));
  const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&w.weights[g * 16]));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(wt, _mm256_xor_si256(pairs, flip)), round), 7);
}

// Four groups (32 samples) per step; returns the groups done.
__attribute__((target("avx2"))) size_t columns_avx2(const uint8_t* row, const BilinearWork& w, uint8_t* out,
                                                    size_t groups) {
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const __m256i packed = _mm256_packus_epi16(two_groups(row, w, g), two_groups(row, w, g + 2));
    // Groups g, g+2 | g+1, g+3 into order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * kGroup), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return g;
}

#endif

// False when a group's sources do not fit its 16 bytes.
bool build_columns(BilinearWork& w, uint32_t src_w, uint32_t dst_w, uint32_t channels) {
  const int32_t dx = fixed_div(src_w, dst_w);
  const int32_t x0 = (dx >> 1) - 32768;
  const size_t samples = size_t(dst_w) * channels;
  const size_t groups = (samples + kGroup - 1) / kGroup;
  const size_t last_byte = size_t(src_w) * channels - 1;
  w.base.assign(groups, 0);
  w.pick.assign(groups * 16, 0);
  w.weights.assign(groups * 16, 0);
  for (size_t g = 0; g < groups; ++g) {
    for (size_t k = 0; k < kGroup; ++k) {
      // Past the last sample, the group repeats it (those results are not kept).
      const size_t s = std::min(g * kGroup + k, samples - 1);
      const int32_t x = x0 + int32_t(s / channels) * dx;
      const size_t c = s % channels;
      const size_t a = size_t(x >> 16) * channels + c;
      const size_t b = std::min(a + channels, last_byte);
      const uint32_t f = uint32_t(x >> 9) & 127;
      if (k == 0) w.base[g] = int32_t(a);
      if (a < size_t(w.base[g]) || b - size_t(w.base[g]) > 15) return false;
      w.pick[g * 16 + k * 2] = uint8_t(a - size_t(w.base[g]));
      w.pick[g * 16 + k * 2 + 1] = uint8_t(b - size_t(w.base[g]));
      w.weights[g * 16 + k * 2] = uint8_t(128 - f);
      w.weights[g * 16 + k * 2 + 1] = uint8_t(f);
    }
  }
  return true;
}

}  // namespace

bool bilinear_down_supported(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
#if BT_SCALE_X86
  if (best_nv12_path() < Nv12Path::Avx2) return false;
  if (dst_w == 0 || dst_h == 0 || src_w >= 32768 || src_h >= 32768) return false;
  // A reduction on both axes, by less than 2:1 across (the column groups' reach).
  if (dst_w >= src_w || dst_h >= src_h || src_w >= 2 * dst_w) return false;
  // libyuv's own paths for these ratios, and its row-free filter for 3:1 down.
  if (4 * dst_w == 3 * src_w && 4 * dst_h == 3 * src_h) return false;
  if (2 * dst_w == src_w && 2 * dst_h == src_h) return false;
  if (8 * dst_w == 3 * src_w && 8 * dst_h == 3 * src_h) return false;
  if (3 * dst_h == src_h) return false;
  return true;
#else
  (void)src_w, (void)src_h, (void)dst_w, (void)dst_h;
  return false;
#endif
}

bool bilinear_down(const uint8_t* src, size_t src_pitch, uint32_t src_w, uint32_t src_h, uint8_t* dst, size_t dst_pitch,
                   uint32_t dst_w, uint32_t dst_h, uint32_t channels, BilinearWork& w) {
  if (!bilinear_down_supported(src_w, src_h, dst_w, dst_h) || channels < 1 || channels > 2) return false;
#if BT_SCALE_X86
  const size_t row_bytes = size_t(src_w) * channels;
  const size_t samples = size_t(dst_w) * channels;
  if (!build_columns(w, src_w, dst_w, channels)) return false;
  w.row.resize(row_bytes + 32);  // each group reads 16 bytes from its base

  const int32_t dy = fixed_div(src_h, dst_h);
  const int32_t max_y = int32_t(src_h - 1) << 16;
  int32_t y = std::min((dy >> 1) - 32768, max_y);
  for (uint32_t j = 0; j < dst_h; ++j) {
    const uint8_t* r0 = src + size_t(y >> 16) * src_pitch;
    const uint32_t f = uint32_t(y >> 8) & 255;
    const uint8_t* row = w.row.data();
    if (f == 0) {
      std::memcpy(w.row.data(), r0, row_bytes);  // the source row itself, with room to read past it
    } else {
      blend_rows_avx2(r0, r0 + src_pitch, w.row.data(), row_bytes, f);
    }
    uint8_t* out = dst + size_t(j) * dst_pitch;
    const size_t done = columns_avx2(row, w, out, samples / kGroup) * kGroup;  // whole groups only
    for (size_t s = done; s < samples; ++s) out[s] = column_sample(row, w, s);
    y = std::min(y + dy, max_y);
  }
  return true;
#else
  (void)src, (void)src_pitch, (void)dst, (void)dst_pitch, (void)w;
  return false;
#endif
}

}  // namespace platform::gpu::detail
