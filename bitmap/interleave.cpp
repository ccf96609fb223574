/*
 * Merges three or four separate planes of byte samples into one row of pixels, sample by sample in
 * plane order. InterleaveStepFor picks a vector step from the plane count and the SIMD level, and
 * InterleaveRow runs it on each row. A step handles whole groups of pixels from column 0 and
 * returns how many columns it did; FinishRow then writes the rest one byte at a time. That count
 * is the only thing passed between the two, so the output bytes are the same whichever step ran.
 */
#include "bitmap/interleave.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "bitmap/rgb_shuffle.h"
#define BALU_INTERLEAVE_SHUFFLES 1
#endif

namespace {

// Returning 0 leaves the whole row to FinishRow, so InterleaveRow can call its step without a null
// test.
uint32_t NoStep(uint8_t*, const uint8_t* const*, uint32_t) { return 0; }

#ifdef BALU_INTERLEAVE_SHUFFLES
// 16 pixels of three planes, 48 bytes, as three byte shuffles of each
// plane's 16 samples ORed together (bitmap/rgb_shuffle.h).
__attribute__((target("ssse3"))) uint32_t Interleave3Shuffled(uint8_t* to, const uint8_t* const* from,
                                                              uint32_t columns) {
  // m[v][k] places plane k's samples in output vector v. The aligned load needs every mask on a
  // 16-byte boundary.
  __m128i m[3][3];
  for (int v = 0; v < 3; ++v)
    for (int k = 0; k < 3; ++k) m[v][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffleMasks.m[v][k]));
  const uint8_t *a = from[0], *b = from[1], *c = from[2];
  uint32_t x = 0;
  // Only whole groups are loaded, so no read passes the last column: 37 columns stop at x = 32 and
  // leave five.
  for (; x + 16 <= columns; x += 16, to += 48) {
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i pc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
    for (int v = 0; v < 3; ++v) {
      __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(pa, m[v][0]), _mm_shuffle_epi8(pb, m[v][1])),
                                 _mm_shuffle_epi8(pc, m[v][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * v), out);
    }
  }
  return x;
}

// The same 64 pixels, 192 bytes, at a time with byte permutes (AVX-512
// VBMI): each output vector takes its first two planes' bytes by one
// two-source permute and the third plane's by a masked one.
struct WideOrder {
  uint8_t twoPlanes[3][64];  // [output vector][byte]: pixel, +64 for the second plane
  uint8_t third[3][64];      // pixel, for the third plane's bytes
  uint64_t thirdMask[3];     // the bytes that are the third plane's
};

// Worked example: vector 1, byte 0 is output byte 64, which is pixel 21 of plane 1, so its index
// is 64 + 21 = 85. Third-plane positions also get an index in twoPlanes, but the masked permute
// overwrites those bytes.
constexpr WideOrder MakeWideOrder() {
  WideOrder w{};
  for (uint32_t v = 0; v < 3; ++v)
    for (uint32_t j = 0; j < 64; ++j) {
      const uint32_t g = 64 * v + j, pixel = g / 3, plane = g % 3;
      w.twoPlanes[v][j] = uint8_t(plane == 1 ? 64 + pixel : pixel);
      w.third[v][j] = uint8_t(pixel);
      if (plane == 2) w.thirdMask[v] |= 1ull << j;
    }
  return w;
}

constexpr WideOrder kWideOrder = MakeWideOrder();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t Interleave3Wide(uint8_t* to,
                                                                              const uint8_t* const* from,
                                                                              uint32_t columns) {
  __m512i two[3], third[3];
  for (int v = 0; v < 3; ++v) {
    two[v] = _mm512_loadu_si512(kWideOrder.twoPlanes[v]);
    third[v] = _mm512_loadu_si512(kWideOrder.third[v]);
  }
  const uint8_t *a = from[0], *b = from[1], *c = from[2];
  uint32_t x = 0;
  for (; x + 64 <= columns; x += 64, to += 192) {
    const __m512i pa = _mm512_loadu_si512(a + x);
    const __m512i pb = _mm512_loadu_si512(b + x);
    const __m512i pc = _mm512_loadu_si512(c + x);
    for (int v = 0; v < 3; ++v) {
      // Bit 6 of each index selects pb over pa, and the low six bits select the byte.
      const __m512i ab = _mm512_permutex2var_epi8(pa, two[v], pb);
      _mm512_storeu_si512(to + 64 * v, _mm512_mask_permutexvar_epi8(ab, kWideOrder.thirdMask[v], third[v], pc));
    }
  }
  // The rest 16 pixels at a time.
  const uint8_t* const rest[3] = {a + x, b + x, c + x};
  // The loop has advanced to but not the plane pointers, hence the x added in rest. The sum counts
  // from the row's start: 100 columns give 64 + 32 = 96.
  return x + Interleave3Shuffled(to, rest, columns - x);
}

// 16 pixels of four planes by byte and word unpacking (SSE2, which every
// x86-64 processor has).
uint32_t Interleave4Unpacked(uint8_t* to, const uint8_t* const* from, uint32_t columns) {
  const uint8_t *a = from[0], *b = from[1], *c = from[2], *e = from[3];
  uint32_t x = 0;
  for (; x + 16 <= columns; x += 16, to += 64) {
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i pc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
    const __m128i pe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
    // Byte unpacking gives a0 b0 a1 b1 and c0 e0 c1 e1; word unpacking then joins them as a0 b0 c0
    // e0, a1 b1 c1 e1. The four stores hold pixels 0-3, 4-7, 8-11 and 12-15.
    const __m128i abLow = _mm_unpacklo_epi8(pa, pb), abHigh = _mm_unpackhi_epi8(pa, pb);
    const __m128i ceLow = _mm_unpacklo_epi8(pc, pe), ceHigh = _mm_unpackhi_epi8(pc, pe);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(abLow, ceLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_unpackhi_epi16(abLow, ceLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), _mm_unpacklo_epi16(abHigh, ceHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), _mm_unpackhi_epi16(abHigh, ceHigh));
  }
  return x;
}
#endif

template <size_t N>
void FinishRow(uint8_t* to, const uint8_t* const* from, uint32_t done, uint32_t columns) {
  // Both to and the planes are given from the row's start, and done is in pixels, so it is scaled
  // by N here only. __restrict requires that the output overlap no plane.
  uint8_t* __restrict out = to + size_t(done) * N;
  const uint8_t* in[N];
  for (size_t k = 0; k < N; ++k) in[k] = from[k];
  for (uint32_t x = done; x < columns; ++x, out += N)
    for (size_t k = 0; k < N; ++k) out[k] = in[k][x];
}

}  // namespace

// The widest level is tested first, because it would also pass the SIMD_SSSE3 test.
InterleaveStep InterleaveStepFor(uint32_t n, SimdLevel level) {
#ifdef BALU_INTERLEAVE_SHUFFLES
  if (n == 4) return Interleave4Unpacked;
  if (n == 3 && level >= SIMD_AVX512) return Interleave3Wide;
  if (n == 3 && level >= SIMD_SSSE3) return Interleave3Shuffled;
#else
  (void)n;
  (void)level;
#endif
  return NoStep;
}

// The step must have been chosen for the same n, since its count is turned into a byte offset by
// n. Any n but 3 is finished as four planes, so from must then hold four pointers.
void InterleaveRow(uint8_t* to, const uint8_t* const* from, uint32_t n, uint32_t columns, InterleaveStep step) {
  const uint32_t done = step(to, from, columns);
  if (n == 3)
    FinishRow<3>(to, from, done, columns);
  else
    FinishRow<4>(to, from, done, columns);
}
