/*
 * Turns BGRA into NV12 two source rows at a time. The public functions settle on a path the
 * processor can run, and `convert` lowers it further until one vector step fits the picture's
 * width. For each row pair the chosen kernel covers the even part of the width and `pair_scalar`
 * finishes what is left, which is the whole row when there is no kernel. The three vector widths
 * follow the same stages: luma per row, 2x2 block averages, then chroma. They must match the
 * scalar arithmetic bit for bit, since one row can mix both.
 */
#include "platform/linux/bgra_nv12.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BT_NV12_X86 1
#endif

namespace platform::gpu::detail {

namespace {

// Rounds halves up as the vector byte average does: 1 and 2 give 2. The sum is taken as int, so
// 255 + 255 does not wrap.
inline uint8_t avg(uint8_t a, uint8_t b) { return uint8_t((a + b + 1) >> 1); }

// The weights add up to 220, so black gives 4224 >> 8 = 16 and white (56100 + 4224) >> 8 = 235.
// The sum stays below 2^16, which lets the vector code work in 16 bits.
inline uint8_t luma(const uint8_t* p) { return uint8_t((66 * p[2] + 129 * p[1] + 25 * p[0] + 0x1080) >> 8); }

// One chroma pair from the four pixels a, b (upper row) and c, d (lower row).
inline void chroma(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, uint8_t* uv) {
  // Upper and lower pixels are averaged first, then left and right, in the order of the vector
  // code. Rounding twice shows: 0 over 1 beside 0 over 0 gives 1 and then 1, though the true mean
  // is 0.25.
  const int bl = avg(avg(a[0], c[0]), avg(b[0], d[0]));
  const int gr = avg(avg(a[1], c[1]), avg(b[1], d[1]));
  const int rd = avg(avg(a[2], c[2]), avg(b[2], d[2]));
  // Arithmetic shifts: the vector code's rounding towards minus infinity.
  uv[0] = uint8_t(((112 * bl - 74 * gr - 38 * rd) >> 8) + 128);
  // Pure red gives U = (-9690 >> 8) + 128 = -38 + 128 = 90, where division towards zero would give
  // 91, and V = 111 + 128 = 239.
  uv[1] = uint8_t(((112 * rd - 94 * gr - 18 * bl) >> 8) + 128);
}

// Columns [from, width) of one row pair; `from` is even.
void pair_scalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, uint32_t from,
                 uint32_t width) {
  // Does nothing when `from` equals `width`, the case of an even width already covered by a
  // kernel.
  for (uint32_t x = from; x < width; x += 2) {
    const uint8_t* a = s0 + size_t(x) * 4;
    const uint8_t* c = s1 + size_t(x) * 4;
    const bool last = x + 1 == width;  // an odd last column pairs with itself
    const uint8_t* b = last ? a : a + 4;
    const uint8_t* d = last ? c : c + 4;
    // For an odd last row `y0` and `y1` are the same row, and so are the sources, so the second
    // write repeats the first.
    y0[x] = luma(a);
    y1[x] = luma(c);
    if (!last) {
      y0[x + 1] = luma(b);
      y1[x + 1] = luma(d);
    }
    // Two pixels share two chroma bytes, so the pair's offset is `x` itself. With an odd width the
    // last pair ends one byte past `width`: the chroma row needs the width rounded up to even.
    chroma(a, b, c, d, uv + x);
  }
}

#if BT_NV12_X86

// The target attribute allows these instructions in a file built for a plainer processor. The
// helpers are inlined into a kernel with the same target, and `convert` reaches that kernel only
// through a path that was checked.
#define BT_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define BT_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Luma: the pixels less 128 (signed) times the unsigned weights, summed in
// pairs, then the offset 128 * 220 + 0x1080 added modulo 2^16, which leaves the
// exact sum plus 0x1080 for the logical shift. Chroma: the same pair sums with
// signed weights on the averaged pixels.

// Sixteen pixels (four registers) to sixteen luma bytes.
BT_SSSE3 __m128i luma16(__m128i a, __m128i b, __m128i c, __m128i d) {
  // Flipping the top bit turns an unsigned byte p into the signed p - 128. The multiply takes one
  // unsigned and one signed operand, and 129 fits only the unsigned one.
  const __m128i flip = _mm_set1_epi8(char(0x80));
  const __m128i ky =
      _mm_setr_epi8(25, char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0);
  // 128 * 220 + 0x1080 = 32384 = 0x7e80. White: 127 * 220 + 32384 = 60324, the same sum as in
  // `luma`.
  const __m128i off = _mm_set1_epi16(0x7e80);
  // The unsigned operand, here the weights, must come first. The pair sums lie between -19712 and
  // 19558, so the saturating add inside does not clip.
  a = _mm_maddubs_epi16(ky, _mm_xor_si128(a, flip));
  b = _mm_maddubs_epi16(ky, _mm_xor_si128(b, flip));
  c = _mm_maddubs_epi16(ky, _mm_xor_si128(c, flip));
  d = _mm_maddubs_epi16(ky, _mm_xor_si128(d, flip));
  // The signed sums lie between -28160 and 27940. Adding the offset may pass 32767, which is
  // harmless because the logical shift reads the result as unsigned.
  const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(a, b), off), 8);
  const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(c, d), off), 8);
  return _mm_packus_epi16(lo, hi);
}

