// The inverse DCT of the JPEG decoder (ITU-T T.81 A.3.3): the accurate
// integer kind, separable, from the factorisation of Loeffler, Ligtenberg
// and Moschytz (1989) with its constants in 13 fractional bits, columns
// first, the column results kept with 2 more fractional bits. These are
// the arithmetic and rounding of libjpeg's "islow" method, so for the
// coefficients of real images the samples are libjpeg's.
//
// The hard part is making every SIMD level give the same bytes as the
// plain code for every input, wild ones included. Within a pass every step
// is an addition or a multiplication by a constant, so each result is one
// fixed integer combination of the pass's eight inputs; the plain code
// computes it modulo 2^32 (unsigned arithmetic), the vector code as sums of
// 16 x 16-bit products (pmaddwd) modulo 2^32 too, and the two agree
// whatever the order. Between the passes and at the end both saturate (to
// 16 bits, then to 0-255), as the vector packs do.
#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/jpeg_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jpeg {
namespace {

constexpr uint32_t kConstBits = 13;
constexpr uint32_t kPass1Bits = 2;
constexpr uint32_t kPass1Shift = kConstBits - kPass1Bits;
constexpr uint32_t kPass2Shift = kConstBits + kPass1Bits + 3;  // 3: the 1/8 of the 2-D transform
constexpr int32_t kSampleCentre = 128;                          // level shift of 8-bit samples (T.81 A.3.1)

// round(x * 2^13)
constexpr int32_t k0_298631336 = 2446;
constexpr int32_t k0_390180644 = 3196;
constexpr int32_t k0_541196100 = 4433;
constexpr int32_t k0_765366865 = 6270;
constexpr int32_t k0_899976223 = 7373;
constexpr int32_t k1_175875602 = 9633;
constexpr int32_t k1_501321110 = 12299;
constexpr int32_t k1_847759065 = 15137;
constexpr int32_t k1_961570560 = 16069;
constexpr int32_t k2_053119869 = 16819;
constexpr int32_t k2_562915447 = 20995;
constexpr int32_t k3_072711026 = 25172;

constexpr uint32_t U(int32_t v) { return uint32_t(v); }

// One 8-point inverse transform, modulo 2^32, before descaling.
void Idct1D(const uint32_t x[8], uint32_t out[8]) {
  // Even part.
  uint32_t z1 = (x[2] + x[6]) * U(k0_541196100);
  const uint32_t e2 = z1 + x[6] * U(-k1_847759065);
  const uint32_t e3 = z1 + x[2] * U(k0_765366865);
  const uint32_t e0 = (x[0] + x[4]) << kConstBits;
  const uint32_t e1 = (x[0] - x[4]) << kConstBits;
  const uint32_t t10 = e0 + e3, t13 = e0 - e3, t11 = e1 + e2, t12 = e1 - e2;
  // Odd part.
  uint32_t o0 = x[7], o1 = x[5], o2 = x[3], o3 = x[1];
  z1 = o0 + o3;
  uint32_t z2 = o1 + o2, z3 = o0 + o2, z4 = o1 + o3;
  const uint32_t z5 = (z3 + z4) * U(k1_175875602);
  o0 *= U(k0_298631336);
  o1 *= U(k2_053119869);
  o2 *= U(k3_072711026);
  o3 *= U(k1_501321110);
  z1 *= U(-k0_899976223);
  z2 *= U(-k2_562915447);
  z3 = z3 * U(-k1_961570560) + z5;
  z4 = z4 * U(-k0_390180644) + z5;
  o0 += z1 + z3;
  o1 += z2 + z4;
  o2 += z2 + z3;
  o3 += z1 + z4;
  out[0] = t10 + o3;
  out[7] = t10 - o3;
  out[1] = t11 + o2;
  out[6] = t11 - o2;
  out[2] = t12 + o1;
  out[5] = t12 - o1;
  out[3] = t13 + o0;
  out[4] = t13 - o0;
}

int32_t Descale(uint32_t v, uint32_t shift) { return int32_t(v + (1u << (shift - 1))) >> shift; }

uint8_t Sample(int32_t v) {
  v += kSampleCentre;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

#if defined(__x86_64__)

// The same transform on eight columns at once (16-bit lanes), as sums of
// pairs of products: each constant pair is the combination the steps above
// give each input.
struct PairConstants {
  int16_t a, b;
};
constexpr PairConstants kEven26a = {k0_541196100 + k0_765366865, k0_541196100};  // e3 from (x2, x6)
constexpr PairConstants kEven26b = {k0_541196100, k0_541196100 - k1_847759065};  // e2
constexpr PairConstants kEven04a = {1 << kConstBits, 1 << kConstBits};           // e0 from (x0, x4)
constexpr PairConstants kEven04b = {1 << kConstBits, -(1 << kConstBits)};        // e1
// o0..o3 from (x1, x3) and (x5, x7).
constexpr PairConstants kOdd0a = {k1_175875602 - k0_899976223, k1_175875602 - k1_961570560};
constexpr PairConstants kOdd0b = {k1_175875602, k0_298631336 - k0_899976223 - k1_961570560 + k1_175875602};
constexpr PairConstants kOdd1a = {k1_175875602 - k0_390180644, k1_175875602 - k2_562915447};
constexpr PairConstants kOdd1b = {k2_053119869 - k2_562915447 - k0_390180644 + k1_175875602, k1_175875602};
constexpr PairConstants kOdd2a = {k1_175875602, k3_072711026 - k2_562915447 - k1_961570560 + k1_175875602};
constexpr PairConstants kOdd2b = {k1_175875602 - k2_562915447, k1_175875602 - k1_961570560};
constexpr PairConstants kOdd3a = {k1_501321110 - k0_899976223 - k0_390180644 + k1_175875602, k1_175875602};
constexpr PairConstants kOdd3b = {k1_175875602 - k0_390180644, k1_175875602 - k0_899976223};

inline __m128i Pair(PairConstants c) {
  return _mm_set1_epi32(int32_t(uint32_t(uint16_t(c.a)) | (uint32_t(uint16_t(c.b)) << 16)));
}

// The eight 32-bit sums of one pass for four lanes (the low or high half
// of the eight), each output pair (k, 7 - k) as soon as its sums are there.
struct Half {
  __m128i v[8];
};

ALWAYS_INLINE void PassHalf(__m128i p04, __m128i p26, __m128i p13, __m128i p57, Half& h) {
  const __m128i e0 = _mm_madd_epi16(p04, Pair(kEven04a));
  const __m128i e1 = _mm_madd_epi16(p04, Pair(kEven04b));
  const __m128i e3 = _mm_madd_epi16(p26, Pair(kEven26a));
  const __m128i e2 = _mm_madd_epi16(p26, Pair(kEven26b));
  const __m128i t10 = _mm_add_epi32(e0, e3), t13 = _mm_sub_epi32(e0, e3);
  const __m128i t11 = _mm_add_epi32(e1, e2), t12 = _mm_sub_epi32(e1, e2);
  __m128i o = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kOdd3a)), _mm_madd_epi16(p57, Pair(kOdd3b)));
  h.v[0] = _mm_add_epi32(t10, o);
  h.v[7] = _mm_sub_epi32(t10, o);
  o = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kOdd2a)), _mm_madd_epi16(p57, Pair(kOdd2b)));
  h.v[1] = _mm_add_epi32(t11, o);
  h.v[6] = _mm_sub_epi32(t11, o);
  o = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kOdd1a)), _mm_madd_epi16(p57, Pair(kOdd1b)));
  h.v[2] = _mm_add_epi32(t12, o);
  h.v[5] = _mm_sub_epi32(t12, o);
  o = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kOdd0a)), _mm_madd_epi16(p57, Pair(kOdd0b)));
  h.v[3] = _mm_add_epi32(t13, o);
  h.v[4] = _mm_sub_epi32(t13, o);
}

