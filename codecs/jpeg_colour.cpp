// YCbCr to RGB for the JPEG decoder: the JFIF full-range equations
// (R = Y + 1.402 Cr', G = Y - 0.34414 Cb' - 0.71414 Cr', B = Y + 1.772 Cb',
// with Cb' = Cb - 128) in 16 fractional bits, each sum rounded once and
// shifted down arithmetically, then clamped to 0-255: the fixed point that
// libjpeg's colour converter uses, so that the bytes are libjpeg's.
//
// The hard part is keeping the vector code exact with 16-bit multipliers.
// G sums two products before its one rounding, so it is done in 32 bits:
// 0.71414 needs 17 bits and is split into -2^16 (a shift) and a 16-bit
// remainder that pmaddwd multiplies with 0.34414's; the sum is exact, and so
// equal to the plain code's. R and B have one product each, and a rounding
// 16-bit multiply (pmulhrsw) gives the same values exactly (see kCrToR15).
#include "codecs/jpeg_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "bitmap/rgb_shuffle.h"
#endif

namespace jpeg {
namespace {

constexpr uint32_t kScaleBits = 16;
constexpr int32_t kHalf = 1 << (kScaleBits - 1);
constexpr int32_t kCentre = 128;
// round(x * 2^16)
constexpr int32_t kCrToR = 91881;   // 1.40200
constexpr int32_t kCbToG = 22554;   // 0.34414
constexpr int32_t kCrToG = 46802;   // 0.71414
constexpr int32_t kCbToB = 116130;  // 1.77200

uint8_t Clamp(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

#if defined(__x86_64__)

// The split constant of G: -kCrToG = -2^16 + 18734.
constexpr int32_t kCrToGRest = (1 << 16) - kCrToG;
// R' and B' need no 32-bit sums: (kCrToR x + kHalf) >> 16 equals pmulhrsw
// (x * 2, kCrToR15), which rounds (2x * kCrToR15 + 2^14) >> 15, for every
// x in -128..127, and the same for B with kCbToB15 (both found by trying
// every 16-bit multiplier against all 256 values; the tests check every
// Cb, Cr pair against the plain code).
constexpr int16_t kCrToR15 = 22970;
constexpr int16_t kCbToB15 = 29033;
static_assert(kCrToGRest > 0 && kCrToGRest < 32768, "the split constant fits 16 bits");

inline __m128i PairSse(int32_t a, int32_t b) {
  return _mm_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

// The green chroma term (after the shift) of four pixels, 32-bit lanes,
// from eight Cb' and Cr' in 16-bit lanes: the low four or the high four.
struct Terms {
  __m128i g;
};

__attribute__((target("ssse3"))) inline Terms ChromaTerms4(__m128i cb16, __m128i cr16, bool high) {
  const __m128i cbcr = high ? _mm_unpackhi_epi16(cb16, cr16) : _mm_unpacklo_epi16(cb16, cr16);
  const __m128i zero = _mm_setzero_si128();
  // v * 2^16 for each lane's v.
  const __m128i crHigh = high ? _mm_unpackhi_epi16(zero, cr16) : _mm_unpacklo_epi16(zero, cr16);
  Terms t;
  t.g = _mm_sub_epi32(_mm_add_epi32(_mm_madd_epi16(cbcr, PairSse(-kCbToG, kCrToGRest)), _mm_set1_epi32(kHalf)),
                      crHigh);
  t.g = _mm_srai_epi32(t.g, kScaleBits);
  return t;
}

// R, G, B of 16 pixels as bytes.
__attribute__((target("ssse3"))) inline void Ycc16(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i centre = _mm_set1_epi16(kCentre);
  const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  const __m128i cbv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
  const __m128i crv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
  __m128i out16[3][2];
  for (int half = 0; half < 2; ++half) {
    const __m128i y16 = half ? _mm_unpackhi_epi8(yv, zero) : _mm_unpacklo_epi8(yv, zero);
    const __m128i cb16 = _mm_sub_epi16(half ? _mm_unpackhi_epi8(cbv, zero) : _mm_unpacklo_epi8(cbv, zero), centre);
    const __m128i cr16 = _mm_sub_epi16(half ? _mm_unpackhi_epi8(crv, zero) : _mm_unpacklo_epi8(crv, zero), centre);
    const Terms lo = ChromaTerms4(cb16, cr16, false), hi = ChromaTerms4(cb16, cr16, true);
    out16[0][half] = _mm_add_epi16(y16, _mm_mulhrs_epi16(_mm_add_epi16(cr16, cr16), _mm_set1_epi16(kCrToR15)));
    out16[1][half] = _mm_add_epi16(y16, _mm_packs_epi32(lo.g, hi.g));
    out16[2][half] = _mm_add_epi16(y16, _mm_mulhrs_epi16(_mm_add_epi16(cb16, cb16), _mm_set1_epi16(kCbToB15)));
  }
  r = _mm_packus_epi16(out16[0][0], out16[0][1]);
  g = _mm_packus_epi16(out16[1][0], out16[1][1]);
  b = _mm_packus_epi16(out16[2][0], out16[2][1]);
}

// Chunk t of the 48 output bytes takes from channel c the bytes
// kRgbShuffleMasks.m[t][c] names.
__attribute__((target("ssse3"))) inline void Store48(__m128i r, __m128i g, __m128i b, uint8_t* out) {
  const __m128i* m = reinterpret_cast<const __m128i*>(kRgbShuffleMasks.m);
  for (int t = 0; t < 3; ++t) {
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, _mm_loadu_si128(m + 3 * t)),
                                                _mm_shuffle_epi8(g, _mm_loadu_si128(m + 3 * t + 1))),
                                   _mm_shuffle_epi8(b, _mm_loadu_si128(m + 3 * t + 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * t), v);
  }
}

__attribute__((target("ssse3"))) void YccToRgbSsse3(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                    uint8_t* out, uint32_t width) {
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i r, g, b;
    Ycc16(y + x, cb + x, cr + x, r, g, b);
    Store48(r, g, b, out + 3 * size_t(x));
  }
  YccToRgbPlain(y + x, cb + x, cr + x, out + 3 * size_t(x), width - x);
}

// The same 32 pixels a step. The unpacks and packs work within each
// 128-bit half, and each round trip (bytes to 16 bits to 32 and back)
// returns the pixels to their order; the interleaving shuffles then make
// pixels 0-15 of the step in the low halves and 16-31 in the high ones.
#define BALU_AVX2 __attribute__((target("avx2")))

BALU_AVX2 inline __m256i PairAvx2(int32_t a, int32_t b) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

struct Terms256 {
  __m256i g;
};

BALU_AVX2 inline Terms256 ChromaTerms8(__m256i cb16, __m256i cr16, bool high) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cbcr = high ? _mm256_unpackhi_epi16(cb16, cr16) : _mm256_unpacklo_epi16(cb16, cr16);
  const __m256i crHigh = high ? _mm256_unpackhi_epi16(zero, cr16) : _mm256_unpacklo_epi16(zero, cr16);
  Terms256 t;
  t.g = _mm256_sub_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(cbcr, PairAvx2(-kCbToG, kCrToGRest)), _mm256_set1_epi32(kHalf)), crHigh);
  t.g = _mm256_srai_epi32(t.g, kScaleBits);
  return t;
}