// Four pixels of two rows (a upper, b lower, then c upper, d lower) to the four
// averages of their 2x2 blocks.
BT_SSSE3 __m128i blocks4(__m128i a0, __m128i a1, __m128i b0, __m128i b1) {
  const __m128 a = _mm_castsi128_ps(_mm_avg_epu8(a0, a1));
  const __m128 b = _mm_castsi128_ps(_mm_avg_epu8(b0, b1));
  // 0x88 gathers pixels 0 and 2 of both registers and 0xdd pixels 1 and 3, so the average joins
  // left and right neighbours. The float casts change no bits; they only give access to a shuffle
  // with two sources.
  return _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(a, b, 0x88)), _mm_castps_si128(_mm_shuffle_ps(a, b, 0xdd)));
}

// Four block averages to 16-bit U0..U3 V0..V3, shifted.
BT_SSSE3 __m128i chroma4(__m128i h) {
  // Here the pixels are the unsigned operand, so they need no flip, and the weights all fit a
  // signed byte.
  const __m128i ku = _mm_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i kv = _mm_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  // The pair-wise add puts the four U sums in the low half and the four V sums in the high one.
  // They stay within 28560 of zero, and the arithmetic shift rounds down as `chroma` does.
  return _mm_srai_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(h, ku), _mm_maddubs_epi16(h, kv)), 8);
}

// Sixteen pixels of each row per step.
__attribute__((target("ssse3"))) void pair_ssse3(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                                                 uint8_t* uv, uint32_t n) {
  // The shifted chroma lies between -112 and 111, so packing to signed bytes does not clip, and
  // adding 0x80 modulo 256 equals adding 128.
  const __m128i bias = _mm_set1_epi8(char(0x80));
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  // `n` must be a multiple of 16, or the last step would run past it; zero does nothing. The other
  // kernels need multiples of their own steps.
  for (uint32_t x = 0; x < n; x += 16) {
    const auto* p0 = reinterpret_cast<const __m128i*>(s0 + size_t(x) * 4);
    const auto* p1 = reinterpret_cast<const __m128i*>(s1 + size_t(x) * 4);
    const __m128i a0 = _mm_loadu_si128(p0), b0 = _mm_loadu_si128(p0 + 1), c0 = _mm_loadu_si128(p0 + 2),
                  d0 = _mm_loadu_si128(p0 + 3);
    const __m128i a1 = _mm_loadu_si128(p1), b1 = _mm_loadu_si128(p1 + 1), c1 = _mm_loadu_si128(p1 + 2),
                  d1 = _mm_loadu_si128(p1 + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(a0, b0, c0, d0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(a1, b1, c1, d1));
    const __m128i t0 = chroma4(blocks4(a0, a1, b0, b1)), t1 = chroma4(blocks4(c0, c1, d0, d1));
    const __m128i packed = _mm_add_epi8(_mm_packs_epi16(t0, t1), bias);  // U0..3 V0..3 U4..7 V4..7
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_shuffle_epi8(packed, interleave));
  }
}