// One pass over eight vectors x[k] (lane = the line transformed); results
// descaled by shift and saturated to 16 bits.
ALWAYS_INLINE void Pass(const __m128i x[8], __m128i out[8], int shift) {
  Half lo, hi;
  PassHalf(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]), _mm_unpacklo_epi16(x[1], x[3]),
           _mm_unpacklo_epi16(x[5], x[7]), lo);
  PassHalf(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]), _mm_unpackhi_epi16(x[1], x[3]),
           _mm_unpackhi_epi16(x[5], x[7]), hi);
  const __m128i round = _mm_set1_epi32(1 << (shift - 1));
  const __m128i count = _mm_cvtsi32_si128(shift);
  for (int k = 0; k < 8; ++k) {
    const __m128i a = _mm_sra_epi32(_mm_add_epi32(lo.v[k], round), count);
    const __m128i b = _mm_sra_epi32(_mm_add_epi32(hi.v[k], round), count);
    out[k] = _mm_packs_epi32(a, b);
  }
}

ALWAYS_INLINE void Transpose8x8(__m128i v[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

void IdctSse2(const int16_t* block, uint8_t* out, size_t stride) {
  __m128i x[8], t[8];
  for (int k = 0; k < 8; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
  // Columns: vector k holds coefficient row k, a lane per column.
  Pass(x, t, kPass1Shift);
  // Rows: after the transpose, vector k holds column k of the results, a
  // lane per row.
  Transpose8x8(t);
  Pass(t, x, kPass2Shift);
  Transpose8x8(x);
  const __m128i centre = _mm_set1_epi8(char(0x80));
  for (int r = 0; r < 8; r += 2) {
    // Saturate to -128..127, then add 128 by flipping the top bit.
    const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(x[r], x[r + 1]), centre);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride), _mm_srli_si128(bytes, 8));
  }
}