BALU_AVX2 void YccToRgbAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                            uint32_t width) {
  const __m256i zero = _mm256_setzero_si256(), centre = _mm256_set1_epi16(kCentre);
  const __m128i* m = reinterpret_cast<const __m128i*>(kRgbShuffleMasks.m);
  __m256i masks[3][3];
  for (int t = 0; t < 3; ++t)
    for (int c = 0; c < 3; ++c) masks[t][c] = _mm256_broadcastsi128_si256(_mm_loadu_si128(m + 3 * t + c));
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
    const __m256i cbv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + x));
    const __m256i crv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + x));
    __m256i out16[3][2];
    for (int half = 0; half < 2; ++half) {
      const __m256i y16 = half ? _mm256_unpackhi_epi8(yv, zero) : _mm256_unpacklo_epi8(yv, zero);
      const __m256i cb16 =
          _mm256_sub_epi16(half ? _mm256_unpackhi_epi8(cbv, zero) : _mm256_unpacklo_epi8(cbv, zero), centre);
      const __m256i cr16 =
          _mm256_sub_epi16(half ? _mm256_unpackhi_epi8(crv, zero) : _mm256_unpacklo_epi8(crv, zero), centre);
      const Terms256 lo = ChromaTerms8(cb16, cr16, false), hi = ChromaTerms8(cb16, cr16, true);
      out16[0][half] =
          _mm256_add_epi16(y16, _mm256_mulhrs_epi16(_mm256_add_epi16(cr16, cr16), _mm256_set1_epi16(kCrToR15)));
      out16[1][half] = _mm256_add_epi16(y16, _mm256_packs_epi32(lo.g, hi.g));
      out16[2][half] =
          _mm256_add_epi16(y16, _mm256_mulhrs_epi16(_mm256_add_epi16(cb16, cb16), _mm256_set1_epi16(kCbToB15)));
    }
    const __m256i r = _mm256_packus_epi16(out16[0][0], out16[0][1]);
    const __m256i g = _mm256_packus_epi16(out16[1][0], out16[1][1]);
    const __m256i b = _mm256_packus_epi16(out16[2][0], out16[2][1]);
    __m256i chunk[3];
    for (int t = 0; t < 3; ++t)
      chunk[t] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, masks[t][0]), _mm256_shuffle_epi8(g, masks[t][1])),
                                 _mm256_shuffle_epi8(b, masks[t][2]));
    uint8_t* o = out + 3 * size_t(x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
  }
  YccToRgbSsse3(y + x, cb + x, cr + x, out + 3 * size_t(x), width - x);
}

#endif

}  // namespace

void YccToRgbPlain(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t l = y[x], b = cb[x] - kCentre, r = cr[x] - kCentre;
    out[3 * x] = Clamp(l + ((kCrToR * r + kHalf) >> kScaleBits));
    out[3 * x + 1] = Clamp(l + ((-kCbToG * b - kCrToG * r + kHalf) >> kScaleBits));
    out[3 * x + 2] = Clamp(l + ((kCbToB * b + kHalf) >> kScaleBits));
  }
}

YccToRgbFn YccToRgbAt(SimdLevel level) {
#if defined(__x86_64__)
  if (level >= SIMD_AVX2) return YccToRgbAvx2;
  if (level != SIMD_PLAIN) return YccToRgbSsse3;
#endif
  (void)level;
  return YccToRgbPlain;
}

}  // namespace jpeg