// The same at twice the width. The 256-bit pair sums and packs work within
// 128-bit halves; one dword permutation puts each result in order.
BT_AVX2 __m256i luma32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i ky =
      _mm256_setr_epi8(25, char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0, 25,
                       char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0, 25, char(129), 66, 0);
  const __m256i off = _mm256_set1_epi16(0x7e80);
  // The packing leaves four-byte groups as a, b, c, d of the low halves, then a, b, c, d of the
  // high halves. Taking 0, 4, 1, 5 and so on joins the two halves of each register again.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  a = _mm256_maddubs_epi16(ky, _mm256_xor_si256(a, flip));
  b = _mm256_maddubs_epi16(ky, _mm256_xor_si256(b, flip));
  c = _mm256_maddubs_epi16(ky, _mm256_xor_si256(c, flip));
  d = _mm256_maddubs_epi16(ky, _mm256_xor_si256(d, flip));
  const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(a, b), off), 8);
  const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(c, d), off), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
}

BT_AVX2 __m256i blocks8(__m256i a0, __m256i a1, __m256i b0, __m256i b1) {
  const __m256 a = _mm256_castsi256_ps(_mm256_avg_epu8(a0, a1));
  const __m256 b = _mm256_castsi256_ps(_mm256_avg_epu8(b0, b1));
  // Within 128-bit halves the blocks come out as 0 1 4 5 | 2 3 6 7. This is left as it is through
  // `chroma8`, and `pair_avx2` restores the order at the end.
  return _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)),
                         _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd)));
}

BT_AVX2 __m256i chroma8(__m256i h) {
  const __m256i ku = _mm256_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74,
                                      -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i kv = _mm256_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94,
                                      112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  return _mm256_srai_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(h, ku), _mm256_maddubs_epi16(h, kv)), 8);
}

__attribute__((target("avx2"))) void pair_avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                                               uint8_t* uv, uint32_t n) {
  const __m256i bias = _mm256_set1_epi8(char(0x80));
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                              7, 8, 12, 9, 13, 10, 14, 11, 15);
  // After interleaving, each dword holds two U,V pairs: 0-1, 4-5, 8-9, 12-13, then 2-3, 6-7,
  // 10-11, 14-15. This permutation sorts them.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (uint32_t x = 0; x < n; x += 32) {
    const auto* p0 = reinterpret_cast<const __m256i*>(s0 + size_t(x) * 4);
    const auto* p1 = reinterpret_cast<const __m256i*>(s1 + size_t(x) * 4);
    const __m256i a0 = _mm256_loadu_si256(p0), b0 = _mm256_loadu_si256(p0 + 1), c0 = _mm256_loadu_si256(p0 + 2),
                  d0 = _mm256_loadu_si256(p0 + 3);
    const __m256i a1 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1), c1 = _mm256_loadu_si256(p1 + 2),
                  d1 = _mm256_loadu_si256(p1 + 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(a0, b0, c0, d0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(a1, b1, c1, d1));
    const __m256i t0 = chroma8(blocks8(a0, a1, b0, b1)), t1 = chroma8(blocks8(c0, c1, d0, d1));
    const __m256i packed = _mm256_add_epi8(_mm256_packs_epi16(t0, t1), bias);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, interleave), order));
  }
}

// Four times the width: AVX-512 has no pair-wise add, so pairs of 16-bit
// sums are added into 32 bits and packed back, which leaves the values in the
// order the pair-wise add gives.
#define BT_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

BT_AVX512 __m512i pair_sums(__m512i a, __m512i b) {
  // Multiplying by one and adding neighbours widens the sums to 32 bits. The totals fit 16 bits
  // for luma and chroma alike, so the saturating pack returns them unchanged.
  const __m512i ones = _mm512_set1_epi16(1);
  return _mm512_packs_epi32(_mm512_madd_epi16(a, ones), _mm512_madd_epi16(b, ones));
}

// Puts the 32-bit groups back in order after 128-bit-wise packing of four
// registers (group j of half k lands at 4k + j).
BT_AVX512 __m512i in_order(__m512i v) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // All sixteen mask bits are set, so no group is zeroed.
  return _mm512_maskz_permutexvar_epi32(0xFFFF, order, v);  // (GCC 12 warns on the unmasked form)
}