// The same with the four 32-bit halves of the SSE2 code in one 256-bit
// register: lanes 0-3 columns (or rows) 0-3, lanes 4-7 the rest.
#define BALU_AVX2 __attribute__((target("avx2")))

BALU_AVX2 inline __m256i PairAvx2(PairConstants c) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(c.a)) | (uint32_t(uint16_t(c.b)) << 16)));
}

// Interleaved (a, b) of all eight lanes, in lane order.
BALU_AVX2 inline __m256i Pairs(__m128i a, __m128i b) {
  return _mm256_set_m128i(_mm_unpackhi_epi16(a, b), _mm_unpacklo_epi16(a, b));
}

// One output pair (k, 7 - k) from its even and odd sums, descaled and
// saturated to 16 bits, made as soon as both sums are there so that few
// registers stay live.
BALU_AVX2 ALWAYS_INLINE void OutputPair(__m256i even, __m256i odd, __m256i round, __m128i count, __m128i& first,
                                        __m128i& second) {
  const __m256i a = _mm256_sra_epi32(_mm256_add_epi32(_mm256_add_epi32(even, odd), round), count);
  const __m256i b = _mm256_sra_epi32(_mm256_add_epi32(_mm256_sub_epi32(even, odd), round), count);
  first = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  second = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

BALU_AVX2 ALWAYS_INLINE void PassAvx2(const __m128i x[8], __m128i out[8], int shift) {
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i p04 = Pairs(x[0], x[4]), p26 = Pairs(x[2], x[6]);
  const __m256i e0 = _mm256_madd_epi16(p04, PairAvx2(kEven04a));
  const __m256i e1 = _mm256_madd_epi16(p04, PairAvx2(kEven04b));
  const __m256i e3 = _mm256_madd_epi16(p26, PairAvx2(kEven26a));
  const __m256i e2 = _mm256_madd_epi16(p26, PairAvx2(kEven26b));
  const __m256i t10 = _mm256_add_epi32(e0, e3), t13 = _mm256_sub_epi32(e0, e3);
  const __m256i t11 = _mm256_add_epi32(e1, e2), t12 = _mm256_sub_epi32(e1, e2);
  const __m256i p13 = Pairs(x[1], x[3]), p57 = Pairs(x[5], x[7]);
  OutputPair(t10, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd3a)), _mm256_madd_epi16(p57, PairAvx2(kOdd3b))),
             round, count, out[0], out[7]);
  OutputPair(t11, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd2a)), _mm256_madd_epi16(p57, PairAvx2(kOdd2b))),
             round, count, out[1], out[6]);
  OutputPair(t12, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd1a)), _mm256_madd_epi16(p57, PairAvx2(kOdd1b))),
             round, count, out[2], out[5]);
  OutputPair(t13, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd0a)), _mm256_madd_epi16(p57, PairAvx2(kOdd0b))),
             round, count, out[3], out[4]);
}