BT_AVX512 __m512i luma64(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  // The lowest byte comes first in memory, so the weights meet blue, green, red and the fourth
  // byte in that order, the last with weight 0.
  const __m512i ky = _mm512_set1_epi32(25 | 129 << 8 | 66 << 16);
  const __m512i off = _mm512_set1_epi16(0x7e80);
  a = _mm512_maddubs_epi16(ky, _mm512_xor_si512(a, flip));
  b = _mm512_maddubs_epi16(ky, _mm512_xor_si512(b, flip));
  c = _mm512_maddubs_epi16(ky, _mm512_xor_si512(c, flip));
  d = _mm512_maddubs_epi16(ky, _mm512_xor_si512(d, flip));
  const __m512i lo = _mm512_srli_epi16(_mm512_add_epi16(pair_sums(a, b), off), 8);
  const __m512i hi = _mm512_srli_epi16(_mm512_add_epi16(pair_sums(c, d), off), 8);
  return in_order(_mm512_packus_epi16(lo, hi));
}

BT_AVX512 __m512i blocks16(__m512i a0, __m512i a1, __m512i b0, __m512i b1) {
  const __m512 a = _mm512_castsi512_ps(_mm512_avg_epu8(a0, a1));
  const __m512 b = _mm512_castsi512_ps(_mm512_avg_epu8(b0, b1));
  return _mm512_avg_epu8(_mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x88)),
                         _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xdd)));
}

BT_AVX512 __m512i chroma16(__m512i h) {
  // Each negative weight goes through uint8_t first; otherwise its sign bits would spread over the
  // bytes above it. The result is 0x00DAB670, that is 112, -74, -38, 0 from the lowest byte up.
  const __m512i ku = _mm512_set1_epi32(int32_t(112u | uint32_t(uint8_t(-74)) << 8 | uint32_t(uint8_t(-38)) << 16));
  const __m512i kv = _mm512_set1_epi32(int32_t(uint32_t(uint8_t(-18)) | uint32_t(uint8_t(-94)) << 8 | 112u << 16));
  return _mm512_srai_epi16(pair_sums(_mm512_maddubs_epi16(h, ku), _mm512_maddubs_epi16(h, kv)), 8);
}

__attribute__((target("avx512f,avx512bw"))) void pair_avx512(const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                                                             uint8_t* y1, uint8_t* uv, uint32_t n) {
  const __m512i bias = _mm512_set1_epi8(char(0x80));
  // The arguments run from the highest dword to the lowest, so in memory the pattern starts 0, 4,
  // 1, 5, the same as in the narrower kernels.
  const __m512i interleave = _mm512_set4_epi32(0x0f0b0e0a, 0x0d090c08, 0x07030602, 0x05010400);
  for (uint32_t x = 0; x < n; x += 64) {
    // These stay byte pointers, so the loads below step by 64 bytes, one register of sixteen
    // pixels.
    const uint8_t* p0 = s0 + size_t(x) * 4;
    const uint8_t* p1 = s1 + size_t(x) * 4;
    const __m512i a0 = _mm512_loadu_si512(p0), b0 = _mm512_loadu_si512(p0 + 64), c0 = _mm512_loadu_si512(p0 + 128),
                  d0 = _mm512_loadu_si512(p0 + 192);
    const __m512i a1 = _mm512_loadu_si512(p1), b1 = _mm512_loadu_si512(p1 + 64), c1 = _mm512_loadu_si512(p1 + 128),
                  d1 = _mm512_loadu_si512(p1 + 192);
    _mm512_storeu_si512(y0 + x, luma64(a0, b0, c0, d0));
    _mm512_storeu_si512(y1 + x, luma64(a1, b1, c1, d1));
    const __m512i t0 = chroma16(blocks16(a0, a1, b0, b1)), t1 = chroma16(blocks16(c0, c1, d0, d1));
    const __m512i packed = _mm512_add_epi8(_mm512_packs_epi16(t0, t1), bias);
    _mm512_storeu_si512(uv + x, in_order(_mm512_shuffle_epi8(packed, interleave)));
  }
}

#endif

using PairFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint32_t);

// A null `fn` means the scalar code does the whole row. `step` is also the unit `fn` needs its
// pixel count to be a multiple of, and it is zero only without a kernel, so `convert` checks `fn`
// before dividing by it.
struct Kernel {
  PairFn fn = nullptr;
  uint32_t step = 0;  // pixels per vector step
};

Kernel kernel_for(Nv12Path path) {
#if BT_NV12_X86
  if (path == Nv12Path::Avx512) return {pair_avx512, 64};
  if (path == Nv12Path::Avx2) return {pair_avx2, 32};
  if (path == Nv12Path::Ssse3) return {pair_ssse3, 16};
#endif
  (void)path;
  return {};
}

Nv12Path detect() {
#if BT_NV12_X86
  __builtin_cpu_init();
  // Widest first, as the first match wins. A processor with avx512bw also has avx512f, the
  // kernel's other requirement.
  if (__builtin_cpu_supports("avx512bw")) return Nv12Path::Avx512;
  if (__builtin_cpu_supports("avx2")) return Nv12Path::Avx2;
  if (__builtin_cpu_supports("ssse3")) return Nv12Path::Ssse3;
#endif
  return Nv12Path::Scalar;
}

// Both vector kernels also serve narrower pictures through the next one down.
void convert(Nv12Path path, const uint8_t* src, size_t src_pitch, uint8_t* y, size_t y_pitch, uint8_t* uv,
             size_t uv_pitch, uint32_t width, uint32_t height) {
  const uint32_t even = width & ~1u;
  // The order of these three tests matters, as each may hand on to the next: an even width of 40
  // goes from Avx512 to Avx2 and stays, one of 10 falls through to Scalar. Afterwards a kernel's
  // step is never wider than `even`.
  if (path == Nv12Path::Avx512 && even < 64) path = Nv12Path::Avx2;
  if (path == Nv12Path::Avx2 && even < 32) path = Nv12Path::Ssse3;
  if (path == Nv12Path::Ssse3 && even < 16) path = Nv12Path::Scalar;
  const Kernel k = kernel_for(path);
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* s0 = src + size_t(row) * src_pitch;
    const bool single = row + 1 == height;  // an odd last row pairs with itself
    const uint8_t* s1 = single ? s0 : s0 + src_pitch;
    uint8_t* y0 = y + size_t(row) * y_pitch;
    // With a single last row both luma outputs are that row, so nothing is written below the
    // picture.
    uint8_t* y1 = single ? y0 : y0 + y_pitch;
    uint8_t* c = uv + size_t(row / 2) * uv_pitch;
    uint32_t done = 0;
    if (k.fn) {
      // With `even` = 40 and a step of 32 this covers 32 pixels, and the step below starts at 40 -
      // 32 = 8.
      const uint32_t whole = even / k.step * k.step;
      k.fn(s0, s1, y0, y1, c, whole);
      // The rest by one more step ending at the last pair: the pixels it
      // repeats come out the same.
      if (whole < even) {
        // This cannot go below zero, since `even` is at least one step here. It is even, so the
        // repeated pixels fall into the same 2x2 blocks as before.
        const uint32_t from = even - k.step;
        k.fn(s0 + size_t(from) * 4, s1 + size_t(from) * 4, y0 + from, y1 + from, c + from, k.step);
      }
      done = even;
    }
    // After a kernel at most one odd column is left: a width of 17 arrives with `done` = 16.
    // Without a kernel `done` is 0.
    pair_scalar(s0, s1, y0, y1, c, done, width);
  }
}

}  // namespace

Nv12Path best_nv12_path() {
  // Detection runs once, on the first call; the language makes this initialisation safe when
  // threads race for it.
  static const Nv12Path best = detect();
  return best;
}

void bgra_to_nv12(Nv12Path path, const uint8_t* src, size_t src_pitch, uint8_t* y, size_t y_pitch, uint8_t* uv,
                  size_t uv_pitch, uint32_t width, uint32_t height) {
  const Nv12Path best = best_nv12_path();
  // Relies on `Nv12Path` listing the paths from slowest to fastest, each needing more of the
  // processor than the one before. A new path must keep that order.
  if (path > best) path = best;
  convert(path, src, src_pitch, y, y_pitch, uv, uv_pitch, width, height);
}

void bgra_to_nv12(const uint8_t* src, size_t src_pitch, uint8_t* y, size_t y_pitch, uint8_t* uv, size_t uv_pitch,
                  uint32_t width, uint32_t height) {
  // The detected path needs no clamping; `convert` still lowers it for narrow pictures.
  convert(best_nv12_path(), src, src_pitch, y, y_pitch, uv, uv_pitch, width, height);
}

}  // namespace platform::gpu::detail