// PassAvx2 with x[4..7] zero: (x0, x4) and (x2, x6) lose their second
// products, (x5, x7) all of its.
BALU_AVX2 ALWAYS_INLINE void PassAvx2Low(const __m128i x[4], __m128i out[8], int shift) {
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i p04 = Pairs(x[0], _mm_setzero_si128()), p26 = Pairs(x[2], _mm_setzero_si128());
  const __m256i e0 = _mm256_madd_epi16(p04, PairAvx2(kEven04a));  // e1 is the same
  const __m256i e3 = _mm256_madd_epi16(p26, PairAvx2(kEven26a));
  const __m256i e2 = _mm256_madd_epi16(p26, PairAvx2(kEven26b));
  const __m256i t10 = _mm256_add_epi32(e0, e3), t13 = _mm256_sub_epi32(e0, e3);
  const __m256i t11 = _mm256_add_epi32(e0, e2), t12 = _mm256_sub_epi32(e0, e2);
  const __m256i p13 = Pairs(x[1], x[3]);
  OutputPair(t10, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd3a)), zero), round, count, out[0], out[7]);
  OutputPair(t11, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd2a)), zero), round, count, out[1], out[6]);
  OutputPair(t12, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd1a)), zero), round, count, out[2], out[5]);
  OutputPair(t13, _mm256_add_epi32(_mm256_madd_epi16(p13, PairAvx2(kOdd0a)), zero), round, count, out[3], out[4]);
}

BALU_AVX2 void LowFrequencyIdctAvx2(const int16_t* block, uint8_t* out, size_t stride) {
  __m128i x[8], t[8];
  for (int k = 0; k < 4; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
  // Columns 4-7 are all zero, so their results are too: after the
  // transpose, vectors 4-7 (those columns) are zero and the rows' pass has
  // the same shape.
  PassAvx2Low(x, t, kPass1Shift);
  Transpose8x8(t);
  PassAvx2Low(t, x, kPass2Shift);
  Transpose8x8(x);
  const __m128i centre = _mm_set1_epi8(char(0x80));
  for (int r = 0; r < 8; r += 2) {
    const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(x[r], x[r + 1]), centre);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride), _mm_srli_si128(bytes, 8));
  }
}

BALU_AVX2 void IdctAvx2(const int16_t* block, uint8_t* out, size_t stride) {
  __m128i x[8], t[8];
  for (int k = 0; k < 8; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
  PassAvx2(x, t, kPass1Shift);
  Transpose8x8(t);
  PassAvx2(t, x, kPass2Shift);
  Transpose8x8(x);
  const __m128i centre = _mm_set1_epi8(char(0x80));
  for (int r = 0; r < 8; r += 2) {
    const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(x[r], x[r + 1]), centre);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride), _mm_srli_si128(bytes, 8));
  }
}

#endif

}  // namespace

void IdctPlain(const int16_t* block, uint8_t* out, size_t stride) {
  int16_t work[kBlockSize];
  uint32_t x[8], y[8];
  for (uint32_t col = 0; col < 8; ++col) {
    for (uint32_t k = 0; k < 8; ++k) x[k] = uint32_t(int32_t(block[8 * k + col]));
    Idct1D(x, y);
    for (uint32_t k = 0; k < 8; ++k) work[8 * k + col] = Saturate16(Descale(y[k], kPass1Shift));
  }
  for (uint32_t row = 0; row < 8; ++row) {
    for (uint32_t k = 0; k < 8; ++k) x[k] = uint32_t(int32_t(work[8 * row + k]));
    Idct1D(x, y);
    for (uint32_t k = 0; k < 8; ++k) out[row * stride + k] = Sample(Descale(y[k], kPass2Shift));
  }
}

void IdctDcOnly(int16_t dc, uint8_t* out, size_t stride) {
  // Both passes of IdctPlain with only x[0] set: the columns give dc * 4
  // (saturated) in column 0, every row then the same sample.
  const int32_t column = Saturate16(int32_t(dc) * (1 << kPass1Bits));
  const uint8_t sample = Sample(Descale(uint32_t(column) << kConstBits, kPass2Shift));
  for (uint32_t row = 0; row < 8; ++row) std::memset(out + row * stride, sample, 8);
}

IdctFn LowFrequencyIdctAt(SimdLevel level) {
#if defined(__x86_64__)
  if (level >= SIMD_AVX2) return LowFrequencyIdctAvx2;
#endif
  return IdctAt(level);
}

IdctFn IdctAt(SimdLevel level) {
#if defined(__x86_64__)
  if (level >= SIMD_AVX2) return IdctAvx2;
  if (level != SIMD_PLAIN) return IdctSse2;
#endif
  (void)level;
  return IdctPlain;
}

}  // namespace jpeg
